// The engine binding, driven through the network library and watched through the trace lines the test host
// receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chai/chai_engine.h"
#include "chai/chai_lock.h"
#include "chai/controller.h"
#include "chai/testing.h"
#include "host/chai_user_exit.h"
#include "scripted_model.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

// An engine of the tests' own: records what the engine tells its derived class.
class CTestEngine : public CCHAIEngine {
  public:
    // Detaching belongs in this destructor, while the overrides, the mutex and the vectors still
    // exist. Left to the base class, a call from a library thread could arrive after they are
    // gone.
    ~CTestEngine() override { DetachHandlers(); }
    // The result steers Initialize: with false it fails and the library stays unstarted. The
    // counter shows whether Initialize got this far.
    bool CreateCopperLanObjects() override {
        ++created;
        return createResult;
    }
    void OnConnected() override { Record("connected"); }
    void OnDisconnected() override { Record("disconnected"); }
    void OnNetworkStable() override { Record("stable"); }
    void OnNetworkChanged() override { Record("changed"); }
    void OnGroupChanged() override { Record("group"); }
    // Both vectors grow under one lock, so the nth stamp belongs to the nth learning entry.
    // Calling Record from inside the guard would deadlock, since the mutex is not recursive.
    void OnGlobalLearningChanged(bool learning) override {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(learning ? "learning on" : "learning off");
        learningAt.push_back(std::chrono::steady_clock::now());
    }
    void Record(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(what);
    }
    // Returns a copy, so a test can compare it while library threads go on recording.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }

    bool createResult = true;
    std::atomic<int> created{0};
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::chrono::steady_clock::time_point>
        learningAt;  // written on the library's threads, in turn
};

