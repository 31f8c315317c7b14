// The framework on the live network library, driven by a controller as a remote one would drive it: a small
// tree of the tests' own devices and inputs, explored, read, changed, refreshed and torn down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "chai/chai_lock.h"
#include "chai/controller.h"
#include "chai/testing.h"
#include "device_fixture.h"

namespace {

using namespace std::chrono_literals;
using CPNS::Remote::CController;
using CPNS::Remote::CMessage;
using Type = CMessage::Type;

// An engine that builds a root with one input and one child with another, and tears them down before the
// library instance goes.
class CNetEngine : public CCHAIEngine {
  public:
    explicit CNetEngine(std::vector<std::string>* log) : m_log(log) {}
    ~CNetEngine() override {
        DetachHandlers();
        // The tree goes under the engine lock, so that no request meets a device half destroyed.
        CCHAILock lock(this);
        // Must happen here: the lock is a local of this destructor, so a tree left to the member
        // destructors would go after the lock was released. m_input and m_child point into the
        // tree and dangle from this line on.
        m_root.reset();
    }

    bool CreateCopperLanObjects() override {
        // The callback fills the root and keeps raw pointers to the input and the child. The
        // engine deletes neither of them itself, as both go with the tree.
        m_root = std::make_unique<CTestDevice>("Root", m_log, [this](CTestDevice& root) {
            m_input = root.NewInput("Mixer");
            m_input->Declare(ControlKind::Text, 0xFFFD, "Title", 0x400);
            m_input->Declare(ControlKind::Selector, 0xFFFD, "Bank");
            m_input->Declare(ControlKind::Modifier, 0xFFFC, "Pan", 0x200, 0, "L", "R");
            // These starting values are what the tests read back: 1000 on the first modifier is
            // shown as "100.0", and the selector's 2 and the text "Mixer" come back in the full
            // query.
            m_input->SetModifier(0xFFFD, 0, 1000);
            m_input->SetModifier(0xFFFC, 0, 2000);
            m_input->SetSelector(0xFFFD, 0, 2);
            m_input->SetText(0xFFFD, 0, "Mixer");
            m_child = new CTestDevice("Track", m_log, [](CTestDevice& track) { track.NewInput("Track"); });
            root.AddChild(m_child, 0x0100, 1);
        });
        m_root->Initialize(this, nullptr);
        return true;
    }

    // The conditional picks a counter by reference, so one increment serves both cases. The
    // counters are atomic because the test thread reads them while another thread may be counting.
    void OnGlobalLearningChanged(bool state) override { ++(state ? m_learningOn : m_learningOff); }

    std::atomic<int> m_learningOn{0};
    std::atomic<int> m_learningOff{0};
    std::vector<std::string>* m_log;
    std::unique_ptr<CTestDevice> m_root;
    CTestInput* m_input = nullptr;  // declares Modifier 0xFFFD "Gain" first (NewInput), then the above
    CTestDevice* m_child = nullptr;
};

class NetworkTest : public TracedTest {
  protected:
    // A fatal failure in here makes gtest skip the test body, so the tests may use m_engine's
    // tree, m_dev and m_in without checking them again.
    void SetUp() override {
        TracedTest::SetUp();
        ASSERT_TRUE(m_engine->Initialize("Framework"));
        m_controller.Subscribe(m_controller.NewTag());
        ASSERT_TRUE(m_controller.WaitType(Type::Subscribed, 2s));
        ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
        // Throws away what the start and the subscription produced, so that a test waiting for a
        // refresh meets its own and not a leftover.
        m_controller.TakeAll();
        m_dev = m_engine->m_root->GetDevice()->GetDeviceID().GetNetworkID();
        m_in = m_engine->m_input->GetInput()->GetInputNumber();
    }
    void TearDown() override {
        // The engine goes while m_controller is still alive, and before the faults are cleared.
        m_engine.reset();
        CPNS::Testing::ClearFaults();
    }

    std::vector<CMessage> Exchange(int tag) {
        std::vector<CMessage> out;
        EXPECT_TRUE(m_controller.Collect(tag, out, 2s)) << tag;
        return out;
    }
    // Gives the last message of the exchange, which for a single answer is the answer itself. An
    // empty exchange has already failed in Exchange and yields a default message, because back()
    // on an empty vector is undefined.
    CMessage Reply(int tag) {
        auto out = Exchange(tag);
        return out.empty() ? CMessage{} : out.back();
    }
    // The time is allowed per wait, not in total: each refresh found starts a new one. A call
    // therefore ends with one full quiet period, even when there was nothing to collect.
    std::vector<CMessage> Refreshes(std::chrono::milliseconds quiet) {
        std::vector<CMessage> out;
        while (auto m =
                   m_controller.WaitFor([](const CMessage& x) { return x.type == Type::Refresh; }, quiet)) {
            out.push_back(*m);
        }
        return out;
    }

