// The parameter input: one modifier per parameter, the held copy and its display text, remote turns sent as
// orders and echoed from what the host reports, and the limits of the copy.
#include <cstdio>

#include "base/records.h"
#include "core_access.h"
#include "model_fixture.h"
#include "scripted_model.h"

namespace model_test {
namespace {

using ParmsTest = ModelTest;

// The two leading zeros are track and position. The copy tests have no device, so only the index,
// the value and the texts matter here.
CParameterRecord Record(int index, double value, const char* name, const char* label, const char* display) {
    return CParameterRecord(0, 0, index, value, name, label, display);
}

// The held copy alone, without a host: the display text and the raw value it is sent with.
TEST(ParmsCopy, DisplayTextAndRawValue) {
    // One parameter as the host reports it, then the raw value and the text expected back.
    struct Case {
        double value;
        const char* name;
        const char* label;
        const char* display;
        uint16_t raw;
        const char* text;
    };
    // The raw value is the host value times 65535, halves to even: 0.5 gives 32767.5 and so 32768,
    // 0.25 gives 16383.75 and so 16384. Values outside 0..1 stop at the ends, 0 and 65535. The
    // label follows the display text after a space, even when that text is empty, but is dropped
    // when it is empty or equals the name. The byte B0 leaves as the two UTF-8 bytes C2 B0.
    for (Case c :
         {Case{0.5, "Gain", "dB", "-6.0", 32768, "-6.0 dB"}, Case{0.5, "Gain", "", "-6.0", 32768, "-6.0"},
          Case{1.0, "Gain", "Gain", "-6.0", 65535, "-6.0"}, Case{0.0, "Mix", "%", "", 0, " %"},
          Case{-0.5, "Low", "", "under", 0, "under"}, Case{3.0, "High", "x", "over", 65535, "over x"},
          Case{0.25, "Caf\xE9", "\xB0", "1", 16384, "1 \xC2\xB0"}}) {
        // A new copy for each case, so no text or value of the case before can answer for this
        // one.
        CInDevPlugInParms parms;
        ASSERT_TRUE(parms.UpdateParameter(Record(0, c.value, c.name, c.label, c.display), false));
        CPNS::Value value;
        CPT::UTF8String text;
        CPT::UTF8String text2;
        CCHAIInput::Attributes attributes(0);
        // Control numbers count down from 0xFFFD, so this reads parameter 0.
        ASSERT_TRUE(parms.GetModifierCurrentValue(0xFFFD, 0, &value, &text, &text2, &attributes));
        EXPECT_EQ(value.GetRawValue(), c.raw) << c.value;
        EXPECT_EQ(text.str(), c.text) << c.display;
        // Only the display text is converted. The name stays in the host's own bytes, so E9 is
        // still one byte here.
        EXPECT_EQ(parms.Parms()[0].m_name, c.name);
    }
}

TEST(ParmsCopy, WhatIsStoredAndWhatNot) {
    CInDevPlugInParms parms;
    // An index is stored when it lies in 0..32764. The last one has control number 0xFFFD - 32764
    // = 0x8001.
    EXPECT_FALSE(parms.UpdateParameter(Record(-1, 0.5, "", "", ""), false));
    EXPECT_FALSE(parms.UpdateParameter(Record(32765, 0.5, "", "", ""), false));
    EXPECT_TRUE(parms.UpdateParameter(Record(32764, 0.5, "", "", ""), false));
    // Storing index 32764 into an empty copy makes it grow to 32765 entries. The ones in between,
    // such as 100, hold 0.0 until the host reports them.
    EXPECT_EQ(parms.Parms().size(), 32765u);
    EXPECT_EQ(parms.Parms()[100].m_value, 0.0);
    // A repeated value is no news, not even with a new display text.
    EXPECT_TRUE(parms.UpdateParameter(Record(3, 0.25, "A", "", "one"), false));
    EXPECT_FALSE(parms.UpdateParameter(Record(3, 0.25, "A", "", "two"), true));
    EXPECT_EQ(parms.Parms()[3].m_text, "one");
    CPNS::Value value;
    CPT::UTF8String text;
    CCHAIInput::Attributes attributes(0);
    // One step outside the numbers at either end: 0xFFFD - 32765 is 0x8000, which would be
    // parameter 32765, and 0xFFFE would be parameter -1. One string can serve both text arguments
    // because neither result is read.
    EXPECT_FALSE(parms.GetModifierCurrentValue(0xFFFD - 32765, 0, &value, &text, &text, &attributes));
    EXPECT_FALSE(parms.GetModifierCurrentValue(0xFFFE, 0, &value, &text, &text, &attributes));
}

// Texts are converted again only when the host's bytes changed: each field alone is noticed.
TEST(ParmsCopy, ANewValueKeepsOrRemakesTheTextByTheHostsBytes) {
    struct Step {
        double value;
        const char* name;
        const char* label;
        const char* display;
        const char* text;
    };
    CInDevPlugInParms parms;
    ASSERT_TRUE(parms.UpdateParameter(Record(0, 0.1, "Gain", "dB", "-6.0"), false));
    // In order: only the value changes, then the display, then the label, then the name, which now
    // equals the label and so removes it from the text. The last step empties label and display,
    // and the text must not keep the old one.
    for (Step step : {Step{0.2, "Gain", "dB", "-6.0", "-6.0 dB"}, Step{0.3, "Gain", "dB", "-5.0", "-5.0 dB"},
                      Step{0.4, "Gain", "\xB0", "-5.0", "-5.0 \xC2\xB0"},
                      Step{0.5, "\xB0", "\xB0", "-5.0", "-5.0"}, Step{0.6, "Gain", "", "", ""}}) {
        // Each step brings a new value on purpose: a repeated one would be refused before its
        // texts counted.
        ASSERT_TRUE(parms.UpdateParameter(Record(0, step.value, step.name, step.label, step.display), true));
        EXPECT_EQ(parms.Parms()[0].m_text, step.text) << step.value;
        EXPECT_EQ(parms.Parms()[0].m_name, step.name) << step.value;
        EXPECT_EQ(parms.Parms()[0].m_value, step.value);
    }
}

TEST_F(ParmsTest, OneModifierPerParameter) {
    Boot(StandardHost());
    // Device 0x201 is track 1, position 0: the high byte is the track plus one, the low byte the
    // position plus one. Its input 0 is the main input, input 1 holds the parameters.
    const int dev = Dev(0x201);
    const int input = In(dev, 1);
    auto controls = Controls(dev, input);
    ASSERT_EQ(controls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(controls[i].kind, kModifier);
        // Parameter i has number 0xFFFD - i, so the three are 0xFFFD, 0xFFFC and 0xFFFB.
        EXPECT_EQ(controls[i].control, 0xFFFD - i);
        EXPECT_EQ(controls[i].name, "syn p" + std::to_string(i));
        EXPECT_EQ(controls[i].low, "Min");
        EXPECT_EQ(controls[i].mid, std::nullopt);
        EXPECT_EQ(controls[i].high, "Max");
        EXPECT_EQ(controls[i].profile, 0);
    }
    // 0xFFFC is parameter 1, held at 0.5, which rounds up to raw 32768.
    CMessage value = Value(dev, input, kModifier, 0xFFFC);
    EXPECT_EQ(value.value, 32768);
    EXPECT_EQ(value.text, "0.500 dB");
    // A read is answered from the copy, without the host.
    m_host->Transcript().Clear();
    Value(dev, input, kModifier, 0xFFFB);
    EXPECT_TRUE(Requests(OpParameterInfo).empty());
}

TEST_F(ParmsTest, FortyThousandParametersGiveThe32765ThatHaveNumbers) {
    // A host scripted by hand replaces the fixture's model here; Boot is not called, so this test
    // starts and unloads its own simulated host.
    CScriptedModel host;
    host.SetResult(OpTrackCount, 1);
    host.SetResult(OpPlugInCount, 1);
    host.SetResult(OpPlugInPresent, 1);
    host.SetResult(OpParameterCount, 40000);
    // Answers each parameter query by filling the caller's record in place. The name carries the
    // index, so the last control can be checked against its parameter.
    host.SetHandler(OpParameterInfo, [](const CHostRequest& request) -> int64_t {
        auto* record = request.As<ParameterRecord>();
        std::snprintf(record->name, sizeof record->name, "P%d", record->index);
        record->value = 0.25;
        return 1;
    });
    CSimHost sim(host);
    ASSERT_EQ(sim.Start(&UserExitInit), 1);
    ASSERT_EQ(sim.Dispatch(OpInitUserExit), 1);
    CPlugInDevice* plugIn = PlugInOf(sim, 0, 0);
    ASSERT_NE(plugIn, nullptr);
    ASSERT_EQ(plugIn->InputCount(), 2);
    const CCHAIInput& parms = *plugIn->InputAt(1);
    // The numbers run from 0xFFFD down to 0x8001, which is 32765 of them. The other 7235
    // parameters get no control.
    ASSERT_EQ(parms.ControlCount(), 32765);
    EXPECT_EQ(parms.Controls()[0].number, 0xFFFD);
    EXPECT_EQ(parms.Controls()[32764].number, 0x8001);
    EXPECT_STREQ(parms.Controls()[32764].name, "P32764");
    EXPECT_EQ(sim.Unload(), 1);
}

class ParameterTurned : public ModelTest, public testing::WithParamInterface<CReportMode> {};

// A remote turn is an order; the echo shows what the host then reports, with its display text and label.
TEST_P(ParameterTurned, IsSentAndEchoedFromTheHost) {
    Boot(StandardHost(), GetParam());
    const int dev = Dev(0x201);
    const int input = In(dev, 1);
    // Raw 32768 is sent as 32768 / 65535, about 0.5000076. That maps back to 32768, so the echo
    // can be awaited by the same raw value.
    m_ctl->SendModifier(dev, input, 0xFFFD, 0, 32768, false);
    auto echo = Refresh(dev, input, kModifier, 0xFFFD, 2s, 32768);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "0.500 dB");
    // Wait for everything in flight before counting, so that an order sent in answer to the host's
    // own report would show up as a second one.
    Quiet();
    auto orders = Requests(OpSetParameter);
    ASSERT_EQ(orders.size(), 1u);
    const auto& order = std::get<ParameterValueRecord>(orders[0].record);
    EXPECT_EQ(order.track, 1);
    EXPECT_EQ(order.position, 0);
    EXPECT_EQ(order.index, 0);
    EXPECT_DOUBLE_EQ(order.value, 32768 / 65535.0);  // not 0.5: it differs from the value held
    EXPECT_EQ(orders[0].opcode, FlagSet | OpSetParameter);

