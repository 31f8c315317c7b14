// The namespace's JSON is written as it is made: the text is byte for byte what the tree that the bridge built
// node by node before dumped, for every kind of node, cut at any depth, with and without the sub-addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "midi/midi_nodes.h"
#include "mirror_builders.h"
#include "namespace_json.h"

namespace {

using namespace qvbridge;
using namespace qvbridge::test_tree;
using json = nlohmann::ordered_json;

// The tree as the bridge built it before, as the reference.
const char* KindName(std::int32_t kind) {
    return kind == kModifier ? "modifier" : kind == kSelector ? "selector" : "text";
}

std::string Segment(const std::string& address) {
    return address.substr(address.rfind('/') + 1);
}

json Items(const CMirrorControl& c, std::int32_t from) {
    json items = json::array();
    const std::int32_t count =
        std::max<std::int32_t>(c.maxItem + 1, static_cast<std::int32_t>(c.items.size()));
    for (std::int32_t k = from; k < count; ++k) {
        items.push_back(ItemText(c, k));
    }
    return items;
}

void ControlAttributes(json& j, const CNode& node, const CMirrorControl& c) {
    const Action action = ActionOf(node);
    j["QV_KIND"] = KindName(c.kind);
    j["QV_ID"] = json::array({node.dev, node.in, c.kind, c.number});
    if (c.hasValue) {
        j["QV_DISPLAY"] = c.Display();
    }
    if (c.kind == kSelector && (node.sub == Sub::Own || node.sub == Sub::Text)) {
        j["QV_ITEMS"] = Items(c, 0);
    }
    switch (action) {
        case Action::None:
            // Takes no change and carries no value: nothing to set, nothing to read.
            j["ACCESS"] = 0;
            return;
        case Action::Trigger:
            // Every write acts: an impulse without a value, so that no client sends a value back to it.
            j["TYPE"] = "I";
            j["ACCESS"] = 2;
            return;
        case Action::Choice:
            // Every write of an item acts (item 0 is the prompt): write-only, offered by name.
            j["TYPE"] = "s";
            j["RANGE"] = json::array({{{"VALS", Items(c, 1)}}});
            j["ACCESS"] = 2;
            return;
        case Action::Value:
            break;
    }
    j["TYPE"] = TypeOf(c, node.sub);
    if (auto v = ValueOf(c, node.sub)) {
        j["VALUE"] = json::array({ValueJson(*v)});
    }
    switch (node.sub) {
        case Sub::Own:
            if (c.kind == kModifier) {
                j["RANGE"] = json::array({{{"MIN", 0.0}, {"MAX", 1.0}}});
                j["CLIPMODE"] = json::array({"both"});
            } else if (c.kind == kSelector) {
                j["RANGE"] = json::array({{{"VALS", Items(c, 0)}}});
                j["QV_INDEX"] = c.raw;
            }
            j["ACCESS"] = c.hasValue ? 3 : 2;
            break;
        case Sub::Raw:
            if (c.kind == kSelector) {
                j["RANGE"] = json::array({{{"MIN", 0}, {"MAX", std::max(c.maxItem, 0)}}});
            } else {
                j["RANGE"] = json::array({{{"MIN", 0}, {"MAX", 65535}}});
            }
            j["CLIPMODE"] = json::array({"both"});
            j["ACCESS"] = 3;
            break;
        case Sub::Bpm:
            j["RANGE"] = json::array({{{"MIN", kMinBpm}, {"MAX", kMaxBpm}}});
            j["CLIPMODE"] = json::array({"both"});
            j["UNIT"] = json::array({"time.bpm"});
            j["ACCESS"] = 3;
            break;
        case Sub::Step:
            j["RANGE"] = json::array({{{"MIN", -1.0}, {"MAX", 1.0}}});
            j["ACCESS"] = 2;
            break;
        case Sub::Text:
            if (c.kind == kSelector) {
                j["RANGE"] = json::array({{{"VALS", Items(c, 0)}}});
            }
            j["ACCESS"] = 1;
            break;
    }
}

void SnapshotAttributes(json& j, const CNode& node, const CBridgeState& state) {
    if (node.role == "snapshot-current") {
        j["TYPE"] = "s";
        j["VALUE"] = json::array({state.snapshot});
        j["ACCESS"] = 1;
    } else if (node.role == "snapshot-select") {
        // A choice of the snapshots, by name or by number (a program change picks the one of its number).
        // Every write recalls: write-only, so that no client sends a value back to it (the one recalled last
        // is at /bridge/snapshot/current).
        const std::vector<std::string> none;
        const std::vector<std::string>& names = state.snapshots != nullptr ? *state.snapshots : none;
        j["TYPE"] = "s";
        j["RANGE"] = json::array({{{"VALS", names}}});
        j["QV_ITEMS"] = names;
        j["ACCESS"] = 2;
    } else if (node.role == "recall") {
        // A trigger: writing it recalls; its value, when one is sent, is the fade's length.
        j["TYPE"] = "f";
        j["RANGE"] = json::array({{{"MIN", 0.0}, {"MAX", 3600.0}}});
        j["UNIT"] = json::array({"time.s"});
        j["ACCESS"] = 2;
    } else {
        j["TYPE"] = "s";
        j["ACCESS"] = 2;
    }
}

json OldNodeJson(const CNamespaceView& view, const CNode& node, bool contents, int depth, bool subs) {
    json j = json::object();
    j["FULL_PATH"] = node.address;
    j["DESCRIPTION"] = node.description;
    j["QV_ROLE"] = node.role;
    switch (node.kind) {
        case CNode::Kind::Container:
            j["ACCESS"] = 0;
            if (node.role == "host" && node.shape == "stale") {
                j["QV_STALE"] = true;  // the host does not answer now: what is shown may be out of date
            }
            break;
        case CNode::Kind::Control:
            view.mirrors[node.host]->Read([&](const CMirrorState& s) {
                if (const CMirrorControl* c = s.Find(node.dev, node.in, node.controlKind, node.number)) {
                    ControlAttributes(j, node, *c);
                }
                return 0;
            });
            break;
        case CNode::Kind::Learning:
            j["TYPE"] = "i";
            j["VALUE"] = json::array({view.state.learning ? 1 : 0});
            j["RANGE"] = json::array({{{"MIN", 0}, {"MAX", 1}, {"VALS", {0, 1}}}});
            j["CLIPMODE"] = json::array({"both"});
            j["ACCESS"] = 3;
            break;
        case CNode::Kind::Learn:
            j["TYPE"] = "s";
            j["VALUE"] = json::array({view.state.learn});
            j["ACCESS"] = 1;
            break;
        case CNode::Kind::Midi:
            midi::NodeAttributes(j, view, node);
            break;
        case CNode::Kind::Snapshot:
            SnapshotAttributes(j, node, view.state);
            break;
    }
    // A control's children are its value sub-addresses: shown only to a client that asks for them, so that
    // every method is a leaf.
    const bool shown = !node.children.empty() && (subs || node.kind != CNode::Kind::Control);
    if (contents && shown) {
        if (depth == 0) {
            j["QV_CUT"] = node.children.size();
            return j;
        }
        json c = json::object();
        for (const std::string& child : node.children) {
            if (const CNode* n = view.space.Find(child)) {
                c[Segment(child)] =
                    OldNodeJson(view, *n, true, depth == kAllLevels ? kAllLevels : depth - 1, subs);
            }
        }
        j["CONTENTS"] = std::move(c);
    }
    return j;
}

// A host with a control of each kind and role, values of each type, and names that need escaping.
void Fill(CMirrorState& s, bool stale) {
    CMirrorControl bpm = Control(kModifier, 0xFFFD, "BPM");
    bpm.raw = 12345;
    CMirrorControl bank = Control(kModifier, 0xFFFD, "Bank");
    bank.text = "Bank \"A\"";
    CMirrorControl performance = Control(kSelector, 0xFFFD, "Performance");
    performance.maxItem = 2;
    performance.items = {std::string("none"), std::nullopt, std::string("Live\tSet")};
    performance.raw = 2;
    CMirrorControl load = Control(kSelector, 0xFFFC, "Load PlugIn");
    load.maxItem = 2;
    load.items = {std::string("choose"), std::string("Caf\u00e9 Echo"), std::string("EQ")};
    CMirrorControl position = Control(kModifier, 0xFFFC, "Position", false);
    CMirrorControl program = Control(kSelector, 0xFFFD, "Program");
    program.maxItem = 1;
    program.items = {std::string("Init"), std::string("Pad/1")};
    program.raw = 1;
    program.text = "Pad/1";
    CMirrorControl unload = Control(kSelector, 0xFFFC, "Unload PlugIn");
    CMirrorControl cutoff = Control(kModifier, 0xFFFD, "Cut\x01off \u00fc");
    cutoff.raw = 65535;
    cutoff.text = "-7.2";
    cutoff.text2 = "dB";
    CMirrorControl note = Control(kText, 0xFFFB, "Note");
    note.text = "line\nbreak \\ slash \x7f~";
    s.devices = {Device(1, 0, "Studio", {Input(0, "Engine", {bpm})}),
                 Device(2, 1, "Keys",
                        {Input(0, "Track",
                               {Control(kText, 0xFFFF, "Track", false), bank, performance, load, position})}),
                 Device(3, 2, "PlugIn 0",
                        {Input(0, "Main", {Control(kText, 0xFFFF, "Synth \"One\"", false), program, unload}),
                         Input(1, "Parameters", {cutoff, note, Control(kModifier, 0xFFF0, "")})})};
    s.stale = stale;
    s.Reindex();
}

TEST(NamespaceJson, StreamedTextIsTheTreesDump) {
    CMirror mirror;
    std::vector<const CMirror*> mirrors{&mirror};
    CAddressSpace space;
    space.ServeMidi(true);
    const std::vector<std::string> snapshots{"Verse", "Chorus \"2\""};
    CBridgeState state;
    state.learning = true;
    state.learn = "/Keys/Bank";
    state.snapshot = "Verse";
    state.snapshots = &snapshots;
    CNamespaceView view{space, mirrors, state};
    for (bool stale : {false, true}) {
        mirror.Apply([&](CMirrorState& s) { Fill(s, stale); });
        space.Rebuild(mirrors, snapshots);
        std::vector<std::string> addresses;
        std::vector<std::string> stack{"/"};
        while (!stack.empty()) {
            std::string a = stack.back();
            stack.pop_back();
            addresses.push_back(a);
            const CNode* n = space.Find(a);
            ASSERT_NE(n, nullptr) << a;
            stack.insert(stack.end(), n->children.begin(), n->children.end());
        }
        ASSERT_GT(addresses.size(), 40u);
        for (const std::string& a : addresses) {
            const CNode& node = *space.Find(a);
            for (bool subs : {false, true}) {
                for (int depth : {kAllLevels, 0, 1, 3}) {
                    for (bool contents : {true, false}) {
                        std::string text;
                        WriteNodeJson(text, view, node, contents, depth, subs);
                        EXPECT_EQ(text, OldNodeJson(view, node, contents, depth, subs).dump())
                            << a << " subs " << subs << " depth " << depth << " contents " << contents;
                    }
                }
            }
        }
    }
    // Members added after the node's own, as the MIDI node's status is.
    const json extra = {{"QV_MIDI", {{"ports", json::array({"a"})}}}};
    std::string text;
    WriteNodeJson(text, view, *space.Find("/"), true, 1, false, &extra);
    json expected = OldNodeJson(view, *space.Find("/"), true, 1, false);
    expected["QV_MIDI"] = extra["QV_MIDI"];
    EXPECT_EQ(text, expected.dump());
}

// In slices, the text is the same whatever the slice's size; a change between slices leaves valid JSON
// that holds what is there when its part is written.
TEST(NamespaceJson, SlicesMakeTheSameTextAndFollowTheTree) {
    CMirror mirror;
    std::vector<const CMirror*> mirrors{&mirror};
    CAddressSpace space;
    CBridgeState state;
    CNamespaceView view{space, mirrors, state};
    mirror.Apply([&](CMirrorState& s) {
        Fill(s, false);
        CMirrorDevice second = s.devices[2];
        second.dev = 4;
        second.inputs[0].controls[0].name = "Second";
        s.devices.push_back(second);
        s.Reindex();
    });
    space.Rebuild(mirrors);
    auto sliced = [&](const std::string& address, int depth, bool subs, std::size_t bytes,
                      const std::function<void()>& between = {}) {
        CNamespaceStream stream(view, address, depth, subs, json{{"QV_EXTRA", 1}});
        std::string text, slice;
        int slices = 0;
        bool more = true;
        while (more && slices < 100000) {
            more = stream.Next(slice, bytes);
            text += slice;
            ++slices;
            if (between && slices == 1) {
                between();
            }
        }
        return std::make_pair(text, slices);
    };
    const json extra{{"QV_EXTRA", 1}};
    for (const auto& [address, depth, subs] : {std::tuple<std::string, int, bool>{"/", kAllLevels, true},
                                               {"/", kAllLevels, false},
                                               {"/", 2, true},
                                               {"/Keys", 0, false},
                                               {"/Keys/Synth_\"One\"/Program", kAllLevels, true}}) {
        ASSERT_NE(space.Find(address), nullptr) << address;
        std::string whole;
        WriteNodeJson(whole, view, *space.Find(address), true, depth, subs, &extra);
        for (std::size_t bytes : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
            auto [text, slices] = sliced(address, depth, subs, bytes);
            EXPECT_EQ(text, whole) << address << " in slices of " << bytes;
            if (bytes == 1 && address == "/") {
                EXPECT_GT(slices, 30);
            }
        }
    }
    // A plug-in goes after the first slice: it is not in the text, the other one is.
    auto [text, slices] = sliced("/", kAllLevels, false, 1, [&] {
        mirror.Apply([](CMirrorState& s) {
            std::erase_if(s.devices, [](const CMirrorDevice& d) { return d.dev == 3; });
            s.Reindex();
        });
        space.Rebuild(mirrors);
    });
    json parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    const json& keys = parsed["CONTENTS"]["Keys"]["CONTENTS"];
    EXPECT_FALSE(keys.contains("Synth_\"One\""));
    EXPECT_TRUE(keys.contains("Second"));
    EXPECT_EQ(parsed["QV_EXTRA"], 1);
    // A node gone before the first slice: no text at all.
    CNamespaceStream gone(view, "/no/such/node", kAllLevels, false);
    std::string slice = "x";
    EXPECT_FALSE(gone.Next(slice, 100));
    EXPECT_TRUE(slice.empty());
}

}  // namespace