    // Declared before m_engine, which takes its address, so that the log is destroyed after the
    // engine that writes to it.
    std::vector<std::string> m_log;
    std::unique_ptr<CNetEngine> m_engine = std::make_unique<CNetEngine>(&m_log);
    CController m_controller;
    int m_dev = 0;
    int m_in = 0;
};

TEST_F(NetworkTest, AControllerWalksEveryControlOfEachKind) {
    // Table: Modifier FFFD "Gain", Text FFFD, Selector FFFD, Modifier FFFC "Pan".
    struct Step {
        int kind;
        int control;
        int position;
    };
    // Ordered by kind as the walk goes, but the position is the slot in the whole table. Pan is
    // the second modifier yet stands at 3, behind the text at 1 and the selector at 2.
    const std::vector<Step> expected = {{16, 0xFFFD, 0}, {16, 0xFFFC, 3}, {32, 0xFFFD, 2}, {48, 0xFFFD, 1}};
    std::vector<Step> walked;
    for (int kind : {16, 32, 48}) {
        int tag = m_controller.NewTag();
        // Mode 1 asks for the first control of the kind, and mode 2 below for the one after the
        // control just returned. For kind 16 that gives FFFD, then FFFC, then a reply that is no
        // InfoReply, which ends the loop.
        m_controller.RequestInfo(tag, m_dev, m_in, kind, 1, 0);
        for (CMessage reply = Reply(tag); reply.type == Type::InfoReply; reply = Reply(tag)) {
            walked.push_back({reply.kind, reply.control, reply.position});
            tag = m_controller.NewTag();
            m_controller.RequestInfo(tag, m_dev, m_in, kind, 2, reply.control);
        }
    }
    // Fatal, because the loop below indexes both vectors by the size of one.
    ASSERT_EQ(walked.size(), expected.size());
    for (size_t i = 0; i < walked.size(); ++i) {
        EXPECT_EQ(walked[i].kind, expected[i].kind) << i;
        EXPECT_EQ(walked[i].control, expected[i].control) << i;
        EXPECT_EQ(walked[i].position, expected[i].position) << i;
    }

    int tag = m_controller.NewTag();
    // Mode 4 asks for the named control itself rather than a neighbour.
    m_controller.RequestInfo(tag, m_dev, m_in, 16, 4, 0xFFFC);
    CMessage pan = Reply(tag);
    EXPECT_EQ(pan.name, "Pan");
    EXPECT_EQ(pan.profile, 0x200);
    EXPECT_EQ(pan.c16, 0x8000);
    EXPECT_EQ(pan.c32, 0);
    EXPECT_EQ(pan.low, "L");
    EXPECT_EQ(pan.mid, std::nullopt);
    EXPECT_EQ(pan.high, "R");

    tag = m_controller.NewTag();
    m_controller.RequestInfo(tag, m_dev, m_in, 32, 3, 0xFFFD);  // no selector before the first
    EXPECT_EQ(Reply(tag).type, Type::Unanswered);
}

TEST_F(NetworkTest, ValuesItemsAndFullQueries) {
    int tag = m_controller.NewTag();
    m_controller.RequestValue(tag, m_dev, m_in, 16, 0xFFFD, 0);
    CMessage value = Reply(tag);
    EXPECT_EQ(value.type, Type::ValueReply);
    EXPECT_EQ(value.value, 1000);
    EXPECT_EQ(value.text, "100.0");

    tag = m_controller.NewTag();
    m_controller.RequestItem(tag, m_dev, m_in, 0xFFFD, 3);
    CMessage item = Reply(tag);
    EXPECT_EQ(item.type, Type::ItemReply);
    // The value is the item's own, 6, and not the item number 3 that was asked for.
    EXPECT_EQ(item.value, 6);
    EXPECT_EQ(item.text, "item 3");

    tag = m_controller.NewTag();
    m_controller.RequestItem(tag, m_dev, m_in, 0xFFFD, 4);  // past the last item
    EXPECT_EQ(Reply(tag).type, Type::Unanswered);

    tag = m_controller.NewTag();
    m_controller.RequestQuery(tag, m_dev, m_in);
    auto replies = Exchange(tag);
    ASSERT_EQ(replies.size(), 5u);  // four values and the end
    // A full query follows the order of declaration, not of kind: modifier, text, selector, then
    // the second modifier.
    EXPECT_EQ(replies[0].kind, 16);
    EXPECT_EQ(replies[1].kind, 48);
    EXPECT_EQ(replies[1].text, "Mixer");
    EXPECT_EQ(replies[2].kind, 32);
    EXPECT_EQ(replies[2].value, 2);
    EXPECT_EQ(replies[3].control, 0xFFFC);
    EXPECT_EQ(replies[4].type, Type::QueryEnd);
}

TEST_F(NetworkTest, RequestsForAnotherDevicesInputGoUnanswered) {
    int tag = m_controller.NewTag();
    m_controller.RequestValue(tag, m_dev, m_in + 7, 16, 0xFFFD, 0);
    CMessage reply = Reply(tag);
    EXPECT_TRUE(reply.type == Type::Unanswered || reply.type == Type::Error);
    // The refusal must come before the input's own code: no hook of the real input may have run.
    EXPECT_TRUE(m_engine->m_input->Hooks().empty());
}

TEST_F(NetworkTest, ModifierChangesMergeAndSelectorsEchoAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    for (int raw : {100, 200, 300}) {
        m_controller.SendModifier(m_dev, m_in, 0xFFFD, 0, raw, false);
    }
    auto first = m_controller.WaitType(Type::Refresh, 2s);
    ASSERT_TRUE(first);
    // Measured from before the first send, so a slow machine can only lengthen it. A refresh sent
    // at once for the first change would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    EXPECT_EQ(first->control, 0xFFFD);
    EXPECT_EQ(first->value, 300);
    EXPECT_TRUE(Refreshes(100ms).empty());  // one refresh for the three

    m_controller.SendModifier(m_dev, m_in, 0xFFFD, 0, -400, true);  // 300 - 400 holds at 0
    auto relative = m_controller.WaitType(Type::Refresh, 2s);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->value, 0);