    // Relative: +100 at 65500 reaches the end, 1.0.
    m_ctl->TakeAll();
    m_ctl->SendModifier(dev, input, 0xFFFC, 0, 65500, false);
    ASSERT_TRUE(Refresh(dev, input, kModifier, 0xFFFC, 2s, 65500));
    // 65500 + 100 is 65600, which does not fit 16 bits. It must stop at 65535; wrapping would give
    // 64.
    m_ctl->SendModifier(dev, input, 0xFFFC, 0, 100, true);
    echo = Refresh(dev, input, kModifier, 0xFFFC, 2s, 65535);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "1.000 dB");
    Quiet();
    // The end of the scale is exact: 65535 / 65535 is 1.0, so the plain comparison holds.
    EXPECT_EQ(m_model->Snapshot().tracks[1].chain[0]->parameters[1].value, 1.0);

    // A value that maps onto the one held sends nothing, and is still echoed.
    m_host->Transcript().Clear();
    m_ctl->SendModifier(dev, input, 0xFFFC, 0, 65535, false);
    ASSERT_TRUE(Refresh(dev, input, kModifier, 0xFFFC, 2s, 65535));
    EXPECT_TRUE(Requests(OpSetParameter).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, ParameterTurned, testing::Values(CReportMode::Posted, CReportMode::Immediate),
                         [](const auto& info) {
                             // Becomes the suffix of the test's name, so a failure shows the
                             // report mode it happened in.
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

TEST_F(ParmsTest, HostChangesArePushedAndRepeatsAreQuiet) {
    Boot(StandardHost());
    const int dev = Dev(0x201);
    const int input = In(dev, 1);
    // Parameter 2 changes on the host's side, so its control is 0xFFFD - 2 = 0xFFFB. A null result
    // means the model accepted the change.
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SetParameter(1, 0, 2, 0.75, n); }), nullptr);
    auto pushed = Refresh(dev, input, kModifier, 0xFFFB);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->value, 49151);  // 49151.25
    EXPECT_EQ(pushed->text, "0.750 dB");
    EXPECT_EQ(m_host->Transcript().Notices().back().result, 1);

    // The same value reported again: nothing goes to the network.
    TripleRecord notice{1, 0, 2};
    // The notice names track, position and parameter but carries no value. The host still holds
    // 0.75, as the copy does, so the answer is 0, where the real change above was answered with 1.
    m_host->RunOnHostThread([&] { EXPECT_EQ(m_host->Dispatch(OpParameterUpdate, &notice), 0); });
    EXPECT_FALSE(Refresh(dev, input, kModifier, 0xFFFB, 150ms));
}

