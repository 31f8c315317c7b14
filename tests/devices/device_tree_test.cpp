// The tree of devices: adding, finding and removing children, host events, and destruction.
#include <gtest/gtest.h>

#include "chai/chai_lock.h"
#include "device_fixture.h"

namespace {

// Checks how a tree of devices adds, finds and removes children, passes host events on and takes
// itself down. The effects are read from three records: the calls the recording library received,
// the trace lines, and the log into which devices and inputs write their destruction. Tests clear
// a record after building what they need, so that only the step under test shows. Numbers carry
// the tree's shape: TrackNumber puts track + 1 into the high byte and leaves the low byte for
// plug-ins. Track 0 is 0x0100 and track 254 is 0xFF00, while track 255 wraps to 0, the root's
// number.
uint16_t TrackNumber(int track) {
    return static_cast<uint16_t>((track + 1) << 8);
}

TEST_F(DeviceTest, AddChildCreatesTheSubDeviceAndAdoptsTheChild) {
    CTestDevice& root = Root();
    m_chai.m_recorder.Clear();
    CTestDevice* track = Child("track");
    ASSERT_TRUE(root.AddChild(track, 0x0100, 1));
    auto created = m_chai.m_recorder.CallsOf("CreateSubDevice");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].n, (Numbers{0x0100, 1}));
    EXPECT_EQ(track->GetParent(), &root);
    EXPECT_EQ(track->Number(), 0x0100);
    // The root declares 0x38, a sub-device the same set without 0x10.
    EXPECT_EQ(track->ExtendedCapabilitiesSet(), 0x28);
    EXPECT_EQ(Fake(*track)->m_parent, Fake(root));
    // Setting up the root takes no lock, so the one counted is AddChild's own.
    EXPECT_EQ(m_chai.m_locks, 1);  // under the engine lock
    EXPECT_EQ(LinesWith("Locking CHAI").size(), 1u);
}

TEST_F(DeviceTest, AddChildRefusesWithoutALibraryCall) {
    CTestDevice& root = Root();
    ASSERT_TRUE(root.AddChild(Child("track"), 0x0100, 1));
    ASSERT_TRUE(root.ChildAt(0)->AddChild(Child("plug-in"), 0x0101, 1));
    m_chai.m_recorder.Clear();
    struct Case {
        bool nullChild;
        uint16_t number;
    };
    // In turn: no child, with a number that is free; the root's number; a direct child's; a
    // grandchild's. A number must therefore be unused in the whole tree, not just among the direct
    // children.
    for (Case c : {Case{true, 0x0200}, {false, 0}, {false, 0x0100}, {false, 0x0101}}) {
        // A refused child stays with the caller, so the unique_ptr may destroy it.
        std::unique_ptr<CTestDevice> child(c.nullChild ? nullptr : Child("refused"));
        EXPECT_FALSE(root.AddChild(child.get(), c.number, 1)) << c.number;
        if (child) {
            EXPECT_EQ(child->GetDevice(), nullptr);  // not initialised
            EXPECT_EQ(child->GetParent(), nullptr);
        }
    }
    EXPECT_TRUE(m_chai.m_recorder.Calls().empty());
    EXPECT_EQ(root.ChildCount(), 1);

    // The library refusing the sub-device: false, and the child stays the caller's, uninitialised.
    m_chai.m_failCreateSubDevice = true;
    std::unique_ptr<CTestDevice> child(Child("refused"));
    // 0x0200 is free, so here only the library's refusal can make the call fail.
    EXPECT_FALSE(root.AddChild(child.get(), 0x0200, 1));
    EXPECT_EQ(child->GetDevice(), nullptr);
    EXPECT_EQ(root.ChildCount(), 1);
}

