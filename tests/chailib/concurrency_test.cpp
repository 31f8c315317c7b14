// Several controllers and the program's own threads at once: every request gets exactly one ending reply, and
// nothing is delivered to a device after it was deleted (TSan and ASan watch the rest).
#include <gtest/gtest.h>

#include "recorder.h"

namespace chaitest {
namespace {

// A device that checks it is alive whenever the library calls it.
class CGuardedDevice : public CDeviceRecorder {
  public:
    ~CGuardedDevice() { alive = false; }
    bool OnBaseLocalDevice_RequestProperty(CPNS::IBaseLocalDevice* source, unsigned short request,
                                           unsigned short) override {
        EXPECT_TRUE(alive);
        return source->AnswerProperty(request, "p");
    }
    void OnInput_Message(CPNS::IInput*, const CPNS::IInput_Message&) override {
        EXPECT_TRUE(alive);
        ++messages;
    }
    std::atomic<bool> alive{true};
    std::atomic<int> messages{0};
};

TEST(Concurrency, ControllersAndTreeChangesAtOnce) {
    CStartedTree tree;
    std::atomic<bool> stop{false};
    std::atomic<int> churnDev{0};

    // The program: creates and deletes a sub-device, redeclaring, refreshing values and restarting a timer.
    std::thread program([&] {
        auto* timer = tree.chai->CreateTimer(&tree.engine);
        for (int round = 0; round < 60; ++round) {
            auto device = std::make_unique<CGuardedDevice>();
            tree.chai->Lock();
            device->Bind(tree.root.device->CreateSubDevice(0x0200, 1));
            tree.chai->RedeclareDevices();
            tree.chai->Unlock();
            churnDev = device->device->GetDeviceID().GetNetworkID();
            for (int i = 0; i < 20; ++i) {
                tree.root.input->RefreshModifierValue(1, 0, CPNS::Value(static_cast<unsigned short>(i), 0),
                                                      "v", "", 0);
                timer->Start(1, true);
            }
            std::this_thread::sleep_for(1ms);
            tree.chai->Lock();
            device->device->UnregisterNotificationHandler(device.get());
            device->input->UnregisterNotificationHandler(device.get());
            tree.chai->DeleteLocalDevice(device->device);
            tree.chai->Unlock();
        }
        tree.chai->DeleteTimer(timer);
        stop = true;
    });

    std::vector<std::thread> controllers;
    std::atomic<int> sent{0}, ended{0};
    for (int c = 0; c < 4; ++c) {
        controllers.emplace_back([&] {
            CController controller;
            controller.Subscribe(controller.NewTag());
            int tag = 1000;
            while (!stop) {
                const int dev = churnDev;
                controller.RequestProperty(++tag, dev, 1);
                controller.SendModifier(dev, 1, 1, 0, 7, false);
                controller.RequestProperty(++tag, tree.Dev(tree.root), 256);
                sent += 2;
                std::vector<CMessage> out;
                if (controller.Collect(tag - 1, out, 2s)) {
                    ++ended;
                }
                out.clear();
                if (controller.Collect(tag, out, 2s)) {
                    ++ended;
                }
                controller.TakeAll();  // pushes and the modifiers' errors
            }
        });
    }
    program.join();
    for (auto& thread : controllers) {
        thread.join();
    }
    EXPECT_GT(sent, 0);
    EXPECT_EQ(ended, sent) << "every request ended with one reply, error or unanswered";
}

}  // namespace
}  // namespace chaitest