// A parameter past the declared ones is kept, but has no modifier to refresh.
TEST_F(ParmsTest, AParameterBeyondTheDeclaredOnesIsKeptQuietly) {
    CHostData data = StandardHost();
    Boot(data);
    CPlugInDevice& plugIn = *PlugInOf(*m_host, 1, 0);
    // The cast holds only because this plug-in has parameters, which makes its input 1 the
    // parameter input.
    auto& parms = *static_cast<CInDevPlugInParms*>(plugIn.InputAt(1));
    m_host->Transcript().Clear();
    bool updated = false;
    m_host->RunOnHostThread([&] {
        // UpdateParameter is called directly here instead of through a notice, so the test takes
        // the engine lock itself.
        ObjectOf(*m_host).Lock();
        updated = plugIn.UpdateParameter(CParameterRecord(1, 0, 10, 0.5, "Late", "", "x"));
        ObjectOf(*m_host).UnLock();
    });
    EXPECT_TRUE(updated);
    // Index 10 makes the copy grow from 3 entries to 11. Entries 3 to 9 were never reported and
    // stay at 0.0 with empty text.
    ASSERT_EQ(parms.Parms().size(), 11u);
    EXPECT_EQ(parms.Parms()[8].m_value, 0.0);
    EXPECT_EQ(parms.Parms()[8].m_text, "");
    EXPECT_EQ(parms.Parms()[10].m_text, "x");
    EXPECT_EQ(parms.ControlCount(), 3);
    Strings lines;
    for (const std::string& line : m_host->Transcript().TraceTexts()) {
        if (line.find("CInDevPlugInParms") != std::string::npos) {
            lines.push_back(line);
        }
    }
    // The abort is the refresh finding no control for parameter 10 (0xa). The update itself still
    // returned true, because the value was stored.
    EXPECT_EQ(lines, (Strings{"UE: CInDevPlugInParms::ParameterChanged(0xa) start\n",
                              "UE: CInDevPlugInParms::ParameterChanged(0xa) abort\n"}));
    // A plug-in without parameter input takes no parameter.
    EXPECT_FALSE(PlugInOf(*m_host, 0, 2)->UpdateParameter(CParameterRecord(0, 2, 0, 0.5)));
}

}  // namespace
}  // namespace model_test
