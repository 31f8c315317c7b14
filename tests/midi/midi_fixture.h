// Shared pieces of the MIDI tests: a clean set of virtual drivers per test, a clock that moves when read,
// and an input device that writes down every handler call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_in_device.h"
#include "platform/midi_backend.h"
#include "platform/posix/virtual_midi.h"
#include "trace_capture.h"

namespace vmidi = platform::vmidi;

class MidiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseMidiBackend(platform::MidiBackend::Virtual));
        ASSERT_TRUE(vmidi::RemoveAllDrivers());
        ClearTrace();
    }
    void TearDown() override {
        vmidi::SetClock(nullptr);
        vmidi::WaitAllIdle();
        EXPECT_TRUE(vmidi::RemoveAllDrivers()) << "a test left a port open";
    }
};

// Every read moves the clock on by the step, so a polling loop runs into its time limit at once.
struct SteppingClock {
    static inline std::atomic<uint32_t> now{1000};
    static inline std::atomic<uint32_t> step{1};
    static uint32_t Read() { return now.fetch_add(step.load()); }
    static void Install(uint32_t stepMs) {
        now = 1000;
        step = stepMs;
        vmidi::SetClock(&Read);
    }
};

inline std::string Hex(const uint8_t* bytes, size_t length) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

// Closes a device before its destructors run, so no driver message races the derived class going away.
template <class Device>
struct CloseAtEnd {
    Device& device;
    ~CloseAtEnd() {
        if (device.IsOpen())
            device.Close();
    }
};

class RecordingIn : public CMidiInDevice {
  public:
    ~RecordingIn() override {
        if (IsOpen())
            Close();
    }

    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The MIDI messages only, without the driver's open and close reports.
    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        for (auto& event : Events())
            if (event != "Open" && event != "Close")
                messages.push_back(event);
        return messages;
    }
    // Waits (in real time, a few seconds at most) until at least count messages arrived.
    bool WaitFor(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            size_t messages = 0;
            for (auto& event : m_events)
                messages += event != "Open" && event != "Close";
            return messages >= count;
        });
    }

    void OnNoteOn(int c, int n, int v) override { Add("NoteOn " + Args({c, n, v})); }
    void OnNoteOff(int c, int n, int v) override { Add("NoteOff " + Args({c, n, v})); }
    void OnPolyPressure(int c, int n, int v) override { Add("PolyPressure " + Args({c, n, v})); }
    void OnChannelPressure(int c, int v) override { Add("ChannelPressure " + Args({c, v})); }
    void OnControlChange(int c, int n, int v) override {
        Add("ControlChange " + Args({c, n, v}));
        OnControl(c, n, v);
    }
    void OnProgramChange(int c, int p) override { Add("ProgramChange " + Args({c, p})); }
    void OnPitchBend(int c, int v) override { Add("PitchBend " + Args({c, v})); }
    void OnSysEx(CMidiMsg& m) override { Add("SysEx " + Hex(m.GetData(), m.GetLength())); }
    void OnMtcQuarterFrame(int d) override { Add("MtcQuarterFrame " + Args({d})); }
    void OnSongPosition(int p) override { Add("SongPosition " + Args({p})); }
    void OnSongSelect(int s) override { Add("SongSelect " + Args({s})); }
    void OnTuneRequest() override { Add("TuneRequest"); }
    void OnClock(uint32_t) override { Add("Clock"); }
    void OnTick(uint32_t) override { Add("Tick"); }
    void OnStart(uint32_t) override { Add("Start"); }
    void OnContinue(uint32_t) override { Add("Continue"); }
    void OnStop(uint32_t) override { Add("Stop"); }
    void OnActiveSensing(uint32_t) override { Add("ActiveSensing"); }
    void OnReset(CMidiMsg&) override { Add("Reset"); }
    void OnOtherMessage(CMidiMsg& m) override { Add("Other " + Args({m.GetStatus()})); }
    void OnError(CMidiMsg& m) override {
        Add("Error");
        CMidiInDevice::OnError(m);
    }
    void OnOpen() override { Add("Open"); }
    void OnClose() override { Add("Close"); }

  protected:
    virtual void OnControl(int, int, int) {}

    void Add(const std::string& event) {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        }
        m_changed.notify_all();
    }
    static std::string Args(std::initializer_list<int> values) {
        std::string text;
        for (int v : values)
            text += (text.empty() ? "" : " ") + std::to_string(v);
        return text;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};
