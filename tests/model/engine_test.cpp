// The engine device and its tempo control: the tree the module builds at start-up, the host's properties,
// the tempo read, set and echoed, and how the module runs when the library gives it no device.
#include <cstdio>

#include "core_access.h"
#include "model/scaling.h"
#include "model_fixture.h"

namespace model_test {
namespace {

using EngineTest = ModelTest;

TEST_F(EngineTest, StartUpPublishesTheHostAsATree) {
    Boot(StandardHost());
    EXPECT_EQ(m_init, 1);
    auto devices = Devices();
    Strings seen;
    // Devices() returns a map ordered by sub-device number, so the list below has a fixed order
    // whatever order the replies came in.
    for (const auto& [sub, m] : devices) {
        char line[128];
        std::snprintf(line, sizeof line, "%04x %s", sub, m.name.c_str());
        seen.push_back(line);
    }
    // Drums plays Perf0 ([syn, -, fx]), Bass has [syn].
    EXPECT_EQ(seen, (Strings{"0000 Host", "0100 Drums", "0101 PlugIn 0", "0103 PlugIn 2", "0200 Bass",
                             "0201 PlugIn 0"}));
    EXPECT_EQ(devices[0x100].parent, devices[0].dev);
    EXPECT_EQ(devices[0x103].parent, devices[0x100].dev);

    auto inputs = Inputs(devices[0].dev);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].name, "Engine");
    EXPECT_EQ(inputs[0].caps, 0x40004);
    EXPECT_EQ(inputs[0].option, 0xFFFE);
    auto controls = Controls(devices[0].dev, inputs[0].input);
    // Controls() asks for modifiers, then selectors, then texts, which is why the tempo comes
    // before the caption.
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].kind, kModifier);
    EXPECT_EQ(controls[0].control, 0xFFFD);
    EXPECT_EQ(controls[0].name, "BPM");
    EXPECT_EQ(controls[0].low, "1");
    EXPECT_EQ(controls[0].mid, std::nullopt);
    EXPECT_EQ(controls[0].high, "280");
    EXPECT_EQ(controls[0].profile, 0);
    EXPECT_EQ(controls[1].kind, kText);
    EXPECT_EQ(controls[1].name, "Engine");
    EXPECT_EQ(controls[1].profile, 0x400);
    // The caption is described but has no value.
    EXPECT_EQ(Value(devices[0].dev, inputs[0].input, kText, 0xFFFD).type, Type::Unanswered);
}

TEST_F(EngineTest, PropertiesOfTheHost) {
    CHostData data = StandardHost();
    data.serialNumber = "";
    Boot(data);
    const int root = Dev(0);
    EXPECT_EQ(Property(root, 256).text, "[no serial number]");
    EXPECT_EQ(Property(root, 257).text, "[no firmware version]");
    EXPECT_EQ(Property(root, 258).text, "Host description");
    // The version in StandardHost is 0x0001002E: the high half gives 1 and the low half 0x2E = 46,
    // hence "1.46". The ids 255 and 260 lie just outside the range 256 to 259 and get no answer.
    EXPECT_EQ(Property(root, 259).text, "1.46");
    EXPECT_EQ(Property(root, 260).type, Type::Unanswered);
    EXPECT_EQ(Property(root, 255).type, Type::Unanswered);
}

TEST_F(EngineTest, TempoIsReadFromTheHost) {
    Boot(StandardHost());
    const int root = Dev(0);
    CMessage value = Value(root, In(root), kModifier, 0xFFFD);
    // The raw range 0 to 65535 covers 1 to 281 BPM: (120 - 1) * 65535 / 280 = 27852.4, cut to
    // 27852.
    EXPECT_EQ(value.value, 27852);
    EXPECT_EQ(value.text, "120.0");
}

class TempoSetRemotely : public ModelTest, public testing::WithParamInterface<CReportMode> {};

