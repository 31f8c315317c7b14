// A MIDI input driver opened with a pool of receive buffers; every message it receives goes to one virtual
// handler per message type, from the shared work thread (function callback) or straight from the driver.
// A derived class closes the device in its own destructor: driver reports arrive on other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "midi/midi_device.h"
#include "midi/midi_msg.h"
#include "platform/memory.h"
#include "platform/midi.h"

class CMidiInDevice : public CMidiDevice {
  public:
    static constexpr int kDefaultBufferCount = 128;
    static constexpr int kDefaultBufferSize = 128;

    CMidiInDevice();
    ~CMidiInDevice() override;

    using CMidiDevice::Open;
    int Open(int deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags) override;
    int Open(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags) override;
    int Open(int deviceId) { return Open(deviceId, kAbsent, kAbsent, platform::kCallbackFunction); }
    int Open(const char* name) { return Open(name, kAbsent, kAbsent, platform::kCallbackFunction); }
    int Reset() override;
    int Close() override;
    uint32_t Message(uint32_t message, uintptr_t param1, uintptr_t param2) override;
    const char* GetErrorText(uint32_t error) override;

    virtual void OnStart(uint32_t /*time*/) {}
    virtual int Start();
    virtual void OnStop(uint32_t /*time*/) {}
    virtual int Stop();
    // Every driver message arrives here; a thread-callback client forwards its thread messages to it.
    virtual void OnDriverMessage(uint32_t code, uintptr_t param1, uintptr_t param2);
    virtual void DispatchByStatus(CMidiMsg& message);
    virtual void OnOpen() {}
    virtual void OnClose() {}
    virtual void OnLongError(platform::MidiHeader* header, uint32_t time);
    virtual void OnError(CMidiMsg& message) { DispatchByStatus(message); }
    virtual void OnLongData(platform::MidiHeader* header, uint32_t time);
    virtual void OnMoreData(CMidiMsg& message) { DispatchByStatus(message); }
    virtual void OnNoteOn(int /*channel*/, int /*note*/, int /*velocity*/) {}
    virtual void OnNoteOff(int /*channel*/, int /*note*/, int /*velocity*/) {}
    virtual void OnPolyPressure(int /*channel*/, int /*note*/, int /*value*/) {}
    virtual void OnChannelPressure(int /*channel*/, int /*value*/) {}
    virtual void OnControlChange(int /*channel*/, int /*controller*/, int /*value*/) {}
    virtual void OnProgramChange(int /*channel*/, int /*program*/) {}
    virtual void OnPitchBend(int /*channel*/, int /*value*/) {}
    virtual void OnSysEx(CMidiMsg& /*message*/) {}
    virtual void OnMtcQuarterFrame(int /*data*/) {}
    virtual void OnSongPosition(int /*position*/) {}
    virtual void OnSongSelect(int /*song*/) {}
    virtual void OnTuneRequest() {}
    virtual void OnClock(uint32_t /*time*/) {}
    virtual void OnTick(uint32_t /*time*/) {}
    virtual void OnContinue(uint32_t /*time*/) {}
    virtual void OnActiveSensing(uint32_t /*time*/) {}
    virtual void OnReset(CMidiMsg& /*message*/) {}
    virtual void OnOtherMessage(CMidiMsg& /*message*/) {}
    virtual void GetCaps(platform::MidiInCaps* caps) const;
    virtual uint32_t GetElapsedTime() const;
    virtual uint32_t GetStartTime() const { return m_startTime.load(); }

    // Size of the receive pool for the next open: 2 to 1024 buffers of 1 to 65536 bytes. Refused while open.
    bool SetBuffers(int count, int size);
    int GetBufferCount() const { return m_bufferCount; }
    int GetBufferSize() const { return m_bufferSize; }
    bool IsStarted() const { return m_started.load() != 0; }
    int GetPending() const { return m_pending.load(); }
    platform::MidiInHandle GetHandle() const { return m_handle; }

    // Queues a receive buffer with the driver (again).
    int AddHeader(platform::MidiHeader* header);
    bool IsOwnBuffer(const platform::MidiHeader* header) const;

  private:
    friend class CMidiWorkQueue;
    friend void MidiInDriverCallback(void*, uint32_t, uintptr_t, uintptr_t, uintptr_t);

    bool AllocateBuffers();
    void FreeBuffers();
    size_t SlotStride() const;
    void WaitForQueue();
    // From the driver callback, under the queue's section: the buffer waits for the work thread to give it
    // back to the driver. False when it is not one of this device's.
    bool MarkReturned(const platform::MidiHeader* header);
    // On the work thread: gives the marked buffers back.
    void GiveBackReturned();

    platform::MidiInHandle m_handle = nullptr;
    platform::GlobalHandle m_bufferMemory = nullptr;
    uint8_t* m_bufferBase = nullptr;
    platform::MidiHeader** m_buffers = nullptr;
    std::atomic<uint8_t>* m_returned = nullptr;  // per buffer: waits to go back to the driver
    std::atomic<bool> m_returnsWaiting{false};
    std::atomic<int> m_started{0};
    std::atomic<uint32_t> m_startTime{0};
    platform::MidiInCaps m_caps{};
    std::atomic<int> m_closing{0};
    std::atomic<int> m_pending{0};
    int m_bufferCount = kDefaultBufferCount;
    int m_bufferSize = kDefaultBufferSize;
};

// The driver callback of function mode: instance is the device.
void MidiInDriverCallback(void* handle, uint32_t code, uintptr_t instance, uintptr_t param1,
                          uintptr_t param2);