    m_controller.SendSelector(m_dev, m_in, 0xFFFD, 0, 1);
    m_controller.SendText(m_dev, m_in, 0xFFFD, 0, "Renamed");
    // Both controls are numbered FFFD, and the kind tells them apart. The echoes must come in the
    // order of sending.
    auto echoes = Refreshes(300ms);
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0].kind, 32);
    EXPECT_EQ(echoes[0].value, 1);
    EXPECT_EQ(echoes[1].kind, 48);
    EXPECT_EQ(echoes[1].text, "Renamed");
}

TEST_F(NetworkTest, LearningAnnouncesTheControlByItsPath) {
    m_controller.SendSignal(0x3030, 1);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    ASSERT_TRUE(m_engine->IsGlobalLearning());
    m_controller.SendModifier(m_dev, m_in, 0xFFFD, 0, 5, false);
    auto announcement = m_controller.WaitType(Type::InputMessage, 2s);
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->code, 0x2031);
    EXPECT_EQ(announcement->input, m_in);
    EXPECT_EQ(announcement->control, 0xFFFD);
    EXPECT_EQ(announcement->text, "Mixer/Gain");

    // Pan carries the no-learning bit.
    m_controller.SendModifier(m_dev, m_in, 0xFFFC, 0, 5, false);
    // Waiting for Pan's refresh first shows that the change was handled, which gives the silence
    // checked next its meaning. The filter on the control passes over a refresh of Gain still
    // queued.
    ASSERT_TRUE(m_controller.WaitFor(
        [](const CMessage& m) { return m.type == Type::Refresh && m.control == 0xFFFC; }, 2s));
    EXPECT_FALSE(m_controller.WaitType(Type::InputMessage, 100ms));

    m_controller.SendSignal(0x3030, 0);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_FALSE(m_engine->IsGlobalLearning());
}

TEST_F(NetworkTest, LearningEndsWhenNoRenewalComes) {
    const auto start = std::chrono::steady_clock::now();
    m_controller.SendSignal(0x3030, 1);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_TRUE(m_engine->IsGlobalLearning());
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (m_engine->IsGlobalLearning() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(m_engine->IsGlobalLearning());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);  // the lease, not at once
    // The flag may clear before the callback has counted, so the off counter gets a moment to
    // catch up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_engine->m_learningOn, 1);
    EXPECT_EQ(m_engine->m_learningOff, 1);
}

TEST_F(NetworkTest, DeviceNotificationsReachTheHooks) {
    CTestDevice& root = *m_engine->m_root;
    // Drops the hooks recorded during start-up, since the whole list is compared below.
    root.m_hooks.clear();
    ASSERT_TRUE(CPNS::Testing::RaiseDeviceNotification(root.GetDevice(), 2));
    ASSERT_TRUE(CPNS::Testing::RaiseDeviceNotification(root.GetDevice(), 2));
    ASSERT_TRUE(CPNS::Testing::RaiseDeviceNotification(root.GetDevice(), 8));
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    // Notification 2 reaches the hook each time, without merging repeats. Notification 8 is
    // accepted by the library but leaves no entry.
    EXPECT_EQ(root.m_hooks, (Strings{"activated", "activated"}));
}

