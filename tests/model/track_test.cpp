// Track devices and the track input: the controls the host's functions call for, the bank and performance
// controls read and switched from both sides, loading from the "PlugIn" selector, and the redeclarations.
#include <cstdio>

#include "core_access.h"
#include "model/scaling.h"
#include "model_fixture.h"

namespace model_test {
namespace {

using TrackTest = ModelTest;

std::string Shown(const CMessage& m) {
    char line[160];
    std::snprintf(line, sizeof line, "%02x %04x %s %s %s %d", m.kind, m.control, m.name.c_str(),
                  m.low.value_or("-").c_str(), m.high.value_or("-").c_str(), m.profile);
    return line;
}

// The host's answers decide the controls, rows in the order the network walks them (modifiers, selectors,
// texts).
TEST_F(TrackTest, FeatureAnswersDecideTheControls) {
    struct Case {
        CFeatureMap features;
        Strings controls;
    };
    const std::string track = "30 fffd Track - - 1024";
    const std::string bank = "10 fffd Bank Min Max 0";
    const std::string position = "10 fffc Position - - 0";
    const std::string performance = "20 fffd Performance - - 0";
    const std::string plugIn = "20 fffc PlugIn - - 0";
    const std::string load = "30 fffc Load PlugIn - - 1024";
    const Case cases[] = {
        {{}, {track}},
        {{{"TkBank", 1}, {"TkPerf", 1}, {"TkLoadPlg", 1}, {"TkDefinePlgPos", 1}},
         {bank, position, performance, plugIn, track, load}},
        {{{"TkDefinePlgPos", 1}}, {track}},
        {{{"TkLoadPlg", 1}}, {plugIn, track, load}},
        {{{"TkLoadPlg", 2}, {"TkDefinePlgPos", 1}}, {position, plugIn, track, load}},
        {{{"TkBank", 0}, {"TkPerf", -1}, {"TkLoadPlg", 0}}, {track}},
        {{{"TkBank", 1}}, {bank, track}},
        {{{"TkPerf", 5}}, {performance, track}},
    };
    for (const Case& c : cases) {
        CHostData data = StandardHost();
        data.features = c.features;
        Boot(data);
        const int dev = Dev(0x100);
        Strings seen;
        for (const CMessage& m : Controls(dev, In(dev))) {
            seen.push_back(Shown(m));
        }
        EXPECT_EQ(seen, c.controls);
        Unload();
    }
}

TEST_F(TrackTest, NamesAndProperties) {
    CHostData data = StandardHost();
    data.tracks[1].name = "";
    Boot(data);
    auto devices = Devices();
    EXPECT_EQ(devices[0x200].name, "");
    EXPECT_EQ(Inputs(devices[0x200].dev)[0].name, "");
    const int dev = devices[0x100].dev;
    auto inputs = Inputs(dev);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].name, "Drums");
    EXPECT_EQ(inputs[0].caps, 0x40004);
    EXPECT_EQ(Property(dev, 256).text, "[no serial number]");
    EXPECT_EQ(Property(dev, 257).text, "[no firmware version]");
    EXPECT_EQ(Property(dev, 258).text, "[no description]");
    EXPECT_EQ(Property(dev, 259).text, "1.46");
    EXPECT_EQ(Property(dev, 300).type, Type::Unanswered);
}

TEST_F(TrackTest, BankIsReadAndSwitchedByItsScale) {
    Boot(StandardHost());
    const int dev = Dev(0x100);
    const int input = In(dev);
    CMessage value = Value(dev, input, kModifier, 0xFFFD);
    EXPECT_EQ(value.value, 32768);  // bank 2 of 5
    EXPECT_EQ(value.text, "B2");
    EXPECT_EQ(Value(dev, input, kModifier, 0xFFFC).type, Type::Unanswered);  // "Position" has no value

    m_ctl->SendModifier(dev, input, 0xFFFD, 0, 49151, false);
    auto echo = Refresh(dev, input, kModifier, 0xFFFD, 2s, 49151);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "B3");
    EXPECT_EQ(m_model->Snapshot().tracks[0].currentBank, 3);

    // A relative step from 3 of 5: -16384 lands on 32767, bank 2.
    m_ctl->SendModifier(dev, input, 0xFFFD, 0, -16384, true);
    ASSERT_TRUE(Refresh(dev, input, kModifier, 0xFFFD, 2s, 32768));
    EXPECT_EQ(m_model->Snapshot().tracks[0].currentBank, 2);
}

// One bank, or a count of 0: the modifier reads 0 and every value selects bank 0, sent only when the current
// bank is another.
TEST_F(TrackTest, SingleOrNoBankSelectsBankZero) {
    for (int banks : {1, 0}) {
        CHostData data = StandardHost();
        data.tracks[0].banks.assign(static_cast<size_t>(banks), "Only");
        data.tracks[0].currentBank = 0;
        Boot(data);
        const int dev = Dev(0x100);
        const int input = In(dev);
        EXPECT_EQ(Value(dev, input, kModifier, 0xFFFD).value, 0);
        m_host->Transcript().Clear();
        m_ctl->SendModifier(dev, input, 0xFFFD, 0, 50000, false);
        ASSERT_TRUE(Refresh(dev, input, kModifier, 0xFFFD, 2s, 0));
        EXPECT_TRUE(Requests(OpSelectBank).empty());
        Unload();
    }
}