class Engine : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(m_host.Start(&UserExitInit), 1);  // trace lines reach the host from now on
        // Tests compare whole lists of lines, so whatever the start itself traced must not count.
        m_host.Transcript().Clear();
    }
    // An injected fault is not tied to the fixture, so it is cleared here even when the test
    // failed early; otherwise it could reach the next test.
    void TearDown() override { CPNS::Testing::ClearFaults(); }

    // The default mask picks the engine's ordinary lines. Lock and unlock lines carry 0x80000002
    // and have to be asked for.
    std::vector<std::string> Lines(uint32_t mask = 0x80002000u) {
        std::vector<std::string> lines;
        for (const auto& line : m_host.Transcript().TraceLines()) {
            if (line.mask == mask) {
                lines.push_back(line.text);
            }
        }
        return lines;
    }
    std::vector<std::string> EngineLines(const std::string& prefix) {
        std::vector<std::string> lines;
        for (const auto& line : Lines()) {
            if (line.rfind("UE: " + prefix, 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // Notifications arrive on library threads, so tests poll for them. The count is a minimum over
    // everything recorded since construction, including the calls from the start-up; false means
    // the time ran out.
    bool WaitCalls(CTestEngine& engine, std::size_t count, std::chrono::milliseconds timeout = 4s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (engine.Calls().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Must stay ahead of m_host, which is built with a reference to it and is destroyed first.
    CScriptedModel m_model;
    CSimHost m_host{m_model};
};

TEST_F(Engine, InitializeWithANullNameTracesNullAndStarts) {
    CTestEngine engine;
    ASSERT_TRUE(engine.Initialize(nullptr));
    EXPECT_NE(engine.m_chai, nullptr);
    EXPECT_EQ(engine.created, 1);
    auto lines = EngineLines("CCHAIEngine::Initialize");
    EXPECT_EQ(lines, (std::vector<std::string>{"UE: CCHAIEngine::Initialize((NULL)) start\n",
                                               "UE: CCHAIEngine::Initialize((NULL))=1\n"}));
    ASSERT_TRUE(WaitCalls(engine, 2));
    EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"connected", "stable"}));
    CPNS::Remote::CController controller;
    controller.ListDevices(1);
    auto end = controller.WaitType(CPNS::Remote::CMessage::Type::DevicesEnd, 2s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->generation, 1) << "the library was started";
}

TEST_F(Engine, NoInstanceMeansNoFurtherLibraryCalls) {
    // Makes creating the library instance fail, so Initialize gives up before
    // CreateCopperLanObjects: m_chai stays null and created stays 0.
    CPNS::Testing::InjectFault(CPNS::Testing::Fault::CreateCHAI);
    CTestEngine engine;
    EXPECT_FALSE(engine.Initialize("Name"));
    EXPECT_EQ(engine.m_chai, nullptr);
    EXPECT_EQ(engine.created, 0);
    EXPECT_EQ(EngineLines("CCHAIEngine::Initialize").back(), "UE: CCHAIEngine::Initialize(Name)=0\n");
    engine.Lock();  // still a lock without a library
    engine.UnLock();
}

TEST_F(Engine, ObjectsNotBuiltLeaveTheLibraryUnstarted) {
    CTestEngine engine;
    engine.createResult = false;
    EXPECT_FALSE(engine.Initialize("Name"));
    // A failed Initialize keeps the instance when it was the objects that failed. DeInit below is
    // what releases it and resets the pointer.
    ASSERT_NE(engine.m_chai, nullptr);
    EXPECT_FALSE(engine.m_chai->RedeclareDevices()) << "not started";
    CPNS::Remote::CController controller;
    controller.SendSignal(0x3030, 1);  // a library that never started hears no signal
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_FALSE(engine.IsGlobalLearning());
    EXPECT_TRUE(engine.DeInit());
    EXPECT_EQ(engine.m_chai, nullptr);
    EXPECT_EQ(CPNS::Testing::LiveInstances(), 0);
}

TEST_F(Engine, DeInitWithoutInitializeWritesItsTwoLines) {
    CTestEngine engine;
    EXPECT_TRUE(engine.DeInit());
    EXPECT_TRUE(engine.DeInit());
    const std::vector<std::string> pair = {"UE: CCHAIEngine::DeInit() start\n",
                                           "UE: CCHAIEngine::DeInit() end\n"};
    auto lines = Lines();
    EXPECT_EQ(lines, (std::vector<std::string>{pair[0], pair[1], pair[0], pair[1]}));
}

TEST_F(Engine, NotificationCodesCallTheirOperationAndNothingElse) {
    CTestEngine engine;
    ASSERT_TRUE(engine.Initialize("N"));
    // Waits out the two start-up notifications, which would otherwise land among the raised ones
    // and upset the counts.
    ASSERT_TRUE(WaitCalls(engine, 2));
    m_host.Transcript().Clear();
    // A null call marks a code that is traced but reaches no operation of the derived class.
    const struct {
        int code;
        const char* call;
    } cases[] = {{0, "connected"}, {1, "disconnected"}, {2, nullptr}, {3, nullptr}, {4, "stable"},
                 {5, "changed"},   {6, nullptr},        {7, nullptr}, {8, "group"}, {9, nullptr}};
    for (const auto& c : cases) {
        const std::size_t before = engine.Calls().size();
        CPNS::Testing::RaiseNotification(engine.m_chai, c.code);
        // The notification is handled on another thread; once the library is idle, its call and
        // both trace lines can be checked.
        ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
        auto calls = engine.Calls();
        if (c.call == nullptr) {
            EXPECT_EQ(calls.size(), before) << c.code;
        } else {
            ASSERT_EQ(calls.size(), before + 1) << c.code;
            EXPECT_EQ(calls.back(), c.call) << c.code;
        }
        auto lines = EngineLines("CCHAIEngine::OnCHAI_Notification");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2],
                  "UE: CCHAIEngine::OnCHAI_Notification(" + std::to_string(c.code) + ") start\n");
        EXPECT_EQ(lines.back(), "UE: CCHAIEngine::OnCHAI_Notification(" + std::to_string(c.code) + ") end\n");
    }
    // Ten codes with a start and an end line apiece; the start-up lines were cleared above.
    EXPECT_EQ(EngineLines("CCHAIEngine::OnCHAI_Notification").size(), 20u);
}

TEST_F(Engine, DeclarationsOnlyTrace) {
    CTestEngine engine;
    ASSERT_TRUE(engine.Initialize("N"));
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(EngineLines("CCHAIEngine::OnCHAI_DeviceDeclaration"),
              (std::vector<std::string>{"UE: CCHAIEngine::OnCHAI_DeviceDeclaration(0) start\n",
                                        "UE: CCHAIEngine::OnCHAI_DeviceDeclaration(0) end\n"}));
}

