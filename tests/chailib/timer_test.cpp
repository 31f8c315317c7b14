// Timers: one expiry per single-shot start, restart, stop, IsRunning, repetition, order, deletion.
#include <gtest/gtest.h>

#include "recorder.h"

namespace chaitest {
namespace {

using Clock = std::chrono::steady_clock;

// The instance is never started here: timers run from creation on, without any declared device.
class Timers : public ::testing::Test {
  protected:
    void SetUp() override {
        chai = CPNS::Factory::CreateCHAI("timers");
        timer = chai->CreateTimer(&handler);
        // Runs on the timer's thread, hence the mutex. Tests that install their own function leave
        // the list empty and must count for themselves; what such a function captures by reference
        // has to outlive the last expiry.
        handler.onTimer = [this](CPNS::ICHAI_Timer*) {
            std::lock_guard<std::mutex> guard(mutex);
            fired.push_back(Clock::now());
        };
    }
    void TearDown() override { chai->Release(); }
    std::size_t Fired() {
        std::lock_guard<std::mutex> guard(mutex);
        return fired.size();
    }

    CEngineRecorder handler;
    CPNS::ICHAI* chai = nullptr;
    CPNS::ICHAI_Timer* timer = nullptr;
    std::mutex mutex;
    std::vector<Clock::time_point> fired;
};

TEST_F(Timers, SingleShotFiresOnceAndRunsUntilDelivered) {
    EXPECT_FALSE(timer->IsRunning());
    const auto start = Clock::now();
    ASSERT_TRUE(timer->Start(30, true));
    EXPECT_TRUE(timer->IsRunning());
    // The log entry is added after onTimer returns, so the time of the expiry is already stored
    // once this wait succeeds.
    ASSERT_TRUE(handler.log.WaitCount("timer", 1));
    // Twice the interval, so a wrong second expiry would show up in the count.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(Fired(), 1u);
    EXPECT_GE(fired[0] - start, 30ms);
    EXPECT_EQ(handler.log.Events()[0].a, 0) << "IsRunning reads false inside the expiry";
    EXPECT_FALSE(timer->IsRunning());
}

TEST_F(Timers, RestartPostponesTheOneExpiry) {
    const auto start = Clock::now();
    timer->Start(100, true);
    std::this_thread::sleep_for(50ms);
    // Moves the deadline from 100 ms to at least 150 ms after the beginning. The first deadline
    // must not fire, and the later pause of 120 ms would reveal an additional expiry.
    timer->Start(100, true);
    ASSERT_TRUE(handler.log.WaitCount("timer", 1));
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(Fired(), 1u);
    EXPECT_GE(fired[0] - start, 150ms);
}

TEST_F(Timers, StopPreventsTheExpiry) {
    timer->Start(20, true);
    EXPECT_TRUE(timer->Stop());
    EXPECT_FALSE(timer->IsRunning());
    // Four times the interval, well past the cancelled deadline.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(Fired(), 0u);
}

TEST_F(Timers, StopOrDeleteUnderTheLockWinsOverADueExpiry) {
    auto* second = chai->CreateTimer(&handler);
    chai->Lock();
    timer->Start(1, true);
    second->Start(1, true);
    std::this_thread::sleep_for(30ms);  // both due; the timer thread waits for the lock
    // A due timer counts as running until its expiry is delivered, which is why Stop can still
    // cancel it here.
    EXPECT_TRUE(timer->IsRunning()) << "not delivered yet";
    timer->Stop();
    EXPECT_TRUE(chai->DeleteTimer(second));
    // The timer is already gone, so a second deletion reports false.
    EXPECT_FALSE(chai->DeleteTimer(second));
    chai->Unlock();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Fired(), 0u);
    EXPECT_FALSE(second == nullptr);
}

TEST_F(Timers, RepeatingTimerFiresUntilStopped) {
    timer->Start(5, false);
    ASSERT_TRUE(handler.log.WaitCount("timer", 3));
    EXPECT_TRUE(timer->IsRunning());
    timer->Stop();
    // An expiry may have been under way when Stop was called; this lets its entry settle before
    // the count is taken.
    std::this_thread::sleep_for(20ms);
    const std::size_t stopped = Fired();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(Fired(), stopped);
}

TEST_F(Timers, ARestartFromTheExpiryArmsItAgain) {
    std::atomic<int> count{0};
    handler.onTimer = [&](CPNS::ICHAI_Timer* t) {
        // One start by the test and two from inside the callback, at counts 1 and 2, make three
        // expiries. At count 3 it is not armed again, and the pause below would reveal a fourth.
        if (++count < 3) {
            t->Start(5, true);
        }
    };
    timer->Start(5, true);
    ASSERT_TRUE(handler.log.WaitCount("timer", 3));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(count, 3);
}

TEST_F(Timers, ExpiriesComeInDeadlineOrderNamingTheirTimer) {
    std::vector<CPNS::ICHAI_Timer*> order;
    std::mutex orderMutex;
    handler.onTimer = [&](CPNS::ICHAI_Timer* t) {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(t);
    };
    CPNS::ICHAI_Timer* late = chai->CreateTimer(&handler);
    CPNS::ICHAI_Timer* middle = chai->CreateTimer(&handler);
    // Started in the order 90, 30, 60 ms, and created in yet another order than they expire, so
    // only sorting by deadline gives the expected sequence.
    late->Start(90, true);
    timer->Start(30, true);
    middle->Start(60, true);
    ASSERT_TRUE(handler.log.WaitCount("timer", 3));
    std::lock_guard<std::mutex> guard(orderMutex);
    EXPECT_EQ(order, (std::vector<CPNS::ICHAI_Timer*>{timer, middle, late}));
}

TEST_F(Timers, DeleteTimerWaitsForTheExpiryInFlight) {
    std::atomic<bool> inside{false}, finished{false};
    handler.onTimer = [&](CPNS::ICHAI_Timer*) {
        inside = true;
        std::this_thread::sleep_for(150ms);
        finished = true;
    };
    timer->Start(1, true);
    while (!inside) {
        std::this_thread::yield();
    }
    // Must return only after the callback's 150 ms are over, which the flag set at its end proves.
    EXPECT_TRUE(chai->DeleteTimer(timer));
    EXPECT_TRUE(finished);
}

TEST_F(Timers, ManyRestartsKeepOneExpiryEach) {
    std::vector<CPNS::ICHAI_Timer*> timers;
    for (int i = 0; i < 50; ++i) {
        timers.push_back(chai->CreateTimer(&handler));
    }
    // 50 timers with 100 starts each make 5000 starts, but only the last of each may fire. The
    // rounds have to follow one another within the 40 ms for that.
    for (int round = 0; round < 100; ++round) {  // leaves thousands of stale heap entries behind
        for (auto* t : timers) {
            t->Start(40, true);
        }
    }
    ASSERT_TRUE(handler.log.WaitCount("timer", 50));
    // Twice the interval, so an expiry left over from an earlier start would push the count above
    // 50.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(Fired(), 50u);
}

}  // namespace
}  // namespace chaitest
