// The bridge's bounded tables with a share per source: one busy peer never crowds the others out.
#include "shared_table.h"

#include <gtest/gtest.h>

namespace {

using qvbridge::CSharedTable;
using Endpoint = CSharedTable::Endpoint;

Endpoint Port(unsigned short port) {
    return {boost::asio::ip::make_address("127.0.0.1"), port};
}

TEST(SharedTable, ASourcePastItsShareGivesUpItsOwnOldestAndAFullTableTheBiggestHolders) {
    auto t0 = CSharedTable::Clock::now();
    CSharedTable table(8, 4, std::chrono::seconds(60));
    table.Touch(Port(1), "quiet", t0);
    for (unsigned short p = 100; p < 200; ++p) {  // a flood from one source
        table.Touch(Port(p), "busy", t0 + std::chrono::milliseconds(p));
    }
    EXPECT_TRUE(table.Contains(Port(1), t0));
    EXPECT_EQ(table.Held("busy"), 4u);
    EXPECT_TRUE(table.Contains(Port(199), t0));  // its newest are the ones kept
    EXPECT_FALSE(table.Contains(Port(195), t0));
    // Others fill the table; once full, a newcomer takes the place of the biggest holder's oldest.
    for (unsigned short p = 2; p <= 4; ++p) {
        table.Touch(Port(p), "other" + std::to_string(p), t0);
    }
    ASSERT_EQ(table.Size(), 8u);
    table.Touch(Port(5), "newcomer", t0 + std::chrono::seconds(1));
    EXPECT_EQ(table.Size(), 8u);
    EXPECT_EQ(table.Held("busy"), 3u);
    EXPECT_TRUE(table.Contains(Port(5), t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(table.Contains(Port(196), t0));
    // Renewing keeps an entry; a lapsed lease drops it.
    auto later = t0 + std::chrono::seconds(62);
    table.Touch(Port(1), "quiet", t0 + std::chrono::seconds(30));
    EXPECT_EQ(table.Live(later), std::vector<Endpoint>{Port(1)});
}

}  // namespace