class Learning : public Engine {
  protected:
    void SetUp() override {
        Engine::SetUp();
        ASSERT_TRUE(engine.Initialize("N"));
        ASSERT_TRUE(WaitCalls(engine, 2));
        // Marks the end of the start-up calls. It is the third entry, so in the tests below a
        // WaitCalls count of 4 means one learning report and 5 means two.
        engine.Record("--");
    }
    std::vector<std::string> After() {
        auto calls = engine.Calls();
        // Skips "connected", "stable" and the marker.
        return std::vector<std::string>(calls.begin() + 3, calls.end());
    }

    // Being a member of the derived fixture, the engine is destroyed before the host that receives
    // its trace lines.
    CTestEngine engine;
    CPNS::Remote::CController controller;
};

TEST_F(Learning, OnThenOffWithinTheWindowGivesNoLateOff) {
    controller.SendSignal(0x3030, 1);
    ASSERT_TRUE(WaitCalls(engine, 4));
    EXPECT_TRUE(engine.IsGlobalLearning());
    controller.SendSignal(0x3030, 0);
    ASSERT_TRUE(WaitCalls(engine, 5));
    EXPECT_FALSE(engine.IsGlobalLearning());
    // Outlasts the two-second window, so a timer left running would have added a second "learning
    // off" by now.
    std::this_thread::sleep_for(2300ms);
    EXPECT_EQ(After(), (std::vector<std::string>{"learning on", "learning off"}));
    auto lines = EngineLines("CCHAIEngine::OnCHAI_Timer");
    EXPECT_TRUE(lines.empty()) << "the stopped timer never expired";
}

TEST_F(Learning, NoRenewalEndsLearningAboutTwoSecondsLater) {
    controller.SendSignal(0x3030, 1);
    ASSERT_TRUE(WaitCalls(engine, 5, 4s));
    EXPECT_EQ(After(), (std::vector<std::string>{"learning on", "learning off"}));
    EXPECT_FALSE(engine.IsGlobalLearning());
    // "learning off" can be recorded while the timer callback is still running; waiting for idle
    // lets its end line arrive too.
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    // Taken after the calls to After, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(engine.mutex);
    // The stamps are taken when the engine is called, a moment after the window's timer started: a window of
    // two seconds can measure a hair under them, never a second less.
    EXPECT_GE(engine.learningAt[1] - engine.learningAt[0], 1900ms);
    EXPECT_EQ(EngineLines("CCHAIEngine::OnCHAI_Timer"),
              (std::vector<std::string>{"UE: CCHAIEngine::OnCHAI_Timer() start\n",
                                        "UE: CCHAIEngine::OnCHAI_Timer() end\n"}));
}

TEST_F(Learning, ARenewalRestartsTheWindowAndReportsTrueAgain) {
    controller.SendSignal(0x3030, 1);
    ASSERT_TRUE(WaitCalls(engine, 4));
    std::this_thread::sleep_for(1000ms);
    // A value of 7 counts as on, just like 1. Sent about one second into the window, it moves the
    // end to about three seconds after the first signal.
    controller.SendSignal(0x3030, 7);
    ASSERT_TRUE(WaitCalls(engine, 6, 5s));
    EXPECT_EQ(After(), (std::vector<std::string>{"learning on", "learning on", "learning off"}));
    std::lock_guard<std::mutex> guard(engine.mutex);
    // The renewal restarted the window (as in the test above, the stamps lag the timer's start a little).
    EXPECT_GE(engine.learningAt[2] - engine.learningAt[1], 1900ms);
    // The 1000 ms sleep plus the 1900 ms allowed for a full window.
    EXPECT_GE(engine.learningAt[2] - engine.learningAt[0], 2900ms);
}

TEST_F(Learning, OtherSignalsOnlyTrace) {
    m_host.Transcript().Clear();
    controller.SendSignal(0x3031, 1);
    controller.SendSignal(1, 0);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(After().size(), 0u);
    // Two signals, each traced with a start and an end line.
    EXPECT_EQ(EngineLines("CCHAIEngine::OnCHAI_Signal").size(), 4u);
}

