// Plug-in devices and their main input: names, properties, the program selector from both sides, the
// unload selector (also when the host reports the unload from inside the order), and which inputs exist.
#include <cstdio>

#include "core_access.h"
#include "model_fixture.h"

namespace model_test {
namespace {

using PlugInTest = ModelTest;

TEST_F(PlugInTest, NamesInputsAndProperties) {
    Boot(StandardHost());
    auto devices = Devices();
    const int syn = devices[0x101].dev;
    const int fx = devices[0x103].dev;
    EXPECT_EQ(devices[0x101].name, "PlugIn 0");
    EXPECT_EQ(devices[0x103].name, "PlugIn 2");
    auto inputs = Inputs(syn);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].name, "syn in");
    EXPECT_EQ(inputs[1].name, "Parameters");
    EXPECT_EQ(inputs[1].caps, 0x40004);
    // Without parameters there is no parameter input.
    EXPECT_EQ(Inputs(fx).size(), 1u);

    auto controls = Controls(syn, inputs[0].input);
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0].name, "Program");
    EXPECT_EQ(controls[0].control, 0xFFFD);
    EXPECT_EQ(controls[0].maxItem, 3);
    EXPECT_EQ(controls[1].name, "Unload PlugIn");
    EXPECT_EQ(controls[1].control, 0xFFFC);
    EXPECT_EQ(controls[1].profile, 0x40);
    EXPECT_EQ(controls[2].kind, kText);
    EXPECT_EQ(controls[2].name, "syn title");
    EXPECT_EQ(controls[2].profile, 0x400);

    EXPECT_EQ(Property(syn, 256).text, "[no serial number]");
    EXPECT_EQ(Property(syn, 257).text, "[no firmware version]");
    EXPECT_EQ(Property(syn, 258).text, "[no description]");
    EXPECT_EQ(Property(syn, 259).text, "3");
    EXPECT_EQ(Property(syn, 1).type, Type::Unanswered);
}

// The main input is named after the plug-in itself: asked with its own track and position, not after the
// plug-in at the same position of track 0.
TEST_F(PlugInTest, InputNameIsAskedWithItsOwnTrack) {
    Boot(StandardHost());
    m_host->Transcript().Clear();
    m_host->RunOnHostThread([&] {
        CNoticeBatch notices;
        ASSERT_EQ(m_model->LoadPlugIn(1, "fx", 0, notices), nullptr);
        m_host->SendNotices(notices);
    });
    Quiet();
    auto asked = Requests(OpPlugInInputName);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(std::get<PositionTextRecord>(asked[0].record).track, 1);
    EXPECT_EQ(std::get<PositionTextRecord>(asked[0].record).position, 0);
    EXPECT_EQ(Inputs(Dev(0x201))[0].name, "fx in");
}

TEST_F(PlugInTest, UnloadControlFollowsBothFeatureAnswers) {
    struct Case {
        int64_t track, plugIn;
        bool declared;
    };
    for (Case c : {Case{1, 0, true}, Case{1, 5, true}, Case{1, -1, false}, Case{0, 1, false},
                   Case{-1, 1, false}, Case{2, 0, true}}) {
        CHostData data = StandardHost();
        data.features = {{"TkUnloadPlg", c.track}};
        data.tracks[1].chain[0]->features = {{"PlgUnload", c.plugIn}};
        Boot(data);
        CPlugInDevice* plugIn = PlugInOf(*m_host, 1, 0);
        ASSERT_NE(plugIn, nullptr);
        EXPECT_EQ(plugIn->InputAt(0)->FindControl(ControlKind::Selector, 0xFFFC) >= 0, c.declared)
            << c.track << " " << c.plugIn;
        Unload();
    }
}

TEST_F(PlugInTest, ProgramSelector) {
    Boot(StandardHost());
    const int dev = Dev(0x201);
    const int input = In(dev);
    EXPECT_EQ(Item(dev, input, 0xFFFD, 3).text, "syn program 3");
    EXPECT_EQ(Item(dev, input, 0xFFFD, 3).value, 3);
    CMessage current = Value(dev, input, kSelector, 0xFFFD);
    EXPECT_EQ(current.value, 0);
    EXPECT_EQ(current.text, "syn program 0");
    // Any item of the unload selector is the one action.
    EXPECT_EQ(Item(dev, input, 0xFFFC, 7).value, 0);
    EXPECT_EQ(Item(dev, input, 0xFFFC, 7).text, "Unload now");
    EXPECT_EQ(Value(dev, input, kSelector, 0xFFFC).text, "Unload now");

    m_ctl->SendSelector(dev, input, 0xFFFD, 0, 2);
    auto echo = Refresh(dev, input, kSelector, 0xFFFD, 2s, 2);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "syn program 2");
    Quiet();
    auto orders = Requests(OpSelectProgram);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].opcode, FlagSet | OpSelectProgram);
    const auto& order = std::get<TripleRecord>(orders[0].record);
    EXPECT_EQ(order.track, 1);
    EXPECT_EQ(order.position, 0);
    EXPECT_EQ(order.third, 2);

    // Changed in the host: the notice refreshes the selector.
    m_ctl->TakeAll();
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SelectProgram(1, 0, 1, n); }), nullptr);
    auto pushed = Refresh(dev, input, kSelector, 0xFFFD);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->value, 1);
    EXPECT_EQ(pushed->text, "syn program 1");
}

