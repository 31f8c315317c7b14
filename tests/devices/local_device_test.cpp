// A local device: binding, notification hooks, and requests routed to inputs by their number.
#include <gtest/gtest.h>

#include "device_fixture.h"

namespace {

// Checks how a device answers the calls the library makes on it. Such a call is traced at its
// start, goes to a hook, to the device's own RequestProperty or to an input found by number, and
// is traced again at its end, for requests with the result. The library here is a fake that keeps
// the handlers it was given and records the answers, so a test can play the library's part and
// then compare hooks, answers and trace text. Trace lines are compared whole, which makes their
// wording and decimal numbers part of what is tested.
TEST_F(DeviceTest, InitializeDeclaresCapabilitiesAndRegisters) {
    CTestDevice& root = Root();
    // The set of a root device; a sub-device gets 0x28.
    EXPECT_EQ(root.ExtendedCapabilitiesSet(), 0x38);
    // Both handler interfaces are bases of the one device object, and each cast yields the base
    // pointer that the library should have been handed.
    EXPECT_EQ(Fake(root)->m_handler, static_cast<CPNS::IBaseLocalDevice_NotificationHandler*>(&root));
    EXPECT_EQ(Fake(root)->m_exploration,
              static_cast<CPNS::IBaseLocalDevice_ExplorationNotificationHandler*>(&root));
    EXPECT_EQ(Lines(),
              (Strings{"CCHAILocalDevice::Initialize() start\n", "CCHAILocalDevice::Initialize() end\n"}));
}

TEST_F(DeviceTest, NotificationCodesCallTheirHooks) {
    CTestDevice& root = Root();
    struct Case {
        int code;
        Strings hooks;
    };
    // Codes 0 and 7 call two hooks, "2" ahead of "1", while 6 calls "1" alone. Codes outside 0 to
    // 7 call none but are traced all the same.
    const Case cases[] = {{0, {"2", "1"}}, {1, {"3"}}, {2, {"activated"}}, {3, {"deactivated"}},
                          {4, {"6"}},      {5, {"7"}}, {6, {"1"}},         {7, {"2", "1"}},
                          {8, {}},         {-1, {}}};
    for (const Case& c : cases) {
        root.m_hooks.clear();
        ClearLines();
        // Goes through the handler the library holds, so the registration is tested along with the
        // dispatch.
        Fake(root)->m_handler->OnBaseLocalDevice_Notification(root.GetDevice(), c.code);
        EXPECT_EQ(root.m_hooks, c.hooks) << c.code;
        const std::string head =
            "CCHAILocalDevice::OnBaseLocalDevice_Notification(" + std::to_string(c.code) + ")";
        EXPECT_EQ(Lines(), (Strings{head + " start\n", head + " end\n"})) << c.code;
    }
    root.m_hooks.clear();
    root.OnBaseLocalDevice_Notification(root.GetDevice(), 2);
    // No state is kept between notifications: a second activation in a row calls the hook again.
    root.OnBaseLocalDevice_Notification(root.GetDevice(), 2);
    EXPECT_EQ(root.m_hooks, (Strings{"activated", "activated"}));
}

TEST_F(DeviceTest, RequestsGoToTheFirstInputWithTheNumber) {
    // The numbers the fake gives to inputs in order of creation. Two inputs share 5 on purpose, to
    // show which of them a request reaches.
    m_chai.m_inputNumbers = {5, 5, 6};
    CTestInput* first = nullptr;
    CTestInput* twin = nullptr;
    CTestDevice& root = Root([&](CTestDevice& d) {
        first = d.NewInput("first");
        twin = d.NewInput("twin");
        d.NewInput("other");
    });
    // Different values in the twins: the 11 in the answer below proves that the first one gave it.
    first->SetModifier(0xFFFD, 0, 11);
    twin->SetModifier(0xFFFD, 0, 22);
    m_chai.m_recorder.Clear();
    ClearLines();

    EXPECT_TRUE(root.OnBaseLocalDevice_RequestCurrentValue(root.GetDevice(), 3, 0x10, 5, 0xFFFD, 0));
    EXPECT_EQ(root.FindInput(5), first);
    auto answers = m_chai.m_recorder.CallsOf("AnswerModifierValue");
    ASSERT_EQ(answers.size(), 1u);
    // The request number comes first, so that the library can match the answer to its question,
    // then the value.
    EXPECT_EQ(answers[0].n, (Numbers{3, 11}));
    EXPECT_EQ(Lines(),
              (Strings{"CCHAILocalDevice::OnBaseLocalDevice_RequestCurrentValue(3,16,5,65533) start\n",
                       "CCHAILocalDevice::OnBaseLocalDevice_RequestCurrentValue(3,16,5,65533)=1\n"}));

    // An input number no input has: no answer, result 0.
    m_chai.m_recorder.Clear();
    ClearLines();
    EXPECT_FALSE(root.OnBaseLocalDevice_RequestCurrentValue(root.GetDevice(), 4, 0x10, 9, 0xFFFD, 0));
    EXPECT_FALSE(root.OnBaseLocalDevice_RequestInfo(root.GetDevice(), 4, 0x11, 9, 0));
    EXPECT_FALSE(root.OnBaseLocalDevice_RequestInputSelectorValueText(root.GetDevice(), 4, 9, 0xFFFD, 0));
    EXPECT_TRUE(m_chai.m_recorder.Calls().empty());
    EXPECT_EQ(Lines(),
              (Strings{"CCHAILocalDevice::OnBaseLocalDevice_RequestCurrentValue(4,16,9,65533) start\n",
                       "CCHAILocalDevice::OnBaseLocalDevice_RequestCurrentValue(4,16,9,65533)=0\n",
                       "CCHAILocalDevice::OnBaseLocalDevice_RequestInfo(4,17,9) start\n",
                       "CCHAILocalDevice::OnBaseLocalDevice_RequestInfo(4,17,9)=0\n",
                       "CCHAILocalDevice::OnBaseLocalDevice_RequestInputSelectorValueText(4,9,65533) start\n",
                       "CCHAILocalDevice::OnBaseLocalDevice_RequestInputSelectorValueText(4,9,65533)=0\n"}));
}

TEST_F(DeviceTest, InfoRequestUnpacksKindAndMode) {
    CTestInput* input = nullptr;
    CTestDevice& root = Root([&](CTestDevice& d) {
        // Built by hand because NewInput declares a single modifier and initialises at once, and
        // this test needs two controls declared before Initialize.
        input = new CTestInput();
        input->Declare(ControlKind::Modifier, 0xFFFD, "Gain");
        input->Declare(ControlKind::Selector, 0xFFFD, "Bank");
        input->Initialize(&m_engine, d.GetDevice(), CCHAIInput::kCapabilities, "In",
                          CCHAIInput::kInputOption);
        d.AddInput(input);
    });
    const unsigned short number = input->GetInput()->GetInputNumber();
    m_chai.m_recorder.Clear();
    // 0x21 holds the kind in its high half, 0x20 for a selector, and the mode in the low one, 1
    // for the first control of that kind.
    EXPECT_TRUE(root.OnBaseLocalDevice_RequestInfo(root.GetDevice(), 2, 0x21, number, 0));  // selector, first
    EXPECT_TRUE(root.OnBaseLocalDevice_RequestInputSelectorValueText(root.GetDevice(), 3, number, 0xFFFD, 1));
    // Ranges and control mappings are not answered even for an input that exists: the result is
    // false and the list of library calls below has no entry for them.
    EXPECT_FALSE(root.OnBaseLocalDevice_RequestInputModifierValueRange(root.GetDevice(), 4, number, 0xFFFD));
    EXPECT_FALSE(root.OnBaseLocalDevice_RequestControlMapping(root.GetDevice(), 5, number, 0xFFFD));
    EXPECT_EQ(Ops(), (Strings{"AnswerSelectorInfo", "AnswerSelectorValueText"}));
    // Positions count the controls of both kinds together: the modifier declared first has 0, the
    // selector 1.
    EXPECT_EQ(m_chai.m_recorder.Calls()[0].n[4], 1);  // the selector's position
    EXPECT_EQ(
        LinesWith("ModifierValueRange"),
        (Strings{"CCHAILocalDevice::OnBaseLocalDevice_RequestInputModifierValueRange(4,1,65533) start\n",
                 "CCHAILocalDevice::OnBaseLocalDevice_RequestInputModifierValueRange(4,1,65533)=0\n"}));
}

TEST_F(DeviceTest, PropertiesAreTheConcreteDevicesToAnswer) {
    CTestDevice& root = Root();
    m_chai.m_recorder.Clear();
    ClearLines();
    // The device under test supplies the answer for 256 only; the calling layer adds the trace
    // lines and passes the result on.
    EXPECT_TRUE(root.OnBaseLocalDevice_RequestProperty(root.GetDevice(), 7, 256));
    EXPECT_FALSE(root.OnBaseLocalDevice_RequestProperty(root.GetDevice(), 8, 257));
    EXPECT_EQ(Ops(), (Strings{"AnswerProperty"}));
    EXPECT_EQ(Lines(), (Strings{"CCHAILocalDevice::OnBaseLocalDevice_RequestProperty(7,256) start\n",
                                "CCHAILocalDevice::OnBaseLocalDevice_RequestProperty(7,256)=1\n",
                                "CCHAILocalDevice::OnBaseLocalDevice_RequestProperty(8,257) start\n",
                                "CCHAILocalDevice::OnBaseLocalDevice_RequestProperty(8,257)=0\n"}));

    // The tree's own device knows no property.
    CDynLocalDevice plain;
    // Called on a device that was never initialised, which works because this answer needs neither
    // engine nor library device.
    EXPECT_FALSE(plain.RequestProperty(1, 256));
}

TEST_F(DeviceTest, UnboundInputsAreSkippedWhenRouting) {
    // The library refuses the input while the root is being built, and the device keeps it without
    // a library input behind it.
    m_chai.m_failCreateInput = true;
    CTestDevice& root = Root([](CTestDevice& d) { d.NewInput("broken"); });
    m_chai.m_failCreateInput = false;
    ASSERT_EQ(root.InputCount(), 1);
    // Neither 0 nor 1, the number a first input would otherwise have, may lead to the unbound
    // input.
    for (unsigned short number : {0, 1}) {
        EXPECT_EQ(root.FindInput(number), nullptr);
        EXPECT_FALSE(root.OnBaseLocalDevice_RequestInfo(root.GetDevice(), 1, 0x11, number, 0));
    }
    // It still takes its host events, and sends nothing for them.
    m_chai.m_recorder.Clear();
    // 0x10FFFD is the modifier 0xFFFD that NewInput declared before Initialize, so the input knows
    // it as its own even without a library input.
    EXPECT_TRUE(root.NotifyParameterChanged(0x10FFFD));
    EXPECT_TRUE(m_chai.m_recorder.Calls().empty());
}

}  // namespace
