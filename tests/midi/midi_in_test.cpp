/*
 * Runs CMidiInDevice and the driver lists against virtual drivers and compares handler calls,
 * trace lines and buffer counts with what is expected. In most tests a message delivered to a
 * driver passes through the shared work queue, and its handler runs on the work thread, where
 * RecordingIn writes it down. The test thread therefore waits for the expected number of messages
 * before it compares them, and lets the drivers fall idle before it counts buffers or queue
 * entries. Promises hold a handler in place where a test needs a full queue or a stuck close. The
 * list tests need no device, only a profile file that names the drivers to ignore.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "midi/midi_device_lists.h"
#include "midi/midi_in_device.h"
#include "midi/midi_work_queue.h"
#include "midi_fixture.h"
#include "platform/profile.h"
#include "platform/threads.h"

namespace {

// The base SetUp removes every driver first, so the two added here get ids 0 and 1. The tests rely
// on that when they open by number: 0 is "In A" and 1 is "In B".
class MidiInTest : public MidiTest {
  protected:
    void SetUp() override {
        MidiTest::SetUp();
        ASSERT_EQ(vmidi::AddInputDriver("In A"), 0);
        ASSERT_EQ(vmidi::AddInputDriver("In B"), 1);
    }
};

TEST_F(MidiInTest, OpensByNameStartsAndClosesBackToNoDevice) {
    RecordingIn device;
    // Declared after the device and so destroyed before it: even when an ASSERT leaves the test
    // early, the device is closed while its overridden handlers still exist.
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_EQ(device.Open("In B"), 1);
    EXPECT_TRUE(TraceContains("CMidiInDevice::Open(\"In B\" 1) start\n", 0x20));
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(device.IsStarted());
    EXPECT_EQ(device.GetDeviceId(), 1);
    EXPECT_STREQ(device.GetName(), "In B");
    platform::MidiInCaps caps;
    device.GetCaps(&caps);
    EXPECT_STREQ(caps.name, "In B");
    // 128 is the number of buffers a device queues when SetBuffers was not called.
    EXPECT_EQ(vmidi::QueuedBuffers("In B"), 128u);

    EXPECT_EQ(device.Close(), 1);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.GetDeviceId(), CMidiDevice::kNoDevice);
    EXPECT_STREQ(device.GetName(), "");
    // The name in use is cleared by closing, but the last one stays readable.
    EXPECT_STREQ(device.GetLastName(), "In B");
    EXPECT_EQ(vmidi::StatsOf("In B").closes, 1);
    auto events = device.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.front(), "Open");
    EXPECT_EQ(events.back(), "Close");

    // Closing a closed device is harmless: it returns 0 and leaves a trace line, with no second
    // close report.
    EXPECT_EQ(device.Close(), 0);
    EXPECT_TRUE(TraceContains("CMidiInDevice::Close: device unavailable!\n"));
}

TEST_F(MidiInTest, OpenFailuresAreTracedAndLeaveTheDeviceClosed) {
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    EXPECT_EQ(device.Open("In C"), 0);
    EXPECT_TRUE(TraceContains("CMidiInDevice::Open(\"In C\") failed!\n"));
    EXPECT_EQ(device.Open(""), 0);
    EXPECT_EQ(device.Open(static_cast<const char*>(nullptr)), 0);

    char busy[256];
    platform::MidiInGetErrorText(platform::kMmAllocated, busy, sizeof busy);
    // The last argument is the number of calls that fail. This one is used up by the next Open, so
    // it does not disturb the attempts further down.
    vmidi::FailCall("In A", vmidi::Call::Open, platform::kMmAllocated, 1);
    EXPECT_EQ(device.Open(0), 0);
    EXPECT_TRUE(TraceContains(std::string("CMidiInDevice::Open:midiInOpen(): ") + busy + "\n"));
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.GetHandle(), nullptr);

    // A fault inside the driver counts as a bad device id.
    char badId[256];
    platform::MidiInGetErrorText(platform::kMmBadDeviceId, badId, sizeof badId);
    vmidi::ThrowInOpen("In A", true);
    EXPECT_EQ(device.Open(0), 0);
    EXPECT_TRUE(TraceContains(std::string("CMidiInDevice::Open:midiInOpen(): ") + badId + "\n"));
    vmidi::ThrowInOpen("In A", false);

    // Window and event callbacks are not offered.
    EXPECT_EQ(device.Open(0, CMidiDevice::kAbsent, CMidiDevice::kAbsent, platform::kCallbackWindow), 0);
    // None of the attempts so far may count as an open of the driver.
    EXPECT_EQ(vmidi::StatsOf("In A").opens, 0);

    // The same object must still open after all these failures, which shows that none of them left
    // it half open.
    ASSERT_EQ(device.Open(0), 1);
}

TEST_F(MidiInTest, EveryStatusReachesItsHandler) {
    struct Case {
        uint32_t packed;
        const char* event;
    };
    // The low byte is the status, followed by the first and second data bytes. 0x643C92 is a note
    // on for channel 2 with note 0x3C = 60 and velocity 0x64 = 100. Two-byte values join 7 bits
    // each, low part first: 0x4000E7 bends to 0x40 * 128 = 8192, and 0x0201F2 gives position 2 *
    // 128 + 1 = 257. A note on with velocity 0 arrives as a note off.
    const Case cases[] = {
        {0x403C80, "NoteOff 0 60 64"},
        {0x203C81, "NoteOff 1 60 64"},
        {0x643C92, "NoteOn 2 60 100"},
        {0x003C90, "NoteOff 0 60 64"},
        {0x1040A3, "PolyPressure 3 64 16"},
        {0x7F07B4, "ControlChange 4 7 127"},
        {0x0005C5, "ProgramChange 5 5"},
        {0x0033D6, "ChannelPressure 6 51"},
        {0x4000E7, "PitchBend 7 8192"},
        {0x0021F1, "MtcQuarterFrame 33"},
        {0x0201F2, "SongPosition 257"},
        {0x0003F3, "SongSelect 3"},
        {0xF6, "TuneRequest"},
        {0xF8, "Clock"},
        {0xF9, "Tick"},
        {0xFA, "Start"},
        {0xFB, "Continue"},
        {0xFC, "Stop"},
        {0xFE, "ActiveSensing"},
        {0xFF, "Reset"},
        {0xF4, "Other 244"},
        {0xFD, "Other 253"},
    };
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_EQ(device.Open("In A"), 1);
    std::vector<std::string> expected;
    // Sent without waiting in between, so the comparison below also checks that the order is kept.
    for (const Case& c : cases) {
        ASSERT_TRUE(vmidi::DeliverShort("In A", c.packed));
        expected.push_back(c.event);
    }
    ASSERT_TRUE(device.WaitFor(expected.size()));
    EXPECT_EQ(device.Messages(), expected);
}

TEST_F(MidiInTest, ErrorAndMoreDataReportsAreDispatchedOnce) {
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_EQ(device.Open("In A"), 1);
    ASSERT_TRUE(vmidi::DeliverRaw("In A", platform::kMimError, 0x643C90));
    ASSERT_TRUE(vmidi::DeliverRaw("In A", platform::kMimMoreData, 0x0005C0));
    // Two reports give three entries: RecordingIn notes the error and then calls the base OnError,
    // which dispatches the message to its normal handler. The report of more data is handled like
    // ordinary data.
    ASSERT_TRUE(device.WaitFor(3));
    EXPECT_EQ(device.Messages(), (std::vector<std::string>{"Error", "NoteOn 0 60 100", "ProgramChange 0 5"}));
}

TEST_F(MidiInTest, NoteOnWithoutVelocityStaysNoteOnWhenTheDefaultSaysSo) {
    // This default is shared by all messages, not tied to a device, so it has to be put back
    // before another test runs.
    CMidiMsg::SetDefaultKeepNoteOn(true);
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_EQ(device.Open("In A"), 1);
    ASSERT_TRUE(vmidi::DeliverShort("In A", 0x003C90));
    // Kept in a variable because a failing ASSERT returns at once and would skip the line that
    // restores the default.
    bool arrived = device.WaitFor(1);
    CMidiMsg::SetDefaultKeepNoteOn(false);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(device.Messages(), std::vector<std::string>{"NoteOn 0 60 0"});
}

TEST_F(MidiInTest, LongMessagesFillTheBuffersAndTheBuffersGoBack) {
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    // With 16 bytes to a buffer, the 40 bytes below arrive in three parts of 16, 16 and 8.
    ASSERT_TRUE(device.SetBuffers(4, 16));
    ASSERT_EQ(device.Open("In A"), 1);
    std::vector<uint8_t> sysex(40);
    for (size_t i = 0; i < sysex.size(); ++i)
        sysex[i] = static_cast<uint8_t>(i);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    ASSERT_TRUE(vmidi::DeliverLong("In A", sysex));
    ASSERT_TRUE(device.WaitFor(3));
    auto messages = device.Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "SysEx " + Hex(sysex.data(), 16));
    EXPECT_EQ(messages[1], "SysEx " + Hex(sysex.data() + 16, 16));  // a data byte first counts as 0xF0
    EXPECT_EQ(messages[2], "SysEx " + Hex(sysex.data() + 32, 8));
    vmidi::WaitAllIdle();
    // Three buffers carried the message and the fourth stayed unused; all four must be waiting at
    // the driver again.
    EXPECT_EQ(vmidi::QueuedBuffers("In A"), 4u);
}

TEST_F(MidiInTest, BufferPoolSizesAreClampedAndFixedWhileOpen) {
    struct Case {
        int count, size, wantCount, wantSize;
    };
    // The count is held between 2 and 1024 and the size between 1 and 65536, so 5000 and 70000
    // come down to the upper limits and -3 goes up to 2 and 1.
    const Case cases[] = {{1, 0, 2, 1}, {5000, 70000, 1024, 65536}, {128, 128, 128, 128}, {-3, -3, 2, 1}};
    for (const Case& c : cases) {
        CMidiInDevice device;
        ASSERT_TRUE(device.SetBuffers(c.count, c.size));
        EXPECT_EQ(device.GetBufferCount(), c.wantCount);
        EXPECT_EQ(device.GetBufferSize(), c.wantSize);
    }
    // Odd sizes still give every header its alignment.
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_TRUE(device.SetBuffers(3, 1));
    ASSERT_EQ(device.Open(0), 1);
    EXPECT_EQ(vmidi::QueuedBuffers("In A"), 3u);
    // While the device is open the pool is in use by the driver, so the call is refused and the
    // count stays 3.
    EXPECT_FALSE(device.SetBuffers(8, 8));
    EXPECT_EQ(device.GetBufferCount(), 3);
    ASSERT_TRUE(vmidi::DeliverLong("In A", {0xF0, 0xF7}));
    // One-byte buffers split the two-byte message. The lone F7 is then a status of its own and
    // reaches OnOtherMessage as 247.
    ASSERT_TRUE(device.WaitFor(2));
    EXPECT_EQ(device.Messages(), (std::vector<std::string>{"SysEx F0", "Other 247"}));
}

// Holds the work thread in the first control change until released.
class BlockingIn : public RecordingIn {
  public:
    std::promise<void> entered;
    // Must be set before the first control change arrives, because waiting on an empty
    // shared_future is undefined.
    std::shared_future<void> release;

  protected:
    void OnControl(int, int, int) override {
        // The exchange lets only the first call in. A second set_value on the promise would throw,
        // and later messages have to pass without waiting.
        if (!m_blocked.exchange(true)) {
            entered.set_value();
            release.wait();
        }
    }

  private:
    std::atomic<bool> m_blocked{false};
};

TEST_F(MidiInTest, AFullQueueDropsFurtherMessagesButKeepsTheBuffersAndTheOrder) {
    std::promise<void> releaser;
    BlockingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    device.release = releaser.get_future().share();
    ASSERT_TRUE(device.SetBuffers(4, 16));
    ASSERT_EQ(device.Open("In A"), 1);
    vmidi::WaitAllIdle();
    CMidiWorkQueue& queue = CMidiWorkQueue::Instance();
    // Spreads the counter over controller number and value, 7 bits each, so that every message can
    // be told apart: 300 becomes number 44 and value 2, as 2 * 128 + 44 = 300.
    auto controlChange = [](int i) {
        return static_cast<uint32_t>(0xB0 | (i & 0x7F) << 8 | ((i >> 7) & 0x7F) << 16);
    };

    ASSERT_TRUE(vmidi::DeliverShort("In A", controlChange(0)));
    // Filling starts only once message 0 is inside its handler; from here on the work thread
    // removes nothing until it is released.
    device.entered.get_future().wait();
    // The message being handled keeps its slot, so 4094 more fit.
    for (int i = 1; i <= 4095; ++i)
        ASSERT_TRUE(vmidi::DeliverShort("In A", controlChange(i)));
    // Messages 0 to 4094 already fill the queue, so number 4095 and this long message are both
    // dropped. Delivery still returns true, since the driver did hand them over.
    ASSERT_TRUE(vmidi::DeliverLong("In A", {0xF0, 0x01, 0xF7}));
    vmidi::WaitAllIdle();
    EXPECT_EQ(queue.Size(), CMidiWorkQueue::kCapacity);
    EXPECT_EQ(device.GetPending(), 4095);
    // The dropped long message's buffer goes back from the work thread, never from the driver callback,
    // so not while the work thread is held up.
    EXPECT_EQ(vmidi::QueuedBuffers("In A"), 3u);

    releaser.set_value();
    ASSERT_TRUE(device.WaitFor(4095));
    vmidi::WaitAllIdle();
    // Once the work thread runs again, the buffer of the dropped message is returned too, so a
    // full queue costs no buffer for good.
    EXPECT_EQ(vmidi::QueuedBuffers("In A"), 4u);
    auto messages = device.Messages();
    ASSERT_EQ(messages.size(), 4095u);
    for (int i = 0; i < 4095; ++i)
        ASSERT_EQ(messages[i],
                  "ControlChange 0 " + std::to_string(i & 0x7F) + " " + std::to_string((i >> 7) & 0x7F));
    // Closing before the handlers' own members go away: the last handler may still be returning.
    EXPECT_EQ(device.Close(), 1);
    EXPECT_EQ(device.GetPending(), 0);
}

// Bursts of driver messages, some sent while the work thread still drains the last one and some only
// once it has gone back to waiting: the last message of every burst must arrive without a later one to
// wake the thread, and all in the order sent.
TEST_F(MidiInTest, BurstsArriveCompleteAndInOrderWhetherTheWorkThreadDrainsOrWaits) {
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_EQ(device.Open("In A"), 1);
    std::vector<std::string> expected;
    int sent = 0;
    for (int burst = 0; burst < 300; ++burst) {
        // Bursts grow from 1 to 7 messages and start over, while the counter runs on across them.
        // That makes 1197 messages in all, fewer than the queue holds, so none can be lost to a
        // full queue.
        for (int i = 0; i < 1 + burst % 7; ++i, ++sent) {
            ASSERT_TRUE(vmidi::DeliverShort("In A", 0xB0 | static_cast<uint32_t>(sent & 0x7F) << 8 |
                                                        static_cast<uint32_t>((sent >> 7) & 0x7F) << 16));
            expected.push_back("ControlChange 0 " + std::to_string(sent & 0x7F) + " " +
                               std::to_string((sent >> 7) & 0x7F));
        }
        // Every third burst waits until all messages were handled, the next only yields, and the
        // one after that goes straight on, so sends meet the work thread both waiting and
        // draining.
        if (burst % 3 == 0)
            ASSERT_TRUE(device.WaitFor(static_cast<size_t>(sent))) << "burst " << burst;
        else if (burst % 3 == 1)
            platform::YieldThread();
    }
    ASSERT_TRUE(device.WaitFor(static_cast<size_t>(sent)));
    EXPECT_EQ(device.Messages(), expected);
    EXPECT_EQ(device.Close(), 1);
    EXPECT_EQ(device.GetPending(), 0);
}

class SlowIn : public RecordingIn {
  protected:
    // Makes ten messages take about 30 ms, so that closing normally begins with some of them still
    // queued.
    void OnControl(int, int, int) override { platform::SleepMs(3); }
};

TEST_F(MidiInTest, CloseDrainsTheQueueOfTheDeviceBeforeItReturns) {
    SlowIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_EQ(device.Open("In A"), 1);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(vmidi::DeliverShort("In A", 0x0001B0 | static_cast<uint32_t>(i) << 16));
    vmidi::WaitAllIdle();
    EXPECT_EQ(device.Close(), 1);
    // What was still queued when closing began is dropped, not handled later.
    size_t handled = device.Messages().size();
    // A handler call after the close report would stand behind it in the list. How many of the ten
    // were handled depends on timing, so only the order and the later count are checked.
    EXPECT_EQ(device.Events().back(), "Close");
    EXPECT_EQ(device.GetPending(), 0);
    EXPECT_EQ(CMidiWorkQueue::Instance().Size(), 0u);
    // Well above the 3 ms of one handler, so that a message handled late would raise the count.
    platform::SleepMs(20);
    EXPECT_EQ(device.Messages().size(), handled);
    EXPECT_FALSE(TraceContains("Given up waiting for MIDI In work thread queue to become empty (0)\n"));
}

TEST_F(MidiInTest, CloseGivesUpOnAStuckHandlerAndTheRestNeverReachTheDevice) {
    std::promise<void> releaser;
    auto device = std::make_unique<BlockingIn>();
    device->release = releaser.get_future().share();
    ASSERT_TRUE(device->SetBuffers(2, 8));
    ASSERT_EQ(device->Open("In A"), 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(vmidi::DeliverShort("In A", 0x0001B0));
    device->entered.get_future().wait();
    vmidi::WaitAllIdle();

    // Closing runs on a thread of its own because it waits for the handler, which only this thread
    // can release.
    auto closing = std::async(std::launch::async, [&] { return device->Close(); });
    // Three control changes and the two buffers the reset hands back.
    for (int i = 0;
         i < 500 &&
         !TraceContains("Given up waiting for MIDI In work thread queue to become empty (5)\n", 0x1);
         ++i)
        platform::SleepMs(10);
    // Close traces one waiting line for each round, and there are 20 of them before it gives up on
    // the queue.
    EXPECT_EQ(TraceCount("Waiting for MIDI In work thread queue to become empty (5)\n"), 20);
    releaser.set_value();
    // Also waits until Close has returned, which has to happen before the device is deleted below.
    // Giving up on the queue still counts as a successful close.
    EXPECT_EQ(closing.get(), 1);
    EXPECT_EQ(device->Messages().size(), 1u);
    device.reset();  // the two left behind must not reach a deleted device
    vmidi::WaitAllIdle();
    platform::SleepMs(20);
}

TEST_F(MidiInTest, ThreadCallbackPostsDriverMessagesToTheOpeningThread) {
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    // With this callback type the driver posts to the thread that opened the device, which is the
    // test itself. No handler runs until the test fetches a message and passes it on.
    ASSERT_EQ(device.Open(1, CMidiDevice::kAbsent, CMidiDevice::kAbsent, platform::kCallbackThread), 1);
    platform::ThreadMessage message;
    ASSERT_TRUE(platform::GetThreadMessage(&message, 5000));
    EXPECT_EQ(message.message, platform::kMimOpen);
    ASSERT_TRUE(vmidi::DeliverShort("In B", 0x7F07B3));
    ASSERT_TRUE(platform::GetThreadMessage(&message, 5000));
    EXPECT_EQ(message.message, platform::kMimData);
    EXPECT_EQ(message.wParam, reinterpret_cast<uintptr_t>(device.GetHandle()));
    EXPECT_EQ(message.lParam, 0x7F07B3u);
    // The handler runs inside this call, so the result can be compared at once, without WaitFor.
    device.OnDriverMessage(message.message, message.lParam, 0);
    EXPECT_EQ(device.Messages(), std::vector<std::string>{"ControlChange 3 7 127"});
    EXPECT_EQ(device.Close(), 1);
    // The reset hands every buffer back before the driver reports the close.
    int buffers = 0;
    // Stops at the first message that is not a returned buffer and leaves it in the variable,
    // where it is checked as the close report.
    while (platform::GetThreadMessage(&message, 5000) && message.message == platform::kMimLongData)
        ++buffers;
    EXPECT_EQ(buffers, 128);
    EXPECT_EQ(message.message, platform::kMimClose);
}

TEST_F(MidiInTest, StopHoldsInputAndStartMeasuresTimeFromItsStart) {
    // A step of 0 keeps the clock still between the values set by hand. Install resets the time to
    // 1000, so 5000 has to be written after it.
    SteppingClock::Install(0);
    SteppingClock::now = 5000;
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_EQ(device.Open(0), 1);
    EXPECT_EQ(device.GetStartTime(), 5000u);
    SteppingClock::now = 5250;
    EXPECT_EQ(device.GetElapsedTime(), 250u);
    EXPECT_EQ(device.Stop(), 1);
    // A stopped device takes no input: the driver refuses the message, and the start time reads 0
    // until the next Start.
    EXPECT_FALSE(vmidi::DeliverShort("In A", 0xF8));
    EXPECT_EQ(device.GetStartTime(), 0u);
    EXPECT_EQ(device.Start(), 1);
    EXPECT_TRUE(vmidi::DeliverShort("In A", 0xF8));
    ASSERT_TRUE(device.WaitFor(1));

    char text[256];
    platform::MidiInGetErrorText(platform::kMmError, text, sizeof text);
    EXPECT_EQ(device.Stop(), 1);
    // Set after the device was stopped, so that the failure hits the second Start; a failed start
    // must leave the device open but not started.
    vmidi::FailCall("In A", vmidi::Call::Start, platform::kMmError, 1);
    EXPECT_EQ(device.Start(), 0);
    EXPECT_TRUE(TraceContains(std::string("CMidiInDevice::Start:midiInStart(): ") + text + "\n"));
    EXPECT_FALSE(device.IsStarted());
}

TEST_F(MidiInTest, BufferErrorsAreTracedWithTheirNumber) {
    // Has to be in place before Open, which is where the buffers are handed to the driver. One of
    // the two is refused, so Open still succeeds with a single buffer queued.
    vmidi::FailCall("In A", vmidi::Call::AddBuffer, platform::kMmInvalidParam, 1);
    RecordingIn device;
    CloseAtEnd<CMidiInDevice> closeAtEnd{device};
    ASSERT_TRUE(device.SetBuffers(2, 8));
    ASSERT_EQ(device.Open(0), 1);
    EXPECT_TRUE(TraceContains("CMidiInDevice::AddHeader:midiInAddBuffer()=11\n"));
    EXPECT_EQ(vmidi::QueuedBuffers("In A"), 1u);
    // The result is 0 both here and after closing; only the trace line shows that the device was
    // closed.
    EXPECT_EQ(device.Message(0x1234, 0, 0), 0u);
    device.Close();
    EXPECT_EQ(device.Message(0x1234, 0, 0), 0u);
    EXPECT_TRUE(TraceContains("CMidiInDevice::Message: device unavailable!\n"));
}

class DriverListTest : public MidiTest {
  protected:
    void SetUp() override {
        MidiTest::SetUp();
        m_profile = std::filesystem::temp_directory_path() /
                    ("qv-midi-profile-" + std::to_string(platform::CurrentThreadId()) + ".ini");
        // The unnamed stream is destroyed at the end of this statement, which writes out and
        // closes the file before a list reads it. The entries vary on purpose in letter case and
        // in spaces around the equals sign, and "Out D=0" names a driver that must stay in the
        // lists.
        std::ofstream(m_profile)
            << "[MIDIIgnore]\nIn B=1\nOut B = 2\n\n[midiignoredebug]\nin c=1\nOut C=1\nOut D=0\n";
        platform::SetProfilePath(m_profile.string());
        for (const char* name : {"In A", "In B", "In C"})
            vmidi::AddInputDriver(name);
        for (const char* name : {"Out A", "Out B", "Out C", "Out D"})
            vmidi::AddOutputDriver(name);
    }
    void TearDown() override {
        // The path is cleared before the file goes, so that no later profile read looks for a
        // removed file.
        platform::SetProfilePath("");
        std::filesystem::remove(m_profile);
        MidiTest::TearDown();
    }
    std::filesystem::path m_profile;
};

// Makes either list act as if a debugger were attached, so the debug section can be tested in a
// normal run.
template <class List>
class DebuggedList : public List {
  protected:
    bool UnderDebugger() const override { return true; }
};

TEST_F(DriverListTest, IgnoredDriversAreLeftOutAndTheDebugSettingCountsOnlyUnderADebugger) {
    CMidiInDeviceList inputs;
    // Three drivers less "In B" leave two. The ids stay those of the drivers, not positions in the
    // list: "In C" stands second but keeps id 2.
    EXPECT_EQ(inputs.Load(), 2);
    EXPECT_EQ(inputs.m_names, (std::vector<std::string>{"In A", "In C"}));
    EXPECT_EQ(inputs.m_ids, (std::vector<int>{0, 2}));
    EXPECT_STREQ(inputs.m_caps[1].name, "In C");
    EXPECT_TRUE(TraceContains("CMidiInDeviceList::Load(): start\n", 0x80000020));
    EXPECT_TRUE(TraceContains("  Ignored input driver \"In B\"!\n", 0x80000020));
    EXPECT_TRUE(TraceContains("MIDI Input driver \"In C\" ID 2 added to list\n", 0x80000020));
    EXPECT_TRUE(TraceContains("CMidiInDeviceList::Load(): end\n", 0x80000020));

    DebuggedList<CMidiInDeviceList> debugged;
    // The debug section adds to the normal one, so "In C" now goes as well and only "In A" is
    // left.
    EXPECT_EQ(debugged.Load(), 1);
    EXPECT_TRUE(TraceContains("  Ignored input driver \"In C\" in debug mode!\n", 0x80000020));

    CMidiOutDeviceList outputs;
    // The mapper comes first with id -1 and counts too: one mapper and four drivers less "Out B"
    // make 4.
    EXPECT_EQ(outputs.Load(), 4);
    EXPECT_EQ(outputs.m_names,
              (std::vector<std::string>{"Quorvantis MIDI Mapper", "Out A", "Out C", "Out D"}));
    EXPECT_EQ(outputs.m_ids, (std::vector<int>{-1, 0, 2, 3}));
    EXPECT_TRUE(TraceContains("CMidiOutDeviceList::Load(): start\n", 0x20));
    EXPECT_TRUE(TraceContains("  Ignored output driver \"Out B\"!\n", 0x80000020));
    EXPECT_TRUE(TraceContains("MIDI Output driver \"Out A\" ID 0 added to list\n", 0x80000020));

    DebuggedList<CMidiOutDeviceList> debuggedOut;
    // "Out C" drops out under the debugger while "Out D", set to 0, stays, leaving the mapper,
    // "Out A" and "Out D".
    EXPECT_EQ(debuggedOut.Load(), 3);
    EXPECT_TRUE(TraceContains("  Ignored output driver \"Out C\" in debug mode!\n", 0x80000020));

    // Loading again starts from an empty list.
    EXPECT_EQ(outputs.Load(), 4);
    outputs.Clear();
    EXPECT_EQ(outputs.GetCount(), 0);
}

}  // namespace