TEST_F(DeviceTest, ThreeHundredTracksGiveDevicesToTheFirst255) {
    CTestDevice& root = Root();
    int added = 0;
    for (int track = 0; track < 300; ++track) {
        std::unique_ptr<CTestDevice> child(Child("track"));
        // Track 255 asks for number 0, the root's. From track 256 on the numbers repeat, 0x0100 up
        // to 0x2C00 for track 299, and tracks 0 to 43 hold those already.
        if (root.AddChild(child.get(), TrackNumber(track), 1)) {
            EXPECT_LT(track, 255);
            // The parent owns the child now; without the release it would be destroyed twice.
            child.release();
            ++added;
        } else {
            EXPECT_GE(track, 255) << track;
        }
    }
    EXPECT_EQ(added, 255);
    EXPECT_EQ(root.ChildAt(0)->GetDevice()->GetDeviceID().GetSubDeviceNumber(), 0x0100);
    EXPECT_EQ(root.ChildAt(254)->GetDevice()->GetDeviceID().GetSubDeviceNumber(), 0xFF00);
    // 255 children take 26 steps of ten, and the 45 refused ones add none.
    EXPECT_EQ(root.ChildCapacity(), 260);
}

TEST_F(DeviceTest, ArraysGrowByTenKeepingTheirOrder) {
    CTestDevice& root = Root([](CTestDevice& d) {
        for (int i = 0; i < 11; ++i) {
            d.NewInput("in" + std::to_string(i));
            // Read while the root is still initialising: the eleventh input is the one that moves
            // the capacity from 10 to 20.
            EXPECT_EQ(d.InputCapacity(), i < 10 ? 10 : 20);
        }
    });
    std::vector<CDynLocalDevice*> children;
    for (int i = 0; i < 11; ++i) {
        CTestDevice* child = Child("t" + std::to_string(i));
        ASSERT_TRUE(root.AddChild(child, TrackNumber(i), 1));
        children.push_back(child);
        EXPECT_EQ(root.ChildCapacity(), i < 10 ? 10 : 20);
    }
    for (uint16_t i = 0; i < 11; ++i) {
        EXPECT_EQ(root.ChildAt(i), children[i]);
        EXPECT_EQ(root.InputAt(i)->GetInput()->GetName(), ("in" + std::to_string(i)).c_str());
    }
}

// root (0) -> tracks 0x100 [plug-ins 0x101, 0x102], 0x200 [plug-in 0x201]
class TreeTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Each build function runs inside the AddChild that initialises its device, so a track
        // gets its input and plug-ins before the call for that track returns.
        Root([this](CTestDevice& root) {
            root.NewInput("root input");
            for (int t : {0, 1}) {
                root.AddChild(
                    Child("track" + std::to_string(t),
                          [this, t](CTestDevice& track) {
                              track.NewInput("track input " + std::to_string(t));
                              for (int p = 0; p < (t == 0 ? 2 : 1); ++p) {
                                  // Track 1 with its first plug-in gives 0x0200 | 1 = 0x0201. The
                                  // label uses the decimal form, so the log calls this one
                                  // "plugin513".
                                  const auto number = static_cast<uint16_t>(TrackNumber(t) | (p + 1));
                                  track.AddChild(Child("plugin" + std::to_string(number)), number, 1);
                              }
                          }),
                    TrackNumber(t), 1);
            }
        });
        // Building the tree filled all three records; they are emptied so that a test sees only
        // what it causes itself.
        m_log.clear();
        m_chai.m_recorder.Clear();
        ClearLines();
    }
    CDynLocalDevice* Find(uint16_t number) { return m_root->FindDevice(number); }
};

TEST_F(TreeTest, FindDeviceSearchesTheWholeTree) {
    EXPECT_EQ(Find(0), m_root.get());
    EXPECT_EQ(Find(0x0100), m_root->ChildAt(0));
    EXPECT_EQ(Find(0x0102), m_root->ChildAt(0)->ChildAt(1));
    EXPECT_EQ(Find(0x0201), m_root->ChildAt(1)->ChildAt(0));
    EXPECT_EQ(Find(0x0202), nullptr);
    EXPECT_EQ(m_root->ChildAt(1)->FindDevice(0x0101), nullptr);  // only below the device asked
}

