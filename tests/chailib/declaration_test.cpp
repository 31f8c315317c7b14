// Instances, devices and what controllers see of them: declarations, deletions, notifications, fault
// injection.
#include <gtest/gtest.h>

#include "recorder.h"

namespace chaitest {
namespace {

// Test bodies create their trees as locals, so each instance is released before TearDown runs and
// before the controller is destroyed.
class Declaration : public ::testing::Test {
  protected:
    void SetUp() override { controller.Subscribe(controller.NewTag()); }
    // Faults are armed through free functions and not through the fixture, so they are cleared
    // here even when an ASSERT ends a test early. Otherwise the next test's creations could fail.
    void TearDown() override { CPNS::Testing::ClearFaults(); }

    // A fresh tag for each call keeps the replies to one listing apart from other traffic. The
    // result ends with a DevicesEnd entry, so its size is one more than the number of visible
    // devices: 1 for none, 3 for the root and its child.
    std::vector<CMessage> Devices() {
        const int tag = controller.NewTag();
        controller.ListDevices(tag);
        return Exchange(controller, tag);
    }

    CController controller;
};

TEST_F(Declaration, StartDeclaresTheTreeParentsFirst) {
    // Built but not started, so that the refused redeclaration, the empty listing and the settings
    // made before Start can be tested.
    CStartedTree tree(false);
    EXPECT_FALSE(tree.chai->RedeclareDevices()) << "nothing to redeclare before Start";
    auto before = Devices();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].type, Type::DevicesEnd);
    EXPECT_EQ(before[0].count, 0);

    tree.root.device->SetName("Host");
    tree.root.device->SetExtendedDeviceCapabilities(0x38);
    ASSERT_TRUE(tree.chai->Start());
    EXPECT_FALSE(tree.chai->Start());
    auto declared = controller.WaitType(Type::Declared, 2s);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->generation, 1);
    EXPECT_EQ(declared->count, 2);

    // The parent precedes its sub-device: root at index 0, child at 1, then the end marker, which
    // repeats the generation.
    auto devices = Devices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].dev, tree.Dev(tree.root));
    EXPECT_EQ(devices[0].parent, 0);
    EXPECT_EQ(devices[0].sub, 0);
    EXPECT_EQ(devices[0].name, "Host");
    EXPECT_EQ(devices[0].caps, 1);
    EXPECT_EQ(devices[0].extcaps, 0x38);
    EXPECT_EQ(devices[1].dev, tree.Dev(tree.child));
    EXPECT_EQ(devices[1].parent, tree.Dev(tree.root));
    EXPECT_EQ(devices[1].sub, 0x0100);
    EXPECT_EQ(devices[2].type, Type::DevicesEnd);
    EXPECT_EQ(devices[2].generation, 1);

    // The controller's Declared message does not show that the handlers have been called, so the
    // queue is drained before the whole log is compared.
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    const std::vector<std::string> order = {"notification", "declaration", "notification"};
    EXPECT_EQ(tree.engine.log.Names(), order);
    auto events = tree.engine.log.Events();
    // Both outer entries are named "notification"; only their codes tell connected from stable.
    EXPECT_EQ(events[0].a, CPNS::Enums::NC_Connected);
    EXPECT_EQ(events[1].a, CPNS::Enums::DC_Declared);
    EXPECT_EQ(events[2].a, CPNS::Enums::NC_NetworkStable);
    EXPECT_EQ(tree.root.log.Count("device notification"), 1);
    EXPECT_EQ(tree.root.log.Events()[0].a, CPNS::Enums::DN_Activated);
}

TEST_F(Declaration, NewDevicesStayHiddenUntilRedeclared) {
    CStartedTree tree;
    CDeviceRecorder late;
    // Bind registers the handler before the device is declared, so its activation is sure to land
    // in its log.
    late.Bind(tree.child.device->CreateSubDevice(0x0101, 1));
    EXPECT_EQ(Devices().size(), 3u);
    // The new device already has a network ID, yet a request to it is answered with an error under
    // the request's tag until the redeclaration.
    controller.RequestProperty(1000, late.device->GetDeviceID().GetNetworkID(), 256);
    auto error = controller.WaitTag(1000, 2s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, Type::Error);
    EXPECT_EQ(error->code, CPNS::Remote::E_UnknownDevice);

    // The first generation's Declared message is still queued from the tree's start. WaitType
    // could return it instead of the second one if it stayed.
    controller.TakeAll();
    ASSERT_TRUE(tree.chai->RedeclareDevices());
    auto declared = controller.WaitType(Type::Declared, 2s);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->generation, 2);
    EXPECT_EQ(declared->count, 3);
    auto devices = Devices();
    ASSERT_EQ(devices.size(), 4u);
    // Index 2 is the late device, listed after root and child; its parent is the child, which
    // makes three levels.
    EXPECT_EQ(devices[2].parent, tree.Dev(tree.child));
    ASSERT_TRUE(late.log.WaitCount("device notification", 1));
    ASSERT_TRUE(tree.engine.log.WaitCount("declaration", 2));
    EXPECT_EQ(tree.root.log.Count("device notification"), 1) << "activated once, at its first declaration";
}