TEST_F(NetworkTest, ChildrenComeAndGoOnTheNetwork) {
    CTestDevice& root = *m_engine->m_root;
    {
        CCHAILock lock(m_engine.get());
        ASSERT_TRUE(root.AddChild(new CTestDevice("Second", &m_log), 0x0200, 1));
        ASSERT_TRUE(m_engine->m_chai->RedeclareDevices());
    }
    ASSERT_TRUE(m_controller.WaitType(Type::Declared, 2s));
    // Read before the removal, after which the device can no longer be looked up for its id.
    const int second = root.FindDevice(0x0200)->GetDevice()->GetDeviceID().GetNetworkID();
    {
        CCHAILock lock(m_engine.get());
        ASSERT_TRUE(root.RemoveChildById(0x0200, true));
    }
    auto deleted = m_controller.WaitType(Type::Deleted, 2s);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->dev, second);
}

// Host events on two host threads while the library's timer flushes: every control ends with its last value.
TEST_F(NetworkTest, HostEventsOnTwoThreadsAgainstTheTimerFlush) {
    CTestInput& input = *m_engine->m_input;
    CTestDevice& root = *m_engine->m_root;
    constexpr int kRounds = 300;
    // Each thread writes one control, so the last value of each is certain: 300. The captures by
    // reference hold because both threads are joined before the test returns.
    auto host = [&](uint16_t control) {
        for (int round = 1; round <= kRounds; ++round) {
            // The value is set before the notice, so a flush that the notice brings about finds
            // this round's value or a later one.
            input.SetModifier(control, 0, static_cast<uint16_t>(round));
            root.NotifyParameterChanged(0x100000u | control);
            if (round % 50 == 0) {
                std::this_thread::sleep_for(5ms);
            }
        }
    };
    std::thread a(host, 0xFFFD);
    std::thread b(host, 0xFFFC);
    a.join();
    b.join();
    std::map<int, int> last;
    for (const CMessage& m : Refreshes(300ms)) {
        // Later refreshes overwrite earlier ones, so it does not matter how many rounds were
        // merged into one.
        last[m.control] = m.value;
    }
    // A control that was never refreshed is created here by operator[] with 0, and so fails.
    EXPECT_EQ(last[0xFFFD], kRounds);
    EXPECT_EQ(last[0xFFFC], kRounds);
}

// The library giving no input: the input stays unbound, the device answers for its other inputs, and the
// tree goes down cleanly.
TEST(NetworkFault, AnInputTheLibraryRefusesStaysUnbound) {
    std::vector<std::string> log;
    {
        CScriptedModel model;
        CSimHost host(model);
        ASSERT_EQ(host.Start(&UserExitInit), 1);
        // One refusal is armed. It falls on the root's input, while the child's is created as
        // usual, as the two checks on IsBound show.
        CPNS::Testing::InjectFault(CPNS::Testing::Fault::CreateInput, 1);
        auto engine = std::make_unique<CNetEngine>(&log);
        ASSERT_TRUE(engine->Initialize("Faulty"));
        CPNS::Testing::ClearFaults();
        EXPECT_FALSE(engine->m_input->IsBound());
        EXPECT_TRUE(engine->m_child->InputAt(0)->IsBound());

        CController controller;
        const int dev = engine->m_root->GetDevice()->GetDeviceID().GetNetworkID();
        int tag = controller.NewTag();
        controller.ListInputs(tag, dev);
        std::vector<CMessage> inputs;
        ASSERT_TRUE(controller.Collect(tag, inputs, 2s));
        // The closing message carries the number of inputs listed, 0 here, as the root's one input
        // is unbound.
        EXPECT_EQ(inputs.back().count, 0);
        tag = controller.NewTag();
        controller.RequestInfo(tag, dev, 1, 16, 1, 0);
        auto reply = controller.WaitTag(tag, 2s);
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->type, Type::InfoReply);
        // A host notice for the modifier of the unbound input must pass without harm.
        engine->m_root->NotifyParameterChanged(0x10FFFD);
        // Takes the engine down before the controller, the host and the model leave the scope. The
        // log lies outside the block and can still be counted.
        engine.reset();
    }
    EXPECT_EQ(log.size(), 4u);  // two devices and two inputs went
}

}  // namespace
