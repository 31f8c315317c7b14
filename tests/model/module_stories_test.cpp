// Whole stories with the built module loaded from its file, as a host loads it, under the host simulator in
// both of its reporting modes, with a remote controller on the network.
#include <cstdio>

#include "model_fixture.h"
#include "module_file.h"

namespace model_test {
namespace {

// Boots each test through the entry of the loaded file instead of the linked one, so the module's
// lifetime has to enclose the host's: load, boot, unload the host, then release the file.
class Story : public ModelTest, public testing::WithParamInterface<CReportMode> {
  protected:
    void SetUp() override {
        m_module = std::make_unique<CModuleFile>(QV_MODULE_PATH);
        ASSERT_TRUE(m_module->IsLoaded()) << m_module->Error();
        Boot(StandardHost(), GetParam(), m_module->Entry());
        ASSERT_EQ(m_init, 1);
    }
    void TearDown() override {
        // The base unloads the user exit first, which still runs code from the file. Releasing
        // m_module before that would leave the host calling into unmapped code.
        ModelTest::TearDown();
        m_module.reset();
    }

    std::unique_ptr<CModuleFile> m_module;
};

TEST_P(Story, TempoFromBothSides) {
    const int root = Dev(0);
    const int input = In(root);
    m_ctl->SendModifier(root, input, 0xFFFD, 0, 32768, false);
    // 32768 is 141.002 BPM; the host keeps 141.0, which converts back to 32767.
    auto echo = Refresh(root, input, kModifier, 0xFFFD, 2s, 32767);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "141.0");
    // The echo alone does not show that all queued work is done, so the queues are drained before
    // the host's state is read.
    Quiet();
    EXPECT_EQ(m_model->Snapshot().tempo, 141.0);

    m_ctl->SendModifier(root, input, 0xFFFD, 0, -2341, true);  // 32767 - 2341 = 30426: 130.999... BPM
    echo = Refresh(root, input, kModifier, 0xFFFD, 2s, 30426);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "131.0");

    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SetTempo(60.5, n); }), nullptr);
    // (60.5 - 1) * 65535 / 280 = 13926.2, cut to 13926.
    auto pushed = Refresh(root, input, kModifier, 0xFFFD, 2s, 13926);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->text, "60.5");
}

TEST_P(Story, BankFromBothSides) {
    const int dev = Dev(0x100);
    const int input = In(dev);
    m_ctl->SendModifier(dev, input, 0xFFFD, 0, 65535, false);
    auto echo = Refresh(dev, input, kModifier, 0xFFFD, 2s, 65535);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "B4");
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SelectBank(0, 1, n); }), nullptr);
    // Five banks share the raw range in four steps: bank 1 lies at 65535 / 4 = 16383.75, sent as
    // 16384, and bank 4 at 65535.
    auto pushed = Refresh(dev, input, kModifier, 0xFFFD, 2s, 16384);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->text, "B1");
}

// One redeclaration of the tree per switch, from either side, and the selector shows the new performance.
TEST_P(Story, PerformanceFromBothSides) {
    const int dev = Dev(0x100);
    const int input = In(dev);
    // Performances count from 1 on this selector: 2 is Perf1, and Perf0 shows as 1 further down.
    m_ctl->SendSelector(dev, input, 0xFFFD, 0, 2);
    Quiet();
    EXPECT_EQ(Declarations(), 1u);
    // Perf1 holds only the fx at position 0, so the device for position 2 has to disappear.
    EXPECT_EQ(Devices().count(0x103), 0u);
    EXPECT_EQ(Value(dev, input, kSelector, 0xFFFD).text, "Perf1");

    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SelectPerformance(0, 0, n); }), nullptr);
    Quiet();
    size_t declared = 0;
    std::optional<CMessage> pushed;
    // Counted here rather than with Declarations(), which empties the inbox and would discard the
    // refresh this loop also looks for.
    for (const CMessage& m : m_ctl->TakeAll()) {
        declared += m.type == Type::Declared ? 1 : 0;
        if (m.type == Type::Refresh && m.dev == dev && m.kind == kSelector) {
            pushed = m;
        }
    }
    EXPECT_EQ(declared, 1u);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->value, 1);
    EXPECT_EQ(pushed->text, "Perf0");
    EXPECT_EQ(Devices().count(0x103), 1u);
}

