// The readable-path rule: one reversible escape per name, unique names among siblings, and the layout of a
// host's tree with the role of each node.
#include <gtest/gtest.h>

#include "readable_path.h"

namespace {

using namespace qvnaming;

// Escaping works on bytes, so the two UTF-8 bytes of é become %C3%A9. A space turns into an
// underscore, which is why a real underscore must become %5F: "my_knob" and "my knob" would
// otherwise share a segment. The empty name gets a lone "%", which no other name yields, since a
// literal percent sign becomes %25.
TEST(Naming, EscapesWhatOscAddressesCannotHoldAndReversesIt) {
    struct {
        const char* name;
        const char* segment;
    } cases[] = {
        {"Cutoff", "Cutoff"},
        {"Low Gain", "Low_Gain"},
        {"my_knob", "my%5Fknob"},
        {"A/B", "A%2FB"},
        {"50%", "50%25"},
        {"Café Echo", "Caf%C3%A9_Echo"},
        {"#1 {x}[y]*?,", "%231_%7Bx%7D%5By%5D%2A%3F%2C"},
        {"tab\there", "tab%09here"},
        {"", "%"},
        {"(a)-b.c~!", "(a)-b.c~!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeName(c.name), c.segment) << c.name;
        EXPECT_EQ(UnescapeSegment(c.segment), std::optional<std::string>(c.name)) << c.segment;
    }
}

TEST(Naming, RefusesSegmentsThatNoNameEscapesTo) {
    // One spelling per name: a segment that is not what EscapeName makes names nothing.
    for (const char* bad : {"", "a%2", "a%zz", "a%41", "a%20b", "a b", "a#b", "a%5f"}) {
        // Each entry breaks the spelling in its own way: the empty name is written "%", "a%2" is
        // cut short, "zz" is not hex, %41 is an A that needs no escape, a space is written as an
        // underscore and hex digits are upper case.
        EXPECT_EQ(UnescapeSegment(bad), std::nullopt) << bad;
    }
}

TEST(Naming, SiblingsWithTheSameNameAreNumberedInOrder) {
    // Names given to the constructor count as taken from the start, so the first claim of "bridge"
    // below already gets a number.
    CSiblingNames names({"bridge"});
    EXPECT_EQ(names.Claim("EQ"), "EQ");
    EXPECT_EQ(names.Claim("EQ"), "EQ.2");
    EXPECT_EQ(names.Claim("EQ.3"), "EQ.3");
    EXPECT_EQ(names.Claim("EQ"), "EQ.4");  // past one that a real name took
    EXPECT_EQ(names.Claim("bridge"), "bridge.2");
}

TEST(Naming, SplitsAddresses) {
    EXPECT_EQ(SplitAddress("/"), std::vector<std::string>{});
    EXPECT_EQ(SplitAddress("/a/b"), (std::vector<std::string>{"a", "b"}));
    // The empty middle segment is kept rather than dropped. UnescapeSegment refuses an empty
    // segment, so "/a//b" cannot pass for "/a/b".
    EXPECT_EQ(SplitAddress("/a//b"), (std::vector<std::string>{"a", "", "b"}));
}

CLayoutControl Control(std::int32_t kind, std::int32_t number, const char* name, bool caption = false) {
    return {kind, number, name, caption};
}

// An engine with a track holding two plug-ins of the same title, one of them without a caption.
CLayoutHost SmallHost(const char* engineName = "Demo Host") {
    CLayoutHost h;
    // A device starts with its own id and its parent's id. The engine has parent 0, tracks name
    // device 1 as parent and plug-ins name device 2.
    h.devices.push_back(
        {1,
         0,
         engineName,
         {{1, "Engine", {Control(kText, 0xFFFD, "Engine", true), Control(kModifier, 0xFFFD, "BPM")}}}});
    h.devices.push_back({2,
                         1,
                         "Keys",
                         {{1,
                           "Keys",
                           {Control(kText, 0xFFFD, "Track", true), Control(kModifier, 0xFFFD, "Bank"),
                            Control(kSelector, 0xFFFD, "Performance"), Control(kModifier, 0xFFFC, "Position"),
                            Control(kSelector, 0xFFFC, "PlugIn")}}}});
    // Both devices carry the caption "Synth", which wins over the device names "PlugIn 0" and
    // "PlugIn 1", so the layout has to number the second one.
    for (std::int32_t dev : {3, 4}) {
        h.devices.push_back({dev,
                             2,
                             "PlugIn " + std::to_string(dev - 3),
                             {{1,
                               "Synth",
                               {Control(kText, 0xFFFD, "Synth", true), Control(kSelector, 0xFFFD, "Program"),
                                Control(kSelector, 0xFFFC, "Unload PlugIn")}},
                              {2, "Parameters", {Control(kModifier, 0xFFFD, "Cutoff")}}}});
    }
    h.devices.push_back({5, 2, "PlugIn 2", {{1, "In", {Control(kSelector, 0xFFFD, "Program")}}}});
    // A track called like the bridge's own node.
    h.devices.push_back({6, 1, "bridge", {{1, "bridge", {}}}});
    return h;
}

// Keying by address drops the node order, and two nodes with one address would collapse into a
// single entry.
std::map<std::string, std::string> Roles(const std::vector<CPlacedNode>& nodes) {
    std::map<std::string, std::string> out;
    for (const CPlacedNode& n : nodes) {
        out[n.address] = RoleName(n.role);
    }
    return out;
}

TEST(Naming, LaysOutOneHostWithItsTracksAtTheTop) {
    std::map<std::string, std::string> roles = Roles(Layout({SmallHost()}, {"bridge"}));
    std::map<std::string, std::string> expected{
        {"", "host"},
        {"/Engine", "input"},
        {"/Engine/BPM", "tempo"},
        {"/Keys", "track"},
        {"/Keys/Bank", "bank"},
        {"/Keys/Performance", "performance"},
        {"/Keys/Position", "position"},
        {"/Keys/PlugIn", "load"},
        {"/Keys/Synth", "plugin"},
        {"/Keys/Synth/Program", "program"},
        {"/Keys/Synth/Unload_PlugIn", "unload"},
        {"/Keys/Synth/Parameters", "input"},
        {"/Keys/Synth/Parameters/Cutoff", "parameter"},
        {"/Keys/Synth.2", "plugin"},
        {"/Keys/Synth.2/Program", "program"},
        {"/Keys/Synth.2/Unload_PlugIn", "unload"},
        {"/Keys/Synth.2/Parameters", "input"},
        {"/Keys/Synth.2/Parameters/Cutoff", "parameter"},
        {"/Keys/PlugIn_2", "plugin"},  // no caption: its device name
        {"/Keys/PlugIn_2/Program", "program"},
        {"/bridge.2", "track"},
    };
    // Comparing whole maps also catches surplus nodes. Caption texts get no node, and a plug-in's
    // first panel adds no level: "Program" in panel "In" lands at /Keys/PlugIn_2/Program, while
    // the second panel, "Parameters", is a node of its own.
    EXPECT_EQ(roles, expected);
}

TEST(Naming, AnAddressStaysWhenAPlugInIsReloadedUnderAnotherId) {
    CLayoutHost before = SmallHost();
    CLayoutHost after = SmallHost();
    after.devices[2].dev = 40;  // reloaded: new network ids, same title, same place
    after.devices[3].dev = 41;
    std::vector<CPlacedNode> a = Layout({before}, {"bridge"}), b = Layout({after}, {"bridge"});
    // This must stop the test on a mismatch, because the loop indexes both vectors with the size
    // of the first.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].address, b[k].address);
    }
}

TEST(Naming, SeveralHostsStandUnderTheirEngineNames) {
    std::map<std::string, std::string> roles =
        Roles(Layout({SmallHost("Studio"), SmallHost("Studio")}, {"bridge"}));
    EXPECT_EQ(roles["/Studio"], "host");
    EXPECT_EQ(roles["/Studio/Keys/Synth/Parameters/Cutoff"], "parameter");
    EXPECT_EQ(roles["/Studio.2"], "host");
    EXPECT_EQ(roles["/Studio.2/Engine/BPM"], "tempo");
    // With two hosts nothing is left at the top level. count() is used because operator[] would
    // insert an empty entry for a missing key.
    EXPECT_EQ(roles.count("/Keys"), 0u);
}

TEST(Naming, ADeviceWhoseParentIsMissingIsNotPlaced) {
    CLayoutHost h = SmallHost();
    // No device has id 77, so this one has no parent to hang under.
    h.devices.push_back({9, 77, "Orphan", {{1, "Orphan", {Control(kModifier, 0xFFFD, "X")}}}});
    for (const CPlacedNode& n : Layout({h}, {})) {
        EXPECT_NE(n.dev, 9) << n.address;
    }
}

}  // namespace
