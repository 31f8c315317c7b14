// What the module relies on: callbacks under the instance's lock, nothing called after deletion, release or
// unregistration, and deletions that wait for a callback in flight.
#include <gtest/gtest.h>

#include <stdexcept>

#include "recorder.h"

namespace chaitest {
namespace {

TEST(Guarantees, EveryCallbackHoldsTheInstanceLock) {
    CStartedTree tree;
    CController controller;
    std::atomic<bool> otherGotLock{false};
    std::atomic<bool> heldDuringCallback{true};
    std::thread other;
    // Runs on the library's delivering thread. While it is still inside, a second thread tries the
    // lock; if the lock is held as promised, that thread cannot get it before this function
    // returns.
    tree.root.onRequest = [&](const char*, unsigned short request) {
        tree.chai->Lock();  // recursive: the delivering thread already holds it
        tree.chai->Unlock();
        other = std::thread([&] {
            tree.chai->Lock();
            otherGotLock = true;
            tree.chai->Unlock();
        });
        // Gives the other thread ample time to take the lock if it were free, so a flag that is
        // still false means the lock is held.
        std::this_thread::sleep_for(100ms);
        heldDuringCallback = !otherGotLock;
        return tree.root.device->AnswerProperty(request, "done");
    };
    controller.RequestProperty(1, tree.Dev(tree.root), 1);
    ASSERT_TRUE(controller.WaitTag(1, 2s));
    // The reply is sent from inside the callback, after the thread was assigned, so it can be
    // joined here. It finishes once the callback has let go of the lock.
    other.join();
    EXPECT_TRUE(heldDuringCallback);
    // Proves that the other thread did run and was only kept waiting; otherwise the check above
    // could pass for the wrong reason.
    EXPECT_TRUE(otherGotLock);
}

TEST(Guarantees, HoldingTheLockKeepsCallbacksAway) {
    CStartedTree tree;
    CController controller;
    tree.chai->Lock();
    controller.SendEvent(tree.Dev(tree.root), tree.In(tree.root), 1);
    // Long enough for the event to arrive if the lock did not hold it back.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tree.root.log.Count("event"), 0);
    tree.chai->Unlock();
    EXPECT_TRUE(tree.root.log.WaitCount("event", 1));
}

TEST(Guarantees, NothingQueuedReachesADeviceDeletedMeanwhile) {
    CStartedTree tree;
    CController controller;
    // Read before the deletion, after which the device and input pointers must not be used.
    const int dev = tree.Dev(tree.child), in = tree.In(tree.child);
    tree.chai->Lock();  // the requests queue up behind it
    for (int tag = 1; tag <= 5; ++tag) {
        controller.RequestProperty(tag, dev, 256);
    }
    controller.SendModifier(dev, in, 1, 0, 5, false);
    // The deleting thread holds the lock itself, so no callback can slip in between the queued
    // requests and the deletion.
    ASSERT_TRUE(tree.chai->DeleteLocalDevice(tree.child.device));
    tree.chai->Unlock();
    // Each queued request still gets an answer, an error under its own tag, so a controller is not
    // left waiting.
    for (int tag = 1; tag <= 5; ++tag) {
        auto reply = controller.WaitTag(tag, 2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, CPNS::Remote::E_UnknownDevice);
    }
    ASSERT_TRUE(controller.WaitTag(0, 2s));  // the modifier's error
    EXPECT_EQ(tree.child.log.Count("property"), 0);
    EXPECT_EQ(tree.child.log.Count("modifier"), 0);
}

TEST(Guarantees, UnregisteringWaitsForTheCallbackInFlight) {
    CStartedTree tree;
    CController controller;
    std::atomic<bool> inside{false}, finished{false};
    // The first flag tells the test that the callback has begun, the second is set just before it
    // ends. Testing the second right after the call shows whether that call waited.
    tree.root.onMessage = [&](const CPNS::IInput_Message&) {
        inside = true;
        std::this_thread::sleep_for(150ms);
        finished = true;
    };
    controller.SendEvent(tree.Dev(tree.root), tree.In(tree.root), 1);
    while (!inside) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(tree.root.input->UnregisterNotificationHandler(&tree.root));
    EXPECT_TRUE(finished) << "unregistration returned while the callback still ran";
    // The handler is gone already, so a second removal reports false.
    EXPECT_FALSE(tree.root.input->UnregisterNotificationHandler(&tree.root));
    controller.SendEvent(tree.Dev(tree.root), tree.In(tree.root), 2);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    // The recorder logs an event before it calls onMessage, so the first event counts and the
    // second, sent after the removal, must not appear.
    EXPECT_EQ(tree.root.log.Count("event"), 1);
}

TEST(Guarantees, ReleaseWaitsForTheCallbackInFlightAndEndsAllCallbacks) {
    auto tree = std::make_unique<CStartedTree>();
    std::atomic<bool> inside{false}, finished{false};
    std::atomic<int> expiries{0};
    // Only the first expiry sleeps. The timer repeats every millisecond, so further expiries are
    // due while Release waits.
    tree->engine.onTimer = [&](CPNS::ICHAI_Timer*) {
        if (++expiries == 1) {
            inside = true;
            std::this_thread::sleep_for(150ms);
            finished = true;
        }
    };
    auto* timer = tree->chai->CreateTimer(&tree->engine);
    timer->Start(1, false);
    while (!inside) {
        std::this_thread::yield();
    }
    tree->chai->Release();
    // Keeps the tree's destructor from releasing the instance a second time.
    tree->chai = nullptr;
    EXPECT_TRUE(finished);
    // Taken right after Release returned; a higher count after the pause would mean a callback
    // came after the release.
    const int after = expiries;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(expiries, after);
    EXPECT_FALSE(CPNS::Testing::ThreadsRunning());
}

TEST(Guarantees, ReleaseFromInsideACallbackStopsTheThreadsAndAllowsANewInstance) {
    CEngineRecorder engine;
    CPNS::ICHAI* chai = CPNS::Factory::CreateCHAI("self");
    std::atomic<bool> released{false};
    engine.onTimer = [&](CPNS::ICHAI_Timer*) {
        // This runs on a thread the library must end, and a thread cannot wait for its own end.
        // The threads may therefore stop only after this call, so the test polls for it below.
        chai->Release();
        released = true;
    };
    chai->CreateTimer(&engine)->Start(5, true);
    while (!released) {
        std::this_thread::sleep_for(1ms);
    }
    // Polls for at most 200 times 5 ms, about one second, and leaves the verdict to the check
    // after the loop.
    for (int i = 0; i < 200 && CPNS::Testing::ThreadsRunning(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(CPNS::Testing::ThreadsRunning());
    CStartedTree again;
    CController controller;
    controller.RequestProperty(1, again.Dev(again.root), 256);
    auto reply = controller.WaitTag(1, 2s);
    ASSERT_TRUE(reply);
    // The recorder's standard answer to property 256, which shows that delivery works again in the
    // new instance.
    EXPECT_EQ(reply->text, "serial");
}

TEST(Guarantees, ReleaseWhileHoldingTheLockLeavesNothingLocked) {
    CPNS::ICHAI* first = CPNS::Factory::CreateCHAI(nullptr);
    CStartedTree other;  // keeps the threads alive
    // Locked twice and never unlocked by the test: Release has to cope with a lock depth above
    // one.
    first->Lock();
    first->Lock();
    first->Release();
    CController controller;
    controller.RequestProperty(1, other.Dev(other.root), 256);
    // An answer from the other instance shows that its callbacks still get through after that
    // release.
    EXPECT_TRUE(controller.WaitTag(1, 2s));
}

TEST(Guarantees, AThrowingHandlerBecomesAWarning) {
    CStartedTree tree;
    CController controller;
    tree.root.onMessage = [](const CPNS::IInput_Message& message) {
        if (message.AsEventMessage()->GetEventCode() == 1) {
            throw std::runtime_error("boom");
        }
    };
    controller.SendEvent(tree.Dev(tree.root), tree.In(tree.root), 1);
    // The second event must still arrive although the handler threw on the first. Both are
    // counted, since the recorder logs before it calls onMessage.
    controller.SendEvent(tree.Dev(tree.root), tree.In(tree.root), 2);
    ASSERT_TRUE(tree.root.log.WaitCount("event", 2));
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    bool warned = false;
    for (const auto& event : tree.engine.log.Events()) {
        // The recorder puts the warning's detail into the entry's name, so the exception's text is
        // searched for there and the code is read from the first number.
        if (event.what.find("threw: boom") != std::string::npos) {
            warned = event.a == CPNS::Enums::WC_CallbackException;
        }
    }
    EXPECT_TRUE(warned);
}

TEST(Guarantees, TestHooksRaiseWhatTheNetworkNeverSends) {
    CStartedTree tree;
    // Both logs are emptied of the start-up entries, so the counts below cover the raised codes
    // alone.
    tree.engine.log.Clear();
    tree.root.log.Clear();
    for (int code : {2, 3, 6, 7, 9}) {
        CPNS::Testing::RaiseNotification(tree.chai, code);
    }
    CPNS::Testing::RaiseError(tree.chai, 42);
    CPNS::Testing::RaiseDeviceNotification(tree.root.device, 8);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(tree.engine.log.Count("notification"), 5);
    EXPECT_EQ(tree.engine.log.Count("error"), 1);
    ASSERT_EQ(tree.root.log.Count("device notification"), 1);
    EXPECT_EQ(tree.root.log.Events()[0].a, 8);
    tree.root.device->UnregisterNotificationHandler(&tree.root);
    // Raised codes obey the registration as well: with the handler removed, the count stays at 1.
    CPNS::Testing::RaiseDeviceNotification(tree.root.device, 2);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(tree.root.log.Count("device notification"), 1);
}

}  // namespace
}  // namespace chaitest