// Without programs there is no "Program" selector; a program code that still reaches the device is refused
// by the main input and taken by the parameter input as its first control.
TEST_F(PlugInTest, NoProgramsNoSelector) {
    CHostData data = StandardHost();
    data.tracks[1].chain[0]->programs.clear();
    Boot(data);
    CPlugInDevice& plugIn = *PlugInOf(*m_host, 1, 0);
    EXPECT_LT(plugIn.InputAt(0)->FindControl(ControlKind::Selector, 0xFFFD), 0);
    m_host->Transcript().Clear();
    m_host->RunOnHostThread([&] { EXPECT_TRUE(plugIn.NotifyParameterChanged(0x00050000)); });
    EXPECT_EQ(m_host->Transcript().TraceTexts(),
              (Strings{"UE: CInDevPlugInMain::ParameterChanged(0x50000) start\n",
                       "UE: CInDevPlugInMain::ParameterChanged(0x50000) abort\n",
                       "UE: CInDevPlugInParms::ParameterChanged(0x50000) start\n",
                       "UE: CInDevPlugInParms::ParameterChanged(0x50000) end\n"}));
    const int dev = Dev(0x201);
    EXPECT_TRUE(Refresh(dev, In(dev, 1), kModifier, 0xFFFD));
}

// A plug-in without programs: the program notice answers 1 after one host call.
TEST_F(PlugInTest, ProgramNoticeWithoutProgramsMakesOneHostCall) {
    CHostData data = StandardHost();
    data.tracks[1].chain[0]->programs.clear();
    Boot(data);
    m_host->Transcript().Clear();
    PairRecord record{1, 0};
    m_host->RunOnHostThread([&] { EXPECT_EQ(m_host->Dispatch(OpCurrentProgram, &record), 1); });
    auto requests = m_host->Transcript().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opcode, FlagGet | OpProgramCount);
}

class UnloadFromSelector : public ModelTest, public testing::WithParamInterface<CReportMode> {};

// At once or later, the host reports the unload; the device and its inputs outlive the callback that asked.
TEST_P(UnloadFromSelector, TheDeviceGoesWhenTheHostReportsIt) {
    Boot(StandardHost(), GetParam());
    auto devices = Devices();
    const int dev = devices[0x201].dev;
    const int input = In(dev);
    m_ctl->SendSelector(dev, input, 0xFFFC, 0, 0);
    auto gone = m_ctl->WaitType(Type::Deleted, 2s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->dev, dev);
    Quiet();
    EXPECT_EQ(Devices().count(0x201), 0u);
    EXPECT_EQ(TrackOf(*m_host, 1).ChildCount(), 0);
    auto notices = m_host->Transcript().Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].notice.opcode, OpUnloadPlugIn);
    EXPECT_EQ(notices[0].result, 1);
    auto orders = Requests(OpUnloadPlugIn);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].opcode, FlagSet | OpUnloadPlugIn);
    // The rest of the tree still answers.
    EXPECT_EQ(Value(devices[0x101].dev, In(devices[0x101].dev), kSelector, 0xFFFD).type, Type::ValueReply);
}

INSTANTIATE_TEST_SUITE_P(Modes, UnloadFromSelector,
                         testing::Values(CReportMode::Posted, CReportMode::Immediate), [](const auto& info) {
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

// Reported at once, the removal waits for the callback: inside it the device is still there.
TEST_F(PlugInTest, ARemovalInsideTheCallbackWaitsForItsEnd) {
    Boot(StandardHost());
    CTrackDevice& track = TrackOf(*m_host, 1);
    CPlugInDevice& plugIn = *PlugInOf(*m_host, 1, 0);
    m_host->RunOnHostThread([&] {
        ObjectOf(*m_host).Lock();
        plugIn.EnterCallback();
        EXPECT_TRUE(track.RemovePlugIn(0, true));
        EXPECT_EQ(track.ChildCount(), 1);
        EXPECT_EQ(PlugInOf(*m_host, 1, 0), &plugIn);
        plugIn.LeaveCallback();
        EXPECT_EQ(track.ChildCount(), 0);
        ObjectOf(*m_host).UnLock();
    });
}

}  // namespace
}  // namespace model_test
