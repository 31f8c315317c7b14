// The engine: notifications to operations, global learning, and the re-entrant lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "chai/chai_engine.h"
#include "chai/chai_lock.h"
#include "fake_chai.h"
#include "host/chai_user_exit.h"
#include "traced_test.h"

namespace {

using Strings = std::vector<std::string>;

// Calls the engine's handlers straight from the test, mostly against a recording library, so order
// and counts are exact and timers expire on demand. CProbeEngine notes which operations the engine
// calls, and Bind puts fake::Chai where Initialize would put the real library. EngineTest takes
// that pointer out again at the end of a test. The trace lines kept by the base fixture are
// compared next to the recorded events, and the last test does the same with the user exit's own
// overrides.
class CProbeEngine : public CCHAIEngine {
  public:
    bool CreateCopperLanObjects() override {
        ++m_creations;
        return m_createResult;
    }
    void OnConnected() override { m_events.push_back("connected"); }
    void OnDisconnected() override { m_events.push_back("disconnected"); }
    void OnNetworkStable() override { m_events.push_back("stable"); }
    void OnNetworkChanged() override { m_events.push_back("changed"); }
    void OnGroupChanged() override { m_events.push_back("group"); }
    void OnGlobalLearningChanged(bool state) override { m_learning.push_back(state); }

    // Binds the engine to a recording library as Initialize would, learning timer included.
    void Bind(fake::Chai& chai, bool withTimer = true) {
        m_chai = &chai;
        // The engine is the timer's handler, as fake::Timer::Fire needs. A null timer stands for a
        // library that could not make one.
        m_learnTimer = withTimer ? chai.CreateTimer(this) : nullptr;
    }
    // The cast holds because Bind takes timers from fake::Chai alone. The result is null before
    // Bind or without a timer.
    fake::Timer* LearnTimer() { return static_cast<fake::Timer*>(m_learnTimer.load()); }

    // False unless a test sets it, so Initialize reports failure even where the library makes an
    // instance.
    bool m_createResult = false;
    int m_creations = 0;
    Strings m_events;
    std::vector<bool> m_learning;
};

class EngineTest : public TracedTest {
  protected:
    void TearDown() override { m_engine.m_chai = nullptr; }  // the recording library is not released twice