TEST_F(Declaration, SubDeviceNumbersAreCheckedAndUnique) {
    CStartedTree tree;
    // Number 0 is refused for a sub-device; it is what the root itself shows in the listing.
    EXPECT_EQ(tree.root.device->CreateSubDevice(0, 1), nullptr);
    // CStartedTree has already given 0x0100 to the child, so this is a duplicate.
    EXPECT_EQ(tree.root.device->CreateSubDevice(0x0100, 1), nullptr);
    auto* other = tree.child.device->CreateSubDevice(0x0201, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->GetDeviceID().GetSubDeviceNumber(), 0x0201);
    EXPECT_EQ(other->GetParentDevice(), tree.child.device);
    EXPECT_EQ(other->GetCHAI(), tree.chai);
}

TEST_F(Declaration, DeletingADeviceTakesItsSubDevicesOffTheNetwork) {
    CStartedTree tree;
    // The IDs are read first because Dev goes through the device pointer, which must not be used
    // after the deletion.
    const int root = tree.Dev(tree.root), child = tree.Dev(tree.child);
    controller.TakeAll();
    ASSERT_TRUE(tree.chai->DeleteLocalDevice(tree.root.device));
    EXPECT_FALSE(tree.chai->DeleteLocalDevice(tree.root.device));
    auto first = controller.WaitType(Type::Deleted, 2s);
    auto second = controller.WaitType(Type::Deleted, 2s);
    ASSERT_TRUE(first && second);
    // Sub-devices leave before their parent, the reverse of the order of declaration.
    EXPECT_EQ(first->dev, child);
    EXPECT_EQ(second->dev, root);
    EXPECT_EQ(Devices().size(), 1u);
    ASSERT_TRUE(tree.engine.log.WaitCount("deletion", 2));
    EXPECT_EQ(tree.root.log.Count("property"), 0);
}

TEST_F(Declaration, ReleaseEndsTheThreadsAndANewInstanceStartsThemAgain) {
    EXPECT_EQ(CPNS::Testing::LiveInstances(), 0);
    EXPECT_FALSE(CPNS::Testing::ThreadsRunning());
    // Several rounds show that the threads can end and start again repeatedly in one process.
    for (int round = 0; round < 3; ++round) {
        {
            // The tree's destructor calls Release at the end of the inner block, so the checks
            // after the block see the state with no instance left.
            CStartedTree tree;
            EXPECT_TRUE(CPNS::Testing::ThreadsRunning());
            EXPECT_EQ(CPNS::Testing::LiveInstances(), 1);
            EXPECT_EQ(Devices().size(), 3u);
            // Empties the queue so that what is counted after the block comes from the release
            // alone.
            controller.TakeAll();
        }
        EXPECT_FALSE(CPNS::Testing::ThreadsRunning());
        // There is no wait here: the test requires both messages to be queued by the time Release
        // has returned.
        EXPECT_EQ(controller.TakeAll().size(), 2u) << "both devices left the network";
        EXPECT_EQ(Devices().size(), 1u);
    }
}

TEST_F(Declaration, DisconnectHidesAndReconnectRedeclares) {
    CStartedTree tree;
    // Only the engine's log is cleared. The root's log keeps its activation, which is why the
    // disconnect is its second notification, at index 1, and the reconnect its third.
    tree.engine.log.Clear();
    ASSERT_TRUE(CPNS::Testing::Disconnect(tree.chai));
    EXPECT_FALSE(tree.chai->RedeclareDevices());
    EXPECT_EQ(Devices().size(), 1u);
    ASSERT_TRUE(tree.root.log.WaitCount("device notification", 2));
    EXPECT_EQ(tree.root.log.Events()[1].a, CPNS::Enums::DN_Deactivated);
    ASSERT_TRUE(CPNS::Testing::Reconnect(tree.chai));
    EXPECT_EQ(Devices().size(), 3u);
    ASSERT_TRUE(tree.root.log.WaitCount("device notification", 3));
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    auto events = tree.engine.log.Events();
    // Four entries in all: a disconnect hides the devices but reports no deletion to the engine's
    // handler.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].a, CPNS::Enums::NC_Disconnected);
    EXPECT_EQ(events[1].a, CPNS::Enums::NC_Connected);
    EXPECT_EQ(events[2].what, "declaration");
    EXPECT_EQ(events[3].a, CPNS::Enums::NC_NetworkStable);
}

