// What each address reports and what a client's argument asks of the host.
#include <gtest/gtest.h>

#include <cmath>

#include "values.h"

namespace {

using namespace qvbridge;

// The control counts as having a value that was read, so ValueOf answers for it; a test that needs
// the other case clears hasValue afterwards.
CMirrorControl Modifier(std::int32_t raw) {
    CMirrorControl c;
    c.kind = kModifier;
    c.number = 0xFFFD;
    c.hasValue = c.valueRead = true;
    c.raw = raw;
    c.text = "-7.2";
    c.text2 = "dB";
    return c;
}

// Items 1 and 2 differ in case alone, so exact text can pick one while text in a third spelling
// fits both. maxItem is the last index, not the count: 3 for four items.
CMirrorControl Selector() {
    CMirrorControl c;
    c.kind = kSelector;
    c.number = 0xFFFD;
    c.maxItem = 3;
    c.items = {"Init", "Warm Pad", "warm pad", "Lead"};
    c.hasValue = c.valueRead = true;
    c.raw = 1;
    c.text = "Warm Pad";
    return c;
}

// The tag decides which slot counts, so the integer goes in the second field and the others stay
// zero or empty. Arguments tagged 'd', 'T' or 'b' have no helper and are spelled out in the
// tables.
CArg I(std::int64_t v) {
    return CArg{'i', v, 0, {}};
}
CArg F(double v) {
    return CArg{'f', 0, v, {}};
}
CArg S(const char* v) {
    return CArg{'s', 0, 0, v};
}

TEST(Values, ReportsEachAddressOfAModifier) {
    CMirrorControl c = Modifier(32768);
    EXPECT_FLOAT_EQ(ValueOf(c, Sub::Own)->f, 32768 / 65535.0f);
    EXPECT_EQ(ValueOf(c, Sub::Raw)->i, 32768);
    EXPECT_EQ(ValueOf(c, Sub::Text)->s, "-7.2 dB");
    // A step can be sent but not read back: ParseSet accepts this address, ValueOf has nothing to
    // report for it.
    EXPECT_EQ(ValueOf(c, Sub::Step), std::nullopt);
    c.hasValue = false;  // "Position": declared without a value
    EXPECT_EQ(ValueOf(c, Sub::Own), std::nullopt);
}

TEST(Values, TempoInBeatsPerMinuteMatchesTheHostsScale) {
    EXPECT_EQ(BpmToRaw(120.0), 27852);
    EXPECT_DOUBLE_EQ(RawToBpm(27852), 120.0);
    EXPECT_EQ(BpmToRaw(1.0), 0);
    EXPECT_EQ(BpmToRaw(280.0), 65301);  // the host's range ends at 280, short of raw 65535
    EXPECT_EQ(BpmToRaw(281.0), 65301);
    EXPECT_EQ(BpmToRaw(5000.0), 65301);  // clamped, not wrapped
    EXPECT_EQ(BpmToRaw(-3.0), 0);
    // A tempo sent back as it reads keeps the raw value it reads from.
    CMirrorControl tempo = Modifier(27853);
    // The case needs two raw values that read as the same tempo. 27853 reads as 120.0 although
    // BpmToRaw(120.0) gives 27852, so converting blindly would move the control by one.
    ASSERT_DOUBLE_EQ(RawToBpm(27853), 120.0);
    EXPECT_EQ(ParseSet(tempo, Sub::Bpm, F(120.0)).command->value, 27853);
    EXPECT_EQ(ParseSet(tempo, Sub::Bpm, F(120.1)).command->value, BpmToRaw(120.1));
}

TEST(Values, ModifierSetsFromEveryTypeThatMakesSense) {
    CMirrorControl c = Modifier(1000);
    // Fractions scale by 65535 and round: 0.5 gives 32767.5, hence 32768, and 0.75 gives 49151.25,
    // hence 49151. Absolute values are held to 0..65535, steps to -32768..32767, so a step of -2.0
    // ends at -32768.
    struct {
        Sub sub;
        CArg arg;
        std::int32_t value;
        bool relative;
    } cases[] = {
        {Sub::Own, F(0.5), 32768, false},
        {Sub::Own, I(1), 65535, false},
        {Sub::Own, F(7.0), 65535, false},
        {Sub::Own, F(-1.0), 0, false},
        {Sub::Own, S("0.25"), 16384, false},
        {Sub::Own, CArg{'d', 0, 0.75, {}}, 49151, false},
        {Sub::Own, CArg{'T', 1, 0, {}}, 65535, false},
        {Sub::Raw, I(12345), 12345, false},
        {Sub::Raw, I(70000), 65535, false},
        {Sub::Raw, F(99.6), 100, false},
        {Sub::Bpm, F(120.0), 27852, false},
        {Sub::Step, F(0.1), 6554, true},
        {Sub::Step, I(-100), -100, true},
        {Sub::Step, F(-2.0), -32768, true},
        {Sub::Step, I(40000), 32767, true},
    };
    for (const auto& k : cases) {
        CSetResult r = ParseSet(c, k.sub, k.arg);
        // Stops the test here, because the lines below dereference the command.
        ASSERT_TRUE(r.command) << SubName(k.sub) << " " << k.arg.type << ": " << r.error;
        EXPECT_EQ(r.command->kind, CCommand::Kind::Modifier);
        EXPECT_EQ(r.command->value, k.value) << SubName(k.sub) << " " << k.arg.type;
        EXPECT_EQ(r.command->relative, k.relative);
    }
}

TEST(Values, RefusesWhatDoesNotFit) {
    CMirrorControl m = Modifier(0);
    CMirrorControl s = Selector();
    struct {
        // A reference, so the rows share the two controls above, which outlive the table.
        const CMirrorControl& c;
        Sub sub;
        CArg arg;
    } cases[] = {
        {m, Sub::Own, S("loud")},     {m, Sub::Own, F(std::nan(""))},
        {m, Sub::Text, S("x")},       {m, Sub::Own, CArg{'b', 0, 0, {}}},
        {s, Sub::Own, I(4)},          {s, Sub::Own, I(-1)},
        {s, Sub::Own, F(1.5)},        {s, Sub::Own, S("Pad")},
        {s, Sub::Own, S("WARM PAD")},  // two items match without case
        {s, Sub::Text, S("Init")},
    };
    for (const auto& k : cases) {
        CSetResult r = ParseSet(k.c, k.sub, k.arg);
        EXPECT_FALSE(r.command) << k.arg.type << " " << k.arg.s;
        EXPECT_FALSE(r.error.empty());
    }
}

TEST(Values, SelectorTakesAnItemNumberOrItsText) {
    CMirrorControl s = Selector();
    // Text is matched before it is read as a number: "Warm Pad" fits item 1 exactly despite its
    // lower-case twin, "lead" fits without case, and "2" matches no text and so becomes item 2.
    struct {
        CArg arg;
        std::int32_t item;
    } cases[] = {{I(2), 2}, {F(3.0), 3}, {S("Lead"), 3}, {S("lead"), 3}, {S("Warm Pad"), 1}, {S("2"), 2}};
    for (const auto& k : cases) {
        CSetResult r = ParseSet(s, Sub::Own, k.arg);
        ASSERT_TRUE(r.command) << k.arg.s << ": " << r.error;
        EXPECT_EQ(r.command->kind, CCommand::Kind::Selector);
        EXPECT_EQ(r.command->value, k.item) << k.arg.s;
    }
}

}  // namespace