// Absolute and relative messages, each carried out by the host and echoed as the host took it.
TEST_P(TempoSetRemotely, GoesToTheHostAndIsEchoed) {
    struct Case {
        double hostBefore;
        int value;
        bool relative;
        double hostAfter;
    };
    Boot(StandardHost(), GetParam());
    const int root = Dev(0);
    const int input = In(root);
    // Relative steps are added to the raw value and held within the range. 3.2 BPM is raw 514, so
    // -1000 ends at 0, which is 1.0 BPM; 278.8 is 65020, so +1000 ends at 65535, which is 281.0.
    // From 120.0, 27852 + 655 = 28507 gives 122.797, which the host keeps as 122.8.
    for (Case c :
         {Case{120.0, 0, false, 1.0}, Case{120.0, 65535, false, 281.0}, Case{120.0, 32768, false, 141.0},
          Case{100.0, 27852, false, 120.0}, Case{3.2, -1000, true, 1.0}, Case{278.8, 1000, true, 281.0},
          Case{120.0, 655, true, 122.8}}) {
        ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SetTempo(c.hostBefore, n); }), nullptr);
        // Waits for the refresh of the starting tempo, so that the controller's message works from
        // a known value.
        ASSERT_TRUE(Refresh(root, input, kModifier, 0xFFFD, 2s, scaling::TempoToRaw(c.hostBefore)));
        m_ctl->SendModifier(root, input, 0xFFFD, 0, c.value, c.relative);
        auto echo = Refresh(root, input, kModifier, 0xFFFD, 2s, scaling::TempoToRaw(c.hostAfter));
        ASSERT_TRUE(echo) << c.value;
        char shown[16];
        std::snprintf(shown, sizeof shown, "%.1f", c.hostAfter);
        EXPECT_EQ(echo->text, shown);
        Settle();
        EXPECT_DOUBLE_EQ(m_model->Snapshot().tempo, c.hostAfter) << c.value;
        // Compared with the host's rounded tempo, not with the value sent: sending 32768 gives
        // 141.002, the host keeps 141.0, and that reads back as 32767.
        EXPECT_EQ(Value(root, input, kModifier, 0xFFFD).value, scaling::TempoToRaw(c.hostAfter)) << c.value;
    }
}

// Runs the cases once with notices posted and once with them delivered immediately; the outcome
// has to be the same.
INSTANTIATE_TEST_SUITE_P(Modes, TempoSetRemotely,
                         testing::Values(CReportMode::Posted, CReportMode::Immediate), [](const auto& info) {
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

TEST_F(EngineTest, HostTempoChangeIsPushed) {
    Boot(StandardHost());
    const int root = Dev(0);
    const int input = In(root);
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SetTempo(90.0, n); }), nullptr);
    auto pushed = Refresh(root, input, kModifier, 0xFFFD);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->value, scaling::TempoToRaw(90.0));
    EXPECT_EQ(pushed->text, "90.0");
    // The module answers 1 to a notice it has handled; without devices the same notice answers 0,
    // as a later test shows.
    EXPECT_EQ(m_host->Transcript().Notices().back().result, 1);
}

TEST_F(EngineTest, OnlyTheTempoCodeIsTaken) {
    Boot(StandardHost());
    CCHAIInput& input = *ObjectOf(*m_host).EngineDevice().InputAt(0);
    // Each code misses 0xFFFF0000 in one respect: a non-zero low half, a different high half, or a
    // single bit off in the high half. Calling the input directly leaves the network out of it.
    for (uint32_t code : {0xFFFF0001u, 0x00010000u, 0xFEFF0000u}) {
        m_host->Transcript().Clear();
        EXPECT_FALSE(input.ParameterChanged(code)) << code;
        char start[64], abort[64];
        std::snprintf(start, sizeof start, "UE: CInDevEngine::ParameterChanged(0x%x) start\n", code);
        std::snprintf(abort, sizeof abort, "UE: CInDevEngine::ParameterChanged(0x%x) abort\n", code);
        EXPECT_EQ(m_host->Transcript().TraceTexts(), (Strings{start, abort}));
    }
    EXPECT_TRUE(input.ParameterChanged(0xFFFF0000u));
}

