// quorvantis-bridge under attack and under load, as a user and an attacker would drive it over loopback: the
// host's own changes of every kind reach the mirror, no datagram makes it loop or flood, its tables keep a
// share for everyone, connections are limited per address, a stalled host is shown stale before it is removed,
// and it stops cleanly with connections open.
#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace {

using namespace qvbridgetest;
using namespace std::chrono_literals;

// What the host's own view (its `show` command) says of a line that starts with `prefix`.
std::string ShownLine(CChild& host, const std::string& prefix) {
    std::size_t from = host.Output().size();
    host.Write("show\n");
    if (!host.ReadUntil("loadable 0:", 5s, from)) {
        return "";
    }
    std::string out = host.Output().substr(from);
    std::size_t at = out.find(prefix);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST_F(BridgeE2e, TheHostsOwnProgramAndPerformanceChangesReachTheMirror) {
    // Each change made at the host, the address whose value must follow it, the item, and what the host's
    // own view then says.
    struct CCase {
        const char* command;
        const char* path;
        int item;
        const char* text;
        const char* shown;
    } cases[] = {
        {"program 0 0 3", "/Keys/Synth/Program", 3, "Sub Bass",
         "  position 0: \"Synth\" (qv.synth), program 3/5"},
        {"program 0 0 0", "/Keys/Synth/Program", 0, "Init",
         "  position 0: \"Synth\" (qv.synth), program 0/5"},
        {"program 0 2 2", "/Keys/Delay/Program", 2, "Café Echo",
         "  position 2: \"Delay\" (qv.delay), program 2/3"},
        {"perf 1 1", "/Bass/Performance", 2, "Break",
         "track 1 \"Bass\": bank 1/2 \"Synth Bass\", performance 1/2"},
        {"perf 0 1", "/Keys/Performance", 2, "Chorus",
         "track 0 \"Keys\": bank 0/3 \"Pianos\", performance 1/2"},
    };
    for (const CCase& c : cases) {
        m_host->Write(std::string(c.command) + "\n");
        EXPECT_FALSE(ShownLine(*m_host, c.shown).empty()) << c.command << "\n" << m_host->Output();
        EXPECT_TRUE(ValueBecomes(
            c.path, [&](const json& v) { return v == c.item; }, 10s))
            << c.command << ": " << Value(c.path);
        EXPECT_TRUE(ValueBecomes(
            std::string(c.path) + "/text", [&](const json& v) { return v == c.text; }, 5s))
            << c.command << ": " << Value(std::string(c.path) + "/text");
    }
}

}  // namespace