    // Declared before m_engine, so it outlives the engine that points to it.
    fake::Chai m_chai;
    CProbeEngine m_engine;
};

TEST_F(EngineTest, InitializeTracesANullNameAsNull) {
    // Whether or not the library makes an instance, objects that are not built leave the engine unstarted.
    EXPECT_FALSE(m_engine.Initialize(nullptr));
    Strings lines = LinesWith("CCHAIEngine::Initialize");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CCHAIEngine::Initialize((NULL)) start\n");
    EXPECT_EQ(lines[1], "CCHAIEngine::Initialize((NULL))=0\n");
    // Releases the instance the library may have made although Initialize failed.
    m_engine.DeInit();
}

TEST_F(EngineTest, NotificationCodesReachTheirOperations) {
    struct Case {
        int code;
        const char* event;  // null: nothing but the trace lines
    };
    const Case cases[] = {{0, "connected"}, {1, "disconnected"}, {4, "stable"}, {5, "changed"}, {8, "group"},
                          {2, nullptr},     {3, nullptr},        {6, nullptr},  {7, nullptr},   {9, nullptr}};
    for (const Case& c : cases) {
        // Empties both records for each code, so the comparisons below are exact: one event or
        // none, and two lines.
        m_engine.m_events.clear();
        ClearLines();
        m_engine.OnCHAI_Notification(&m_chai, c.code);
        EXPECT_EQ(m_engine.m_events, c.event != nullptr ? Strings{c.event} : Strings{}) << c.code;
        const std::string head = "CCHAIEngine::OnCHAI_Notification(" + std::to_string(c.code) + ")";
        EXPECT_EQ(Lines(), (Strings{head + " start\n", head + " end\n"})) << c.code;
    }
}

TEST_F(EngineTest, DeviceDeclarationOnlyTraces) {
    // The declaration must call none of the operations the probe records.
    m_engine.OnCHAI_DeviceDeclaration(&m_chai, 1);
    EXPECT_EQ(Lines(), (Strings{"CCHAIEngine::OnCHAI_DeviceDeclaration(1) start\n",
                                "CCHAIEngine::OnCHAI_DeviceDeclaration(1) end\n"}));
    EXPECT_TRUE(m_engine.m_events.empty());
}

TEST_F(EngineTest, LearningSignalOnRenewedOffAndTimedOut) {
    m_engine.Bind(m_chai);
    fake::Timer* timer = m_engine.LearnTimer();

    // A nonzero value switches learning on and starts a single 2000 ms lease.
    m_engine.OnCHAI_Signal(&m_chai, 0x3030, 1);
    EXPECT_TRUE(m_engine.IsGlobalLearning());
    EXPECT_TRUE(timer->IsRunning());
    EXPECT_EQ(timer->m_lastMs, 2000u);
    EXPECT_TRUE(timer->m_singleShot);

    // A renewal restarts the lease and reports true again.
    m_engine.OnCHAI_Signal(&m_chai, 0x3030, 7);
    // The renewal calls Start again on the running timer. It does not call Stop first, which is
    // why m_stops is only 1 after the off signal.
    EXPECT_EQ(timer->m_starts, 2);

    // Off within the lease: the timer is stopped, so no second false follows.
    m_engine.OnCHAI_Signal(&m_chai, 0x3030, 0);
    EXPECT_FALSE(m_engine.IsGlobalLearning());
    EXPECT_FALSE(timer->IsRunning());
    EXPECT_EQ(timer->m_stops, 1);
    // The renewal is reported although the state did not change, hence two times true before the
    // false.
    EXPECT_EQ(m_engine.m_learning, (std::vector<bool>{true, true, false}));

    // On again with no renewal: the lease ends it.
    m_engine.OnCHAI_Signal(&m_chai, 0x3030, 1);
    ClearLines();
    // Expires the timer on this thread, so the effects are complete when the call returns.
    timer->Fire();
    EXPECT_FALSE(m_engine.IsGlobalLearning());
    EXPECT_EQ(m_engine.m_learning, (std::vector<bool>{true, true, false, true, false}));
    EXPECT_EQ(Lines(), (Strings{"CCHAIEngine::OnCHAI_Timer() start\n", "CCHAIEngine::OnCHAI_Timer() end\n"}));
}

TEST_F(EngineTest, OtherSignalsAndOtherTimersAreOnlyTraced) {
    m_engine.Bind(m_chai);
    m_engine.OnCHAI_Signal(&m_chai, 0x3030, 1);
    m_engine.m_learning.clear();
    ClearLines();

    // The value 0 would end learning if the signal number were not checked first.
    m_engine.OnCHAI_Signal(&m_chai, 0x3031, 0);
    EXPECT_EQ(Lines(),
              (Strings{"CCHAIEngine::OnCHAI_Signal() start\n", "CCHAIEngine::OnCHAI_Signal() end\n"}));
    // Has the same library and the same handler as the learning timer, so only the timer's own
    // address tells them apart. Its expiry must not end learning.
    fake::Timer other(&m_chai, &m_engine);
    m_engine.OnCHAI_Timer(&m_chai, &other);
    EXPECT_TRUE(m_engine.IsGlobalLearning());
    EXPECT_TRUE(m_engine.m_learning.empty());
}

TEST_F(EngineTest, LearningWithoutATimerStillSwitches) {
    m_engine.Bind(m_chai, /*withTimer=*/false);
    // With a null timer no lease can run out, and learning lasts until the off signal.
    m_engine.OnCHAI_Signal(&m_chai, 0x3030, 1);
    EXPECT_TRUE(m_engine.IsGlobalLearning());
    m_engine.OnCHAI_Signal(&m_chai, 0x3030, 0);
    EXPECT_FALSE(m_engine.IsGlobalLearning());
    EXPECT_EQ(m_engine.m_learning, (std::vector<bool>{true, false}));
}

TEST_F(EngineTest, NestedLocksReachTheLibraryOnce) {
    m_engine.Bind(m_chai);
    {
        CCHAILock outer(&m_engine);
        CCHAILock middle(&m_engine);
        CCHAILock inner(&m_engine);
        // Three locks are held but the library has been locked once; deeper levels stay inside the
        // engine.
        EXPECT_EQ(m_chai.m_locks, 1);
    }
    // Checked after the block, when all three guards are gone: the library was released by the
    // outermost alone.
    EXPECT_EQ(m_chai.m_locks, 1);
    EXPECT_EQ(m_chai.m_unlocks, 1);
    EXPECT_EQ(Lines(),
              (Strings{"CCHAIEngine::Lock(): Locking CHAI\n", "CCHAIEngine::UnLock(): CHAI unlocked\n"}));
    for (const CTraceLine& line : m_host.Transcript().TraceLines()) {
        // Lock lines carry a mask of their own, not the one of the engine's other lines.
        EXPECT_EQ(line.mask, 0x80000002u);
    }
    CCHAILock none(nullptr);  // a null engine is allowed and does nothing
}

TEST_F(EngineTest, LockFromAnotherThreadWaitsForTheOutermostUnlock) {
    m_engine.Bind(m_chai);
    std::atomic<bool> entered{false};
    // Lives outside the block, because its thread can finish only once outer has been released.
    std::thread other;
    {
        CCHAILock outer(&m_engine);
        {
            CCHAILock inner(&m_engine);
            other = std::thread([&] {
                CCHAILock lock(&m_engine);
                entered = true;
            });
            // Gives the thread time to run into the lock; without the pause the check could pass
            // before it had even started.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_FALSE(entered);
        }
        // The inner release only counts down.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(entered);
    }
    other.join();
    EXPECT_TRUE(entered);
    // One library lock for this thread's outermost guard and one for the other thread's; inner
    // adds none.
    EXPECT_EQ(m_chai.m_locks, 2);
    EXPECT_EQ(m_chai.m_unlocks, 2);
    EXPECT_EQ(LinesWith("Locking CHAI").size(), 2u);
}

TEST_F(EngineTest, DeInitUnregistersAndReleasesOnce) {
    // Without a library DeInit still succeeds and writes its two lines.
    EXPECT_TRUE(m_engine.DeInit());
    EXPECT_EQ(Lines(), (Strings{"CCHAIEngine::DeInit() start\n", "CCHAIEngine::DeInit() end\n"}));
    EXPECT_TRUE(m_chai.m_recorder.Calls().empty());

    m_engine.Bind(m_chai);
    // Drops the CreateTimer call that Bind caused, so that ops holds just what DeInit does.
    m_chai.m_recorder.Clear();
    EXPECT_TRUE(m_engine.DeInit());
    EXPECT_EQ(m_engine.m_chai, nullptr);
    Strings ops;
    for (const fake::Call& call : m_chai.m_recorder.Calls()) {
        ops.push_back(call.op);
    }
    // The order counts: handlers come off first, so that no callback can arrive from an instance
    // being released.
    EXPECT_EQ(ops, (Strings{"UnregisterSignalHandler", "UnregisterNotificationHandler", "Release"}));
    // m_chai is null by now, so a repeated DeInit makes no second Release.
    EXPECT_TRUE(m_engine.DeInit());
    EXPECT_EQ(m_chai.m_recorder.Count("Release"), 1u);
}

// The user exit object is the engine the module runs: its notifications only trace.
TEST_F(TracedTest, UserExitTracesTheNetworkNotifications) {
    // Goes to CUserExit first and down from there, so that the compiler can adjust the address if
    // the two classes do not start at the same place.
    auto& userExit = *static_cast<CCHAIUserExit*>(static_cast<CUserExit*>(m_host.Block().userExit));
    CCHAIEngine& engine = userExit;
    engine.OnConnected();
    engine.OnDisconnected();
    engine.OnNetworkStable();
    engine.OnNetworkChanged();
    engine.OnGroupChanged();
    engine.OnGlobalLearningChanged(true);
    engine.OnGlobalLearningChanged(false);
    // Without a library instance the engine device has no device of its own and builds nothing.
    EXPECT_TRUE(engine.CreateCopperLanObjects());
    char device[64];
    // Addresses differ from run to run, so the expected text is printed here with %p. The second
    // pointer is the device, null because there is no library to make one.
    std::snprintf(device, sizeof device, "CEngineDevice::Initialize(%p, %p)", static_cast<void*>(&engine),
                  static_cast<void*>(nullptr));
    EXPECT_EQ(Lines(),
              (Strings{"CCHAIUserExit::OnConnected()\n", "CCHAIUserExit::OnDisconnected()\n",
                       "CCHAIUserExit::OnNetworkStable()\n", "CCHAIUserExit::OnNetworkChanged()\n",
                       "CCHAIUserExit::OnGroupChanged()\n", "CCHAIUserExit::OnGlobalLearningChanged(1)\n",
                       "CCHAIUserExit::OnGlobalLearningChanged(0)\n",
                       "CCHAIUserExit::CreateCopperLanObjects() start\n", std::string(device) + " start\n",
                       std::string(device) + " end\n", "CCHAIUserExit::CreateCopperLanObjects() end\n"}));
}

}  // namespace