TEST_F(EngineTest, AHostWithoutTracksGetsTheEngineDeviceAlone) {
    CHostData data = StandardHost();
    data.tracks.clear();
    Boot(data);
    EXPECT_EQ(Devices().size(), 1u);
    // The engine device exists without children; the host's tempo control does not depend on
    // tracks.
    EXPECT_EQ(ObjectOf(*m_host).EngineDevice().ChildCount(), 0);
}

// From the 256th track on the device number would repeat an earlier one: those tracks get no device.
TEST_F(EngineTest, ThreeHundredTracksPublishTwoHundredFiftyFive) {
    CHostData data;
    data.productName = "Big";
    for (int i = 0; i < 300; ++i) {
        CHostTrack track;
        track.name = "T" + std::to_string(i);
        data.tracks.push_back(track);
    }
    Boot(data);
    auto devices = Devices();
    // The engine device and 255 tracks. Track 254 has number 255 << 8 = 0xFF00; for track 255 the
    // shift gives 0x10000, which is 0 in 16 bits, the engine's own number.
    ASSERT_EQ(devices.size(), 256u);
    EXPECT_EQ(devices[0x0100].name, "T0");
    EXPECT_EQ(devices[0xFF00].name, "T254");
    // Only the 255 tracks were asked for their plug-ins.
    EXPECT_EQ(ObjectOf(*m_host).EngineDevice().ChildCount(), 255);
}

// The library gives no root device: the engine device gives up, the module runs without devices and every
// notice answers 0.
TEST_F(EngineTest, NoLocalDeviceLeavesTheModuleRunningWithoutDevices) {
    // The fault has to be set before Boot, because the device is created during initialisation.
    // The fixture's TearDown clears it for the next test.
    CPNS::Testing::InjectFault(CPNS::Testing::Fault::CreateLocalDevice);
    Boot(StandardHost());
    // Initialisation still reports success: a missing device tree does not make the host reject
    // the module.
    EXPECT_EQ(m_init, 1);
    EXPECT_TRUE(Devices().empty());
    // The track count is asked for only when the tree is built, so no such request may appear.
    EXPECT_TRUE(Requests(OpTrackCount).empty());
    double bpm = 100.0;
    PairRecord pair{0, 0};
    TripleRecord triple{0, 0, 0};
    // Notices are dispatched on the host's thread, as in normal running. The records are locals
    // captured by reference, so they have to outlive this call.
    m_host->RunOnHostThread([&] {
        EXPECT_EQ(m_host->Dispatch(OpTempo, &bpm), 0);
        EXPECT_EQ(m_host->Dispatch(OpCurrentBank, int64_t{0}), 0);
        EXPECT_EQ(m_host->Dispatch(OpPlugInCount, int64_t{0}), 0);
        EXPECT_EQ(m_host->Dispatch(OpLoadPlugIn, &pair), 0);
        EXPECT_EQ(m_host->Dispatch(OpUnloadPlugIn, &pair), 0);
        EXPECT_EQ(m_host->Dispatch(OpParameterUpdate, &triple), 0);
        EXPECT_EQ(m_host->Dispatch(OpCurrentProgram, &pair), 0);
        EXPECT_EQ(m_host->Dispatch(OpSelectPerformance, &pair), 0);
        EXPECT_EQ(m_host->Dispatch(OpCurrentPerformance, int64_t{0}), 0);
    });
}

TEST_F(EngineTest, ARepeatedInitAnswersTheStateAndMakesNoSecondInstance) {
    Boot(StandardHost());
    const auto before = Devices();
    m_host->Transcript().Clear();
    m_host->RunOnHostThread([&] { EXPECT_EQ(m_host->Dispatch(OpInitUserExit), 1); });
    EXPECT_EQ(CPNS::Testing::LiveInstances(), 1);
    // An empty request list shows that the second init returned its state without reading the host
    // again.
    EXPECT_TRUE(m_host->Transcript().Requests().empty());
    EXPECT_EQ(Devices().size(), before.size());
}

}  // namespace
}  // namespace model_test
