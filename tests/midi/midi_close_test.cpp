// Closing input devices while their handlers are busy, stuck, or closing devices themselves: Close is
// bounded, nothing of a closed device is called or used afterwards, and one work thread drains the ring.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_in_device.h"
#include "midi/midi_work_queue.h"
#include "midi_fixture.h"
#include "platform/threads.h"

namespace {

class MidiCloseTest : public MidiTest {
  protected:
    void SetUp() override {
        MidiTest::SetUp();
        ASSERT_EQ(vmidi::AddInputDriver("In A"), 0);
        ASSERT_EQ(vmidi::AddInputDriver("In B"), 1);
    }
};

// What a device saw, kept outside the device so that it can be read after the device is gone.
struct Log {
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> Get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

std::string Lines(const std::string& part) {
    std::string lines;
    for (auto& line : CapturedTrace())
        if (line.text.find(part) != std::string::npos)
            lines += line.text;
    return lines;
}

// Waits a few seconds at most for a trace line that contains the text.
bool WaitForTrace(const std::string& part) {
    for (int i = 0; i < 500 && Lines(part).empty(); ++i)
        platform::SleepMs(10);
    return !Lines(part).empty();
}

// Its first control change waits for a mutex the closing thread holds, and touches nothing of the device
// once it has it.
class GatedIn : public CMidiInDevice {
  public:
    std::mutex* gate = nullptr;
    std::promise<void>* entered = nullptr;
    void OnControlChange(int, int, int) override {
        std::mutex* g = gate;
        if (std::promise<void>* e = std::exchange(entered, nullptr)) {
            e->set_value();
            std::lock_guard wait(*g);
        }
    }
};

TEST_F(MidiCloseTest, AHandlerThatWaitsOnTheClosingThreadIsGivenUpOnAndANewThreadTakesTheRing) {
    std::mutex gate;
    std::promise<void> entered;
    auto stuck = std::make_unique<GatedIn>();
    stuck->gate = &gate;
    stuck->entered = &entered;
    RecordingIn other;
    CloseAtEnd<CMidiInDevice> closeOther{other};
    ASSERT_EQ(stuck->Open("In A"), 1);
    ASSERT_EQ(other.Open("In B"), 1);
    std::unique_lock holding(gate);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(vmidi::DeliverShort("In A", 0x0001B0));
    ASSERT_TRUE(vmidi::DeliverLong("In A", {0xF0, 0x01, 0xF7}));
    entered.get_future().wait();

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stuck->Close(), 1);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "Close is bounded at about one second in all";
    EXPECT_TRUE(TraceContains("CMidiInDevice::Close: given up on a handler that does not return\n", 0x1));
    // Destroyed at once, while its handler still waits; then the handler returns into the old thread.
    stuck.reset();
    holding.unlock();
    ASSERT_TRUE(WaitForTrace(" given up on\n")) << Lines("MIDI Work thread");
    EXPECT_EQ(Lines("Clearing MIDI Work thread queue"), "") << "the old thread must leave the ring alone";

    // The new thread serves the other device, every message once and in order.
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(vmidi::DeliverShort("In B", 0xB0 | static_cast<uint32_t>(i & 0x7F) << 8));
        expected.push_back("ControlChange 0 " + std::to_string(i & 0x7F) + " 0");
    }
    ASSERT_TRUE(other.WaitFor(expected.size()));
    vmidi::WaitAllIdle();
    platform::SleepMs(20);
    EXPECT_EQ(other.Messages(), expected);
    EXPECT_EQ(other.Close(), 1);
    EXPECT_EQ(CMidiWorkQueue::Instance().Size(), 0u);
}

