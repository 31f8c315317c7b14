// The readable paths of a tree as quorvantis-ctl reads it: what the bridge's layout makes of it, and finding
// a node by its address.
#include <gtest/gtest.h>

#include "link.h"
#include "readable.h"

namespace {

using qvctl::CControl;
using qvctl::CDevice;
using qvctl::CInput;
using qvctl::CTree;

CControl Control(std::int32_t kind, std::int32_t number, std::string name) {
    CControl c;
    c.kind = kind;
    c.number = number;
    c.name = std::move(name);
    return c;
}

// A caption: a text control read and left without a value.
CControl Caption(std::string name) {
    CControl c = Control(qvctl::kText, 65533, std::move(name));
    c.valueRead = true;
    return c;
}

CInput Input(std::int32_t number, std::string name, std::vector<CControl> controls) {
    CInput in;
    in.number = number;
    in.name = std::move(name);
    in.controls = std::move(controls);
    in.explored = true;
    return in;
}

CDevice Device(std::int32_t dev, std::int32_t parent, std::string name, std::vector<CInput> inputs) {
    CDevice d;
    d.dev = dev;
    d.parent = parent;
    d.name = std::move(name);
    d.inputs = std::move(inputs);
    d.listed = true;
    return d;
}

// An engine with a tempo, one track, two plug-ins titled alike.
CTree Tree(bool captionsRead = true) {
    CTree tree;
    tree.devices.push_back(
        Device(1, 0, "Host", {Input(1, "Engine", {Control(qvctl::kModifier, 65533, "BPM")})}));
    tree.devices.push_back(
        Device(2, 1, "Keys", {Input(1, "Keys", {Control(qvctl::kSelector, 65533, "Performance")})}));
    for (std::int32_t dev : {3, 4}) {
        CControl title = Caption("EQ");
        title.valueRead = captionsRead;
        tree.devices.push_back(Device(dev, 2, "PlugIn " + std::to_string(dev - 3),
                                      {Input(1, "EQ", {title, Control(qvctl::kSelector, 65533, "Program")}),
                                       Input(2, "Parameters", {Control(qvctl::kModifier, 0, "Low Gain")})}));
    }
    return tree;
}

TEST(ReadableTree, PlacesEachControlWhereTheBridgeDoes) {
    const qvctl::CReadableTree readable(Tree());
    EXPECT_EQ(readable.OfControl(1, 1, qvctl::kModifier, 65533), "/Engine/BPM");
    EXPECT_EQ(readable.OfControl(2, 1, qvctl::kSelector, 65533), "/Keys/Performance");
    EXPECT_EQ(readable.OfControl(3, 1, qvctl::kSelector, 65533), "/Keys/EQ/Program");
    EXPECT_EQ(readable.OfControl(4, 2, qvctl::kModifier, 0), "/Keys/EQ.2/Parameters/Low_Gain");
    EXPECT_EQ(readable.OfControl(3, 1, qvctl::kText, 65533), "");  // the title has no address
    EXPECT_EQ(readable.OfDevice(4), "/Keys/EQ.2");
    EXPECT_EQ(readable.OfDevice(1), "/");
    EXPECT_EQ(readable.OfInput(4, 2), "/Keys/EQ.2/Parameters");
    EXPECT_EQ(readable.OfInput(4, 1), "");  // its controls stand under the plug-in
    EXPECT_EQ(readable.OfInput(1, 1), "/Engine");
}

// A text control whose value was not read may be a value, not a title: the plug-ins go by device name.
TEST(ReadableTree, ATitleCountsOnlyOnceItsValueIsKnown) {
    const qvctl::CReadableTree readable(Tree(false));
    EXPECT_EQ(readable.OfDevice(3), "/Keys/PlugIn_0");
    EXPECT_EQ(readable.OfControl(4, 1, qvctl::kText, 65533), "/Keys/PlugIn_1/EQ");
}

TEST(ReadableTree, FindsExactlyElseByCaseWhenUniqueElseSaysWhatComesClose) {
    const qvctl::CReadableTree readable(Tree());
    const qvnaming::CPlacedNode& gain = readable.Find("/Keys/EQ.2/Parameters/Low_Gain");
    EXPECT_EQ(gain.dev, 4);
    EXPECT_EQ(gain.in, 2);
    EXPECT_EQ(gain.number, 0);
    EXPECT_EQ(readable.Find("/keys/eq/PROGRAM").dev, 3);
    EXPECT_EQ(readable.Find("/Keys/").role, qvnaming::Role::Track);
    EXPECT_EQ(readable.Find("/").role, qvnaming::Role::Host);

    const std::pair<const char*, const char*> misses[] = {
        {"/Keys/EQ/Parameters/Low Gain", "did you mean \"/Keys/EQ/Parameters/Low_Gain\""},
        {"/Keys/EQ.3", "did you mean \"/Keys/EQ.2\""},
        {"/Keys//EQ", "nothing is published at \"/Keys//EQ\""},
        {"/Nothing/Like/This/At/All", "(find or ls show the paths)"},
    };
    for (const auto& [address, text] : misses) {
        try {
            readable.Find(address);
            ADD_FAILURE() << address << " was found";
        } catch (const qvctl::CCtlError& e) {
            EXPECT_EQ(e.kind, qvctl::CCtlError::Kind::Unknown);
            EXPECT_NE(e.text.find(text), std::string::npos) << e.text;
        }
    }
}

}  // namespace
