// A second bridge started by mistake on the first one's ports says which port is taken and exits 1; the first
// serves on.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "child.h"

namespace {

using namespace std::chrono_literals;

std::string PortOf(const std::string& output, const std::string& prefix) {
    const std::size_t at = output.find(prefix);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t colon = output.find(':', at + prefix.size());
    return output.substr(colon + 1, output.find_first_not_of("0123456789", colon + 1) - colon - 1);
}

TEST(SecondBridge, SaysThePortIsTakenAndExits1) {
    qvtest::CChild first(
        {QV_BRIDGE, "--host", "127.0.0.1:9", "--http", "127.0.0.1:0", "--osc", "127.0.0.1:0", "--no-dns-sd"});
    ASSERT_TRUE(first.ReadUntil("osc: listening on ", 120s)) << first.Output();
    // The wait above can end with the port still half printed; waiting for the line's end,
    // searched from the prefix on, keeps PortOf from reading a shortened number.
    ASSERT_TRUE(first.ReadUntil("\n", 10s, first.Output().find("osc: listening on "))) << first.Output();
    const std::string http = PortOf(first.Output(), "oscquery: http://");
    const std::string osc = PortOf(first.Output(), "osc: listening on ");
    ASSERT_FALSE(http.empty());
    ASSERT_FALSE(osc.empty());
    struct CCase {
        std::vector<std::string> ports;
        std::string said;
    };
    // Each case reuses one of the first bridge's ports and leaves the other at 0 for the system to
    // pick, so only the port named in the message can clash.
    const CCase cases[] = {
        {{"--http", "127.0.0.1:" + http, "--osc", "127.0.0.1:0"},
         "cannot listen for HTTP on 127.0.0.1:" + http},
        {{"--http", "127.0.0.1:0", "--osc", "127.0.0.1:" + osc}, "cannot listen for OSC on 127.0.0.1:" + osc},
    };
    for (const CCase& c : cases) {
        std::vector<std::string> argv{QV_BRIDGE, "--host", "127.0.0.1:9", "--no-dns-sd"};
        argv.insert(argv.end(), c.ports.begin(), c.ports.end());
        qvtest::CChild second(argv);
        EXPECT_EQ(second.Finish(120s), 1) << second.Output();
        EXPECT_NE(second.Output().find("quorvantis-bridge: " + c.said), std::string::npos) << second.Output();
    }
    // A clean exit on SIGTERM shows the first bridge outlived both attempts.
    EXPECT_EQ(first.Stop(SIGTERM, 60s), 0) << first.Output();
}

}  // namespace