TEST_P(Story, LoadAPlugInAndUnloadIt) {
    const int track = Dev(0x200);
    m_ctl->SendSelector(track, In(track), 0xFFFC, 0, 2);  // "fx name"
    auto declared = m_ctl->WaitType(Type::Declared, 2s);
    ASSERT_TRUE(declared);
    Quiet();
    auto devices = Devices();
    ASSERT_EQ(devices.count(0x202), 1u);
    // The device number is kept now, because after unloading it can no longer be looked up by its
    // sub-device number.
    const int fx = devices[0x202].dev;
    EXPECT_EQ(Controls(fx, In(fx)).size(), 2u);  // "Unload PlugIn" and the title

    // Empties the inbox so that the wait below sees only what the unloading causes.
    m_ctl->TakeAll();
    m_ctl->SendSelector(fx, In(fx), 0xFFFC, 0, 0);
    auto gone = m_ctl->WaitType(Type::Deleted, 2s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->dev, fx);
    Quiet();
    EXPECT_EQ(Devices().count(0x202), 0u);
    // Unloading empties the slot without shortening the chain, so plug-ins at later positions
    // would keep their numbers.
    EXPECT_EQ(m_model->Snapshot().tracks[1].chain.size(), 2u);
    EXPECT_FALSE(m_model->Snapshot().tracks[1].chain[1].has_value());
}

TEST_P(Story, ProgramSelection) {
    const int dev = Dev(0x101);
    const int input = In(dev);
    // Programs count from 0 here, unlike performances: 3 is "syn program 3".
    m_ctl->SendSelector(dev, input, 0xFFFD, 0, 3);
    auto echo = Refresh(dev, input, kSelector, 0xFFFD, 2s, 3);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "syn program 3");
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SelectProgram(0, 0, 1, n); }), nullptr);
    auto pushed = Refresh(dev, input, kSelector, 0xFFFD, 2s, 1);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->text, "syn program 1");
}

// Turned remotely in quick steps: the last value wins, and the echo carries the host's display and label.
TEST_P(Story, ParametersTurnedAndEchoed) {
    const int dev = Dev(0x201);
    // Parameters are on the plug-in's second input, hence index 1.
    const int input = In(dev, 1);
    for (int raw : {1000, 2000, 3000, 13107}) {
        m_ctl->SendModifier(dev, input, 0xFFFD, 0, raw, false);
    }
    // Waits for the last value only, since intermediate ones may or may not be echoed. 13107 is
    // 65535 / 5, a parameter value of 0.2.
    auto echo = Refresh(dev, input, kModifier, 0xFFFD, 2s, 13107);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "0.200 dB");
    Quiet();
    EXPECT_DOUBLE_EQ(m_model->Snapshot().tracks[1].chain[0]->parameters[0].value, 0.2);
}

// While global learning is on, every value that goes out names its control.
TEST_P(Story, LearningAnnouncementsWhileLearning) {
    const int dev = Dev(0x201);
    const int input = In(dev, 1);
    m_ctl->SendSignal(CPNS::Enums::SIG_GlobalLearning, 1);
    // The signal has no reply to wait for; draining the queues makes sure the module has learning
    // on before the host changes a value.
    Quiet();
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SetParameter(1, 0, 1, 0.75, n); }), nullptr);
    auto announced = m_ctl->WaitType(Type::InputMessage, 2s);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->code, CPNS::Enums::IMC_LearningAnnouncement);
    EXPECT_EQ(announced->dev, dev);
    EXPECT_EQ(announced->input, input);
    // Parameter controls count down from 0xFFFD, so parameter 1 is 0xFFFC.
    EXPECT_EQ(announced->control, 0xFFFC);
    EXPECT_EQ(announced->text, "Parameters/syn p1");

    m_ctl->SendSignal(CPNS::Enums::SIG_GlobalLearning, 0);
    Settle();
    ASSERT_EQ(m_host->Act([&](CNoticeBatch& n) { return m_model->SetParameter(1, 0, 1, 0.25, n); }), nullptr);
    // The refresh shows that the change has gone out, so the short wait after it tests for a
    // missing announcement and not for a late change.
    ASSERT_TRUE(Refresh(dev, input, kModifier, 0xFFFC));
    EXPECT_FALSE(m_ctl->WaitType(Type::InputMessage, 100ms));
}

INSTANTIATE_TEST_SUITE_P(Modes, Story, testing::Values(CReportMode::Posted, CReportMode::Immediate),
                         [](const auto& info) {
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

}  // namespace
}  // namespace model_test