// Closes itself from its first control change and deletes itself there.
class SelfClosingIn : public CMidiInDevice {
  public:
    SelfClosingIn(Log& log, std::shared_future<void> release) : m_log(log), m_release(std::move(release)) {}
    void OnControlChange(int, int n, int) override {
        m_log.Add("ControlChange " + std::to_string(n));
        if (n == 1) {
            m_release.wait();  // until the rest is queued behind this message
            m_log.Add("Close " + std::to_string(Close()));
            delete this;
        }
    }
    void OnSysEx(CMidiMsg&) override { m_log.Add("SysEx"); }
    void OnClose() override { m_log.Add("OnClose"); }

  private:
    Log& m_log;
    std::shared_future<void> m_release;
};

// Its first control change closes and destroys another device that still has messages queued.
class ClosingOtherIn : public RecordingIn {
  public:
    std::unique_ptr<CMidiInDevice> victim;
    std::shared_future<void> release;
    std::promise<void> entered, done;

  protected:
    void OnControl(int, int, int) override {
        if (!victim)
            return;
        entered.set_value();
        release.wait();
        Add("closed " + std::to_string(victim->Close()));
        victim.reset();
        done.set_value();
    }
};

class LoggingIn : public CMidiInDevice {
  public:
    explicit LoggingIn(Log& log) : m_log(log) {}
    ~LoggingIn() override {
        if (IsOpen())
            Close();
    }
    void OnControlChange(int, int n, int) override { m_log.Add("ControlChange " + std::to_string(n)); }
    void OnSysEx(CMidiMsg&) override { m_log.Add("SysEx"); }
    void OnClose() override { m_log.Add("OnClose"); }

  private:
    Log& m_log;
};

TEST_F(MidiCloseTest, ADeviceClosedFromAHandlerGetsNothingMoreAndCanBeDestroyedThere) {
    {
        SCOPED_TRACE("a handler closes its own device");
        Log log;
        std::promise<void> releaser;
        auto* device = new SelfClosingIn(log, releaser.get_future().share());
        ASSERT_EQ(device->Open("In A"), 1);
        ASSERT_TRUE(vmidi::DeliverShort("In A", 0x0001B0));
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(vmidi::DeliverShort("In A", 0x0002B0));
            ASSERT_TRUE(vmidi::DeliverLong("In A", {0xF0, 0x02, 0xF7}));
        }
        vmidi::WaitAllIdle();
        releaser.set_value();
        for (int i = 0; i < 500 && log.Get().size() < 3; ++i)
            platform::SleepMs(2);
        vmidi::WaitAllIdle();
        platform::SleepMs(30);
        EXPECT_EQ(log.Get(), (std::vector<std::string>{"ControlChange 1", "OnClose", "Close 1"}));
    }
    {
        SCOPED_TRACE("a handler closes another device");
        Log log;
        std::promise<void> releaser;
        ClosingOtherIn closer;
        CloseAtEnd<CMidiInDevice> closeAtEnd{closer};
        closer.victim = std::make_unique<LoggingIn>(log);
        closer.release = releaser.get_future().share();
        ASSERT_EQ(closer.Open("In A"), 1);
        ASSERT_EQ(closer.victim->Open("In B"), 1);
        ASSERT_TRUE(vmidi::DeliverShort("In A", 0x0001B0));
        closer.entered.get_future().wait();
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(vmidi::DeliverShort("In B", 0x0003B0));
            ASSERT_TRUE(vmidi::DeliverLong("In B", {0xF0, 0x03, 0xF7}));
        }
        vmidi::WaitAllIdle();
        releaser.set_value();
        closer.done.get_future().wait();
        vmidi::WaitAllIdle();
        platform::SleepMs(30);
        EXPECT_EQ(closer.Messages(), (std::vector<std::string>{"ControlChange 0 1 0", "closed 1"}));
        EXPECT_EQ(log.Get(), std::vector<std::string>{"OnClose"});
    }
    EXPECT_EQ(TraceCount("CMidiInDevice::AddHeader: device unavailable!\n"), 0);
    EXPECT_EQ(CMidiWorkQueue::Instance().Size(), 0u);
}

}  // namespace
