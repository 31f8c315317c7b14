// The transport's threads with the network library behind it, over real UDP on loopback: where a request
// runs, the order kept when it has to queue, peers let go under load, and many controllers, host changes and
// devices coming and going at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chai/controller.h"
#include "chai/testing.h"
#include "osc/controller_backend.h"
#include "osc/server.h"
#include "osc_client.h"
#include "osc_peer.h"
#include "recorder.h"

namespace {

using chaitest::CStartedTree;
using CPNS::Osc::CNetAddress;
using CPNS::Osc::COscConfig;
using CPNS::Osc::COscServer;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;
using osc_test::CClient;
using osc_test::CSeen;
using namespace std::chrono_literals;
using osc_test::Ints;
using osc_test::Loopback;

std::unique_ptr<COscServer> Open(CPNS::Osc::IOscBackend& backend, CPNS::Osc::COscLimits limits = {}) {
    COscConfig config;
    config.bind = Loopback();
    config.limits = limits;
    std::string error;
    auto server = COscServer::Open(backend, config, error);
    EXPECT_NE(server, nullptr) << error;
    return server;
}

// The modifier values the device saw, in order, and the threads they came on.
std::vector<int> ModifierValues(chaitest::CDeviceRecorder& device,
                                std::vector<std::thread::id>* threads = nullptr) {
    std::vector<int> values;
    for (const auto& e : device.log.Events()) {
        if (e.what == "modifier") {
            values.push_back(e.c);
            if (threads != nullptr) {
                threads->push_back(e.thread);
            }
        }
    }
    return values;
}

TEST(OscThreads, ARequestRunsWhereItWasReceivedUnlessTheLockIsTakenThenQueuesInOrder) {
    CStartedTree tree;
    CPNS::Osc::CControllerBackend backend;
    auto server = Open(backend);
    ASSERT_NE(server, nullptr);
    const CNetAddress to = server->Address();
    const int dev = tree.Dev(tree.root), in = tree.In(tree.root);
    CClient client;

    // The network thread, as an in-process controller's change finds it.
    CPNS::Remote::CController local;
    local.SendModifier(dev, in, 5, 0, 1, false);
    ASSERT_TRUE(tree.root.log.WaitCount("modifier", 1));

    client.Send(Ints("/chai/modifier", {dev, in, 5, 0, 2, 0}), to);
    ASSERT_TRUE(tree.root.log.WaitCount("modifier", 2));

    // With the lock taken (as the host does while it sends notices) requests wait in order behind it.
    tree.chai->Lock();
    for (int value = 3; value <= 5; ++value) {
        client.Send(Ints("/chai/modifier", {dev, in, 5, 0, value, 0}), to);
    }
    client.Send(Ints("/chai/value", {9, dev, in, 16, 0xFFFD, 0}), to);
    client.Send(Ints("/chai/value", {10, 999, in, 16, 0xFFFD, 0}), to);  // refused, but after 9's answer
    client.Send(Ints("/chai/subscribe", {11}), to);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tree.root.log.Count("modifier"), 2);  // the receiving thread did not wait for the lock
    EXPECT_EQ(tree.root.log.Count("value"), 0);
    tree.chai->Unlock();
    std::vector<std::string> answers;
    for (int k = 0; k < 3; ++k) {
        CSeen seen = client.Receive();
        answers.push_back(seen.address + " " + seen.Arg(0));
    }
    EXPECT_EQ(answers,
              (std::vector<std::string>{"/chai/unanswered 9", "/chai/error 10", "/chai/subscribed 11"}));
    // Once the network thread has nothing left (its last job, and the notice the subscription posted, which
    // takes the lock), a change runs on the receiving thread again.
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    client.Send(Ints("/chai/modifier", {dev, in, 5, 0, 6, 0}), to);
    ASSERT_TRUE(tree.root.log.WaitCount("modifier", 6));