TEST_F(TrackTest, PerformanceSelector) {
    Boot(StandardHost());
    const int dev = Dev(0x100);
    const int input = In(dev);
    auto controls = Controls(dev, input);
    ASSERT_EQ(Shown(controls[2]), "20 fffd Performance - - 0");
    EXPECT_EQ(controls[2].maxItem, 2);
    EXPECT_EQ(Item(dev, input, 0xFFFD, 1).text, "Perf0");
    EXPECT_EQ(Item(dev, input, 0xFFFD, 2).text, "Perf1");
    EXPECT_EQ(Item(dev, input, 0xFFFD, 0).text, "");  // performance -1
    CMessage current = Value(dev, input, kSelector, 0xFFFD);
    EXPECT_EQ(current.value, 1);
    EXPECT_EQ(current.text, "Perf0");

    // Item 0 asks the host for performance -1, which it refuses.
    m_host->Transcript().Clear();
    m_ctl->SendSelector(dev, input, 0xFFFD, 0, 0);
    Settle();
    auto asked = Requests(OpSelectPerformance);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(std::get<PairRecord>(asked[0].record).second, -1);
    EXPECT_EQ(asked[0].opcode, FlagSet | OpSelectPerformance);
}

class PerformanceSwitch : public ModelTest, public testing::WithParamInterface<CReportMode> {};

// Switched remotely: the host drops the chain, then reports the new one; the tree is declared once, after the
// rebuild, and the selector shows the new performance.
TEST_P(PerformanceSwitch, FromTheNetworkRedeclaresOnce) {
    Boot(StandardHost(), GetParam());
    const int dev = Dev(0x100);
    const int input = In(dev);
    m_ctl->SendSelector(dev, input, 0xFFFD, 0, 2);
    Quiet();
    auto notices = m_host->Transcript().Notices();
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ(notices[0].notice.opcode, OpSelectPerformance);
    EXPECT_EQ(notices[1].notice.opcode, OpCurrentPerformance);
    EXPECT_EQ(Declarations(), 1u);
    auto devices = Devices();
    EXPECT_EQ(devices.count(0x101), 1u);  // Perf1 is [fx]
    EXPECT_EQ(devices.count(0x103), 0u);
    EXPECT_EQ(Inputs(devices[0x101].dev)[0].name, "fx in");
    EXPECT_EQ(Value(dev, input, kSelector, 0xFFFD).value, 2);
}