TEST_F(TreeTest, RemoveChildDestroysItAndKeepsTheOrder) {
    CDynLocalDevice* track0 = m_root->ChildAt(0);
    CDynLocalDevice* second = track0->ChildAt(1);
    // Refused without destroying anything: the log below holds just the plug-in that is removed
    // next.
    EXPECT_FALSE(track0->RemoveChild(m_root->ChildAt(1), true));  // not a direct child
    EXPECT_TRUE(track0->RemoveChild(track0->ChildAt(0), false));
    EXPECT_EQ(track0->ChildCount(), 1);
    EXPECT_EQ(track0->ChildAt(0), second);
    EXPECT_EQ(m_log, (Strings{"~plugin257"}));
    EXPECT_EQ(Ops(), (Strings{"DeleteLocalDevice"}));

    m_chai.m_recorder.Clear();
    EXPECT_TRUE(track0->RemoveChild(second, true));
    // The second argument decides whether the library is told to declare its devices again, and
    // that comes after the deletion.
    EXPECT_EQ(Ops(), (Strings{"DeleteLocalDevice", "RedeclareDevices"}));
}

TEST_F(TreeTest, RemoveChildByIdFindsTheDeviceAnywhereBelow) {
    CCHAILock lock(&m_engine);                            // callers hold the engine lock
    EXPECT_FALSE(m_root->RemoveChildById(0, true));       // the root itself
    EXPECT_FALSE(m_root->RemoveChildById(0x0300, true));  // nowhere
    // The device sits two levels below the root, and it is its own parent, track 1, that loses it.
    EXPECT_TRUE(m_root->RemoveChildById(0x0201, false));
    EXPECT_EQ(m_root->ChildAt(1)->ChildCount(), 0);
    EXPECT_TRUE(m_root->RemoveChildById(0x0100, true));
    EXPECT_EQ(m_root->ChildCount(), 1);
    // The first entry is from the earlier removal. Removing a track then takes its whole branch
    // along: the track, its plug-ins in order, and its inputs last.
    EXPECT_EQ(m_log, (Strings{"~plugin513", "~track0", "~plugin257", "~plugin258", "track input 0"}));
    EXPECT_EQ(Find(0x0101), nullptr);
}

TEST_F(TreeTest, HostEventsStopAtTheFirstInputThatTakesThem) {
    auto* device = static_cast<CTestDevice*>(m_root->ChildAt(0));
    CTestInput* declared = device->NewInput("second");
    declared->Declare(ControlKind::Selector, 0xFFF0, "Bank");
    CTestInput* third = device->NewInput("third");
    auto* first = static_cast<CTestInput*>(device->InputAt(0));

    // The event packs the control's kind above its number: 0x20 for a selector, then 0xFFF0,
    // together 2162672 in decimal. The first input is asked and declines, the second declares that
    // selector and takes it, and the third is not asked.
    EXPECT_TRUE(device->NotifyParameterChanged(0x20FFF0));
    EXPECT_EQ(first->Hooks(), (Strings{"changed 2162672"}));
    EXPECT_EQ(declared->Hooks().front(), "changed 2162672");
    EXPECT_TRUE(third->Hooks().empty());

    // The same number as a modifier, kind 0x10. No input declares that, so the event passes
    // through all of them and the result is false.
    EXPECT_FALSE(device->NotifyParameterChanged(0x10FFF0));  // nobody declares it
    EXPECT_EQ(third->Hooks(), (Strings{"changed 1114096"}));
}

TEST_F(TreeTest, DestructionGoesDepthFirstUnderTheEngineLock) {
    m_root.reset();
    // A "~" entry is written before the device's children are destroyed, so parents stand ahead of
    // their children here, while the library devices below go in the opposite order.
    EXPECT_EQ(m_log, (Strings{"~root", "~track0", "~plugin257", "~plugin258", "track input 0", "~track1",
                              "~plugin513", "track input 1", "root input"}));
    // Each library device is deleted before its parent's: leaves first.
    Numbers deleted;
    for (const fake::Call& c : m_chai.m_recorder.CallsOf("DeleteLocalDevice")) {
        deleted.push_back(c.n[0]);
    }
    EXPECT_EQ(deleted, (Numbers{0x0101, 0x0102, 0x0100, 0x0201, 0x0200, 0}));
    // One outermost lock around all of it, released only after the root's library device went.
    Strings lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "CCHAIEngine::Lock(): Locking CHAI\n");
    EXPECT_EQ(lines.back(), "CCHAIEngine::UnLock(): CHAI unlocked\n");
    EXPECT_EQ(LinesWith("Locking CHAI").size(), 1u);
    EXPECT_EQ(m_chai.m_locks, m_chai.m_unlocks);
}

}  // namespace