TEST_F(Engine, NestedLocksReachTheLibraryOnce) {
    CTestEngine engine;
    ASSERT_TRUE(engine.Initialize("N"));
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    m_host.Transcript().Clear();
    std::atomic<bool> otherLocked{false};
    // Declared outside the lock scopes because the thread stays blocked until the outer lock is
    // gone; joining it inside them would deadlock.
    std::thread other;
    {
        CCHAILock outer(&engine);
        {
            CCHAILock middle(&engine);
            CCHAILock inner(&engine);
            other = std::thread([&] {
                engine.m_chai->Lock();  // the library's own lock is what the engine holds
                otherLocked = true;
                engine.m_chai->Unlock();
            });
        }
        // Gives the thread time to take the library's lock if the two inner releases had wrongly
        // let it go.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(otherLocked) << "inner UnLocks released the library";
    }
    other.join();
    EXPECT_TRUE(otherLocked);
    // Three nested locks leave a single pair of lines, as the inner ones reach neither the library
    // nor the trace.
    EXPECT_EQ(Lines(0x80000002u), (std::vector<std::string>{"UE: CCHAIEngine::Lock(): Locking CHAI\n",
                                                            "UE: CCHAIEngine::UnLock(): CHAI unlocked\n"}));
    CCHAILock none(nullptr);  // holds nothing
}

TEST_F(Engine, ASecondThreadWaitsForTheOutermostUnLock) {
    CTestEngine engine;
    ASSERT_TRUE(engine.Initialize("N"));
    std::atomic<int> inside{0}, most{0};
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            CCHAILock outer(&engine);
            CCHAILock nested(&engine);
            const int now = ++inside;
            // The separate load and store rely on the lock under test to keep the threads apart.
            // If both got in together, now could reach 2 and most would show it.
            most = std::max(most.load(), now);
            --inside;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(most, 1);
    // Two threads, 200 rounds, and one lock line plus one unlock line per round; the nested lock
    // adds none.
    EXPECT_EQ(Lines(0x80000002u).size(), 800u) << "one pair per outermost lock";
}

TEST_F(Engine, AStrayUnLockFreesNothing) {
    CTestEngine engine;
    ASSERT_TRUE(engine.Initialize("N"));
    engine.Lock();
    // This thread does not hold the lock, so its UnLock must leave the owner's hold untouched.
    // Joining at once ensures the stray call is over before the check.
    std::thread([&] { engine.UnLock(); }).join();
    std::atomic<bool> got{false};
    std::thread other([&] {
        engine.m_chai->Lock();
        got = true;
        engine.m_chai->Unlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got);
    // The owner's own UnLock is what lets the waiting thread through; without it the join below
    // would hang.
    engine.UnLock();
    other.join();
    EXPECT_TRUE(got);
}

// Through the user exit as the host runs it: the network's notifications reach its trace.
TEST_F(Engine, TheUserExitTracesTheNetworkNotifications) {
    ASSERT_EQ(m_host.Dispatch(OpInitUserExit), 1);
    CPNS::Remote::CController controller;
    controller.Subscribe(1);
    controller.SendSignal(0x3030, 1);
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    const std::vector<std::string> wanted = {
        "UE: CCHAIUserExit::OnConnected()\n", "UE: CCHAIUserExit::OnNetworkStable()\n",
        "UE: CCHAIUserExit::OnNetworkChanged()\n", "UE: CCHAIUserExit::OnGlobalLearningChanged(1)\n"};
    std::vector<std::string> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        // The transcript keeps growing, so the list is rebuilt on each pass instead of added to.
        // Order and repeats are kept: a notification traced twice makes the final comparison fail.
        seen.clear();
        for (const auto& line : Lines()) {
            if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) {
                seen.push_back(line);
            }
        }
        if (seen.size() == wanted.size()) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(seen, wanted);
    EXPECT_EQ(m_host.Dispatch(OpUnloadUserExit), 1);
    EXPECT_EQ(CPNS::Testing::LiveInstances(), 0) << "unload released the library";
}

}  // namespace