TEST_F(Declaration, InjectedFaultsFailTheChosenCreations) {
    using CPNS::Testing::Fault;
    // Without further arguments a fault hits one creation: the next call returns null and the one
    // after it succeeds, even with a null name.
    CPNS::Testing::InjectFault(Fault::CreateCHAI);
    EXPECT_EQ(CPNS::Factory::CreateCHAI("x"), nullptr);
    CPNS::ICHAI* chai = CPNS::Factory::CreateCHAI(nullptr);
    ASSERT_NE(chai, nullptr);
    CEngineRecorder handler;

    // The first number is how many creations fail, the last how many pass before that. Of the
    // three calls below, the first and third succeed.
    CPNS::Testing::InjectFault(Fault::CreateLocalDevice, 1, 1);  // the second fails
    auto* device = chai->CreateLocalDevice(1);
    EXPECT_NE(device, nullptr);
    EXPECT_EQ(chai->CreateLocalDevice(1), nullptr);
    EXPECT_NE(chai->CreateLocalDevice(1), nullptr);

    // Two failures in a row. The third call can still use number 5, so a failed creation does not
    // reserve its sub-device number.
    CPNS::Testing::InjectFault(Fault::CreateSubDevice, 2);
    EXPECT_EQ(device->CreateSubDevice(5, 1), nullptr);
    EXPECT_EQ(device->CreateSubDevice(5, 1), nullptr);
    EXPECT_NE(device->CreateSubDevice(5, 1), nullptr);

    CPNS::Testing::InjectFault(Fault::CreateInput);
    EXPECT_EQ(device->CreateInput(0x40004, "In"), nullptr);
    auto* input = device->CreateInput(0x40004, "In");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->GetInputNumber(), 1) << "a failed creation uses no number";

    CPNS::Testing::InjectFault(Fault::CreateTimer);
    EXPECT_EQ(chai->CreateTimer(&handler), nullptr);
    EXPECT_NE(chai->CreateTimer(&handler), nullptr);
    // The injected fault was used up two calls earlier; this null comes from the missing handler.
    EXPECT_EQ(chai->CreateTimer(nullptr), nullptr);
    // No CStartedTree owns this instance, so the test releases it itself, while the handler still
    // exists.
    chai->Release();
}

TEST_F(Declaration, InputsAreNumberedPerDeviceAndListedInOrder) {
    CStartedTree tree;
    auto* second = tree.root.device->CreateInput(0x40004, static_cast<const char*>(nullptr));
    // The input is created and changed after the devices were declared, and the listing below
    // still shows it with this option.
    second->SetInputOption(0xFFFE);
    EXPECT_EQ(tree.root.input->GetInputNumber(), 1);
    EXPECT_EQ(second->GetInputNumber(), 2);
    EXPECT_EQ(tree.child.input->GetInputNumber(), 1);
    EXPECT_TRUE(second->GetName().IsNull());
    EXPECT_EQ(second->GetDevice(), tree.root.device);

    const int tag = controller.NewTag();
    controller.ListInputs(tag, tree.Dev(tree.root));
    auto inputs = Exchange(controller, tag);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].name, "Root");
    EXPECT_EQ(inputs[0].caps, 0x40004);
    EXPECT_EQ(inputs[1].input, 2);
    // The name is null on the device's side, but a controller receives an empty string.
    EXPECT_EQ(inputs[1].name, "");
    EXPECT_EQ(inputs[1].option, 0xFFFE);
    EXPECT_EQ(inputs[2].type, Type::InputsEnd);
    EXPECT_EQ(inputs[2].count, 2);

    // No device has this ID. The error comes back under the tag of the request, so WaitTag finds
    // it.
    controller.ListInputs(77, 999999);
    auto error = controller.WaitTag(77, 2s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CPNS::Remote::E_UnknownDevice);
}

}  // namespace
}  // namespace chaitest