    std::vector<std::thread::id> threads;
    EXPECT_EQ(ModifierValues(tree.root, &threads), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    const std::thread::id network = threads[0];
    EXPECT_NE(threads[1], network);  // handled on the receiving thread
    EXPECT_EQ(threads[2], network);  // queued while the lock was taken
    EXPECT_EQ(threads[4], network);
    EXPECT_EQ(threads[5], threads[1]);  // once the queue drained, on the receiving thread again
}

TEST(OscThreads, PeersLetGoTogetherDoNotHoldUpAnActiveController) {
    CStartedTree tree;
    CPNS::Osc::CControllerBackend backend;
    CPNS::Osc::COscLimits limits;
    limits.peerIdle = std::chrono::seconds(1);
    auto server = Open(backend, limits);
    ASSERT_NE(server, nullptr);
    const CNetAddress to = server->Address();
    const int dev = tree.Dev(tree.root), in = tree.In(tree.root);

    std::vector<std::unique_ptr<CClient>> idle;
    for (int k = 0; k < 31; ++k) {
        idle.push_back(std::make_unique<CClient>());
        idle.back()->Send(Ints("/chai/subscribe", {1}), to);
        idle.back()->Send(Ints("/chai/unsubscribe", {2}), to);
        EXPECT_EQ(idle.back()->Receive().address, "/chai/subscribed");
    }
    EXPECT_EQ(server->Core().Peers(), 31u);

    // One controller goes on asking while the 31 fall silent and are let go in one housekeeping pass.
    // (What it costs that controller's round trips is measured in bench/osc.)
    CClient active;
    int replies = 0, errors = 0;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    for (int tag = 1; std::chrono::steady_clock::now() < end && tag < 200000; ++tag) {
        active.Send(Ints("/chai/value", {tag, dev, in, 16, 0xFFFD, 0}), to);
        CSeen reply = active.Receive();
        ++replies;
        errors += reply.address == "/chai/unanswered" && reply.Arg(0) == std::to_string(tag) ? 0 : 1;
    }
    EXPECT_EQ(server->Core().Peers(), 1u);
    EXPECT_EQ(errors, 0);
    EXPECT_GT(replies, 100);
}

// Several remote controllers asking, changing and subscribed; the host changing values under its lock; and
// plug-in devices created, declared and deleted, all at once. Every tagged request gets its answer and every
// change arrives; the thread and address checkers watch the rest.
TEST(OscThreads, ControllersHostChangesAndDevicesComingAndGoing) {
    CStartedTree tree;
    CPNS::Osc::CControllerBackend backend;
    auto server = Open(backend);
    ASSERT_NE(server, nullptr);
    const CNetAddress to = server->Address();
    const int dev = tree.Dev(tree.root), in = tree.In(tree.root);
    tree.chai->Lock();
    tree.root.onRequest = [&](const char* what, unsigned short request) {
        return std::string(what) == "value" &&
               tree.root.device->AnswerModifierValue(request, CPNS::Value(100, 0), "v", CPT::UTF8String());
    };
    tree.chai->Unlock();

    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (int k = 0; !stop.load() && k < 100000; ++k) {
            tree.chai->Lock();
            tree.root.input->RefreshModifierValue(0xFFFD, 0, CPNS::Value(k & 0xFFFF, 0), "x", "", 0);
            tree.chai->Unlock();
            std::this_thread::sleep_for(200us);
        }
    });
    std::thread plugIns([&] {
        for (int k = 0; !stop.load() && k < 10000; ++k) {
            tree.chai->Lock();
            CPNS::ILocalDevice* made =
                tree.root.device->CreateSubDevice(static_cast<unsigned short>(0x200 + k % 8), 1);
            made->CreateInput(1, "Parameters");
            tree.chai->RedeclareDevices();
            tree.chai->Unlock();
            std::this_thread::sleep_for(1ms);
            tree.chai->Lock();
            tree.chai->DeleteLocalDevice(made);
            tree.chai->Unlock();
        }
    });

    constexpr int kControllers = 4;
    constexpr int kRequests = 1000;
    std::atomic<int> answered{0}, lost{0};
    std::vector<std::thread> controllers;
    for (int c = 0; c < kControllers; ++c) {
        controllers.emplace_back([&, c] {
            CClient client;
            if (c % 2 == 0) {
                client.Send(Ints("/chai/subscribe", {1}), to);
            }
            for (int tag = 2; tag < kRequests + 2; ++tag) {
                client.Send(Ints("/chai/modifier", {dev, in, 5, 0, tag, 0}), to);
                client.Send(Ints("/chai/value", {tag, dev, in, 16, 0xFFFD, 0}), to);
                // Pushes come in between, as many as they may: read until the reply or a silence.
                CSeen reply;
                do {
                    reply = client.Receive();
                } while (reply.address != "(nothing)" &&
                         !(reply.address == "/chai/value/reply" && reply.Arg(0) == std::to_string(tag)));
                (reply.address == "(nothing)" ? lost : answered)++;
            }
            client.Send(COscWriter("/chai/bye").Finish(), to);
        });
    }
    for (auto& t : controllers) {
        t.join();
    }
    stop = true;
    host.join();
    plugIns.join();
    EXPECT_EQ(answered.load(), kControllers * kRequests);
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(tree.root.log.Count("modifier"), kControllers * kRequests);
}

}  // namespace