// Switched in the host: the same two notices, one redeclaration, and the selector pushed with the new item.
TEST_P(PerformanceSwitch, FromTheHostRedeclaresOnceAndPushesTheSelector) {
    Boot(StandardHost(), GetParam());
    const int dev = Dev(0x100);
    const int input = In(dev);
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SelectPerformance(0, 1, n); }), nullptr);
    auto pushed = Refresh(dev, input, kSelector, 0xFFFD);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->value, 2);
    EXPECT_EQ(pushed->text, "Perf1");
    Quiet();
    EXPECT_EQ(Declarations(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PerformanceSwitch,
                         testing::Values(CReportMode::Posted, CReportMode::Immediate), [](const auto& info) {
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

TEST_F(TrackTest, BetweenTheTwoHalvesOfASwitchNothingIsRedeclared) {
    Boot(StandardHost());
    CTrackDevice& track = TrackOf(*m_host, 0);
    m_host->RunOnHostThread([&] {
        track.RemoveAllPlugIns();
        EXPECT_TRUE(track.IsBulkRemoval());
        EXPECT_EQ(track.ChildCount(), 0);
        EXPECT_TRUE(track.AddPlugIn(0, true));
        EXPECT_TRUE(track.RemovePlugIn(0, true));
    });
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(Declarations(), 0u);
    m_host->RunOnHostThread([&] { track.OnPerformanceChanged(2); });
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(Declarations(), 1u);
    EXPECT_FALSE(track.IsBulkRemoval());
    EXPECT_EQ(track.ChildCount(), 2);
}

TEST_F(TrackTest, AnEmptyChainIsStillRedeclared) {
    CHostData data = StandardHost();
    data.tracks[1].chain.clear();
    Boot(data);
    CTrackDevice& track = TrackOf(*m_host, 1);
    m_host->RunOnHostThread([&] { EXPECT_TRUE(track.RebuildPlugIns(true)); });
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(track.ChildCount(), 0);
    EXPECT_EQ(Declarations(), 1u);
}

class LoadFromSelector : public ModelTest, public testing::WithParamInterface<CReportMode> {};

TEST_P(LoadFromSelector, LoadsTheListEntryIntoTheTrack) {
    Boot(StandardHost(), GetParam());
    const int dev = Dev(0x200);
    const int input = In(dev);
    auto controls = Controls(dev, input);
    ASSERT_EQ(Shown(controls[3]), "20 fffc PlugIn - - 0");
    EXPECT_EQ(controls[3].maxItem, 2);
    EXPECT_EQ(Item(dev, input, 0xFFFC, 0).text, "Select PlugIn to be loaded");
    EXPECT_EQ(Item(dev, input, 0xFFFC, 2).text, "fx name");
    EXPECT_EQ(Item(dev, input, 0xFFFC, 2).value, 2);

    // Item 0 is the prompt: nothing is sent, and the echo shows the prompt.
    m_host->Transcript().Clear();
    m_ctl->SendSelector(dev, input, 0xFFFC, 0, 0);
    auto echo = Refresh(dev, input, kSelector, 0xFFFC);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->value, 0);
    EXPECT_EQ(echo->text, "Select PlugIn to be loaded");
    EXPECT_TRUE(Requests(OpLoadPlugIn).empty());

    m_ctl->SendSelector(dev, input, 0xFFFC, 0, 2);
    echo = Refresh(dev, input, kSelector, 0xFFFC);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->value, 0);
    Settle();
    auto loads = Requests(OpLoadPlugIn);
    ASSERT_EQ(loads.size(), 1u);
    const auto& order = std::get<PlugInEntryRecord>(loads[0].record);
    EXPECT_EQ(order.first, 1);
    EXPECT_EQ(order.second, -1);
    EXPECT_EQ(std::string(order.key), "fx");
    EXPECT_EQ(loads[0].opcode, FlagSet | OpLoadPlugIn);
    // The host put it at the first free position, 1, and reported it.
    auto devices = Devices();
    ASSERT_EQ(devices.count(0x202), 1u);
    EXPECT_EQ(devices[0x202].name, "PlugIn 1");
}

// Positions from 255 on get no device: a load that the host would put there is not sent, one that finds a
// free numbered position is.
TEST_F(ModelTest, LoadsBeyondTheNumberedPositionsAreNotSent) {
    struct Case {
        std::size_t length;
        std::optional<std::size_t> hole;
        bool sent;
    };
    for (Case c : {Case{255, std::nullopt, false}, Case{300, std::nullopt, false}, Case{300, 7, true},
                   Case{254, std::nullopt, true}}) {
        CHostData data = StandardHost();
        CHostPlugIn fx = *data.tracks[1].chain[0];
        data.tracks[1].chain.assign(c.length, fx);
        if (c.hole) {
            data.tracks[1].chain[*c.hole].reset();
        }
        Boot(data);
        const int dev = Dev(0x200);
        m_host->Transcript().Clear();
        m_ctl->SendSelector(dev, In(dev), 0xFFFC, 0, 1);
        Settle();
        EXPECT_EQ(Requests(OpLoadPlugIn).size(), c.sent ? 1u : 0u) << c.length;
        Unload();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LoadFromSelector,
                         testing::Values(CReportMode::Posted, CReportMode::Immediate), [](const auto& info) {
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

// The track number travels with the refresh code: a bank change of track 3 refreshes track 3 alone.
TEST_F(TrackTest, BankNoticesRefreshTheirOwnTrackOnly) {
    CHostData data = StandardHost();
    data.tracks.resize(4, data.tracks[0]);
    Boot(data);
    const int third = Dev(0x400);
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SelectBank(3, 4, n); }), nullptr);
    auto pushed = m_ctl->WaitType(Type::Refresh, 2s);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->dev, third);
    EXPECT_EQ(pushed->value, 65535);
    EXPECT_EQ(pushed->text, "B4");
    EXPECT_FALSE(m_ctl->WaitType(Type::Refresh, 100ms));

    CCHAIInput& input = *TrackOf(*m_host, 3).InputAt(0);
    m_host->Transcript().Clear();
    EXPECT_FALSE(input.ParameterChanged((2u << 24) | 0x00FF0000u));
    EXPECT_FALSE(input.ParameterChanged((3u << 24) | 4));
    EXPECT_EQ(m_host->Transcript().TraceTexts().size(), 4u);  // start and abort, twice
}

// Codes for functions the host does not offer are refused without the abort line.
TEST_F(TrackTest, EventsForUndeclaredControlsAreRefusedQuietly) {
    CHostData data = StandardHost();
    data.features.clear();
    Boot(data);
    CCHAIInput& input = *TrackOf(*m_host, 0).InputAt(0);
    for (uint32_t event = 0; event <= 3; ++event) {
        m_host->Transcript().Clear();
        EXPECT_FALSE(input.ParameterChanged(0x00FF0000u | event));
        char start[64];
        std::snprintf(start, sizeof start, "UE: CInDevTrack::ParameterChanged(0x%x) start\n",
                      0x00FF0000u | event);
        EXPECT_EQ(m_host->Transcript().TraceTexts(), (Strings{start}));
    }
}

}  // namespace
}  // namespace model_test
