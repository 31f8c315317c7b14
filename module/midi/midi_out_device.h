// A MIDI output driver: short messages with a running-status aid, long messages through prepared headers
// with an optional wait for the driver, and one sender per message type.
// A derived class closes the device in its own destructor: driver reports arrive on other threads.
#pragma once

#include <cstdint>

#include "midi/midi_device.h"
#include "midi/midi_msg.h"
#include "platform/midi.h"

class CMidiOutDevice : public CMidiDevice {
  public:
    // Beyond the message length in milliseconds, how long a long message may take.
    static constexpr uint32_t kLongMessageSlackMs = 2000;

    explicit CMidiOutDevice(const char* className = "CMidiOutDevice");
    ~CMidiOutDevice() override;

    using CMidiDevice::Open;
    int Open(int deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags) override;
    int Open(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags) override;
    int Open(int deviceId) { return Open(deviceId, kAbsent, kAbsent, platform::kCallbackFunction); }
    int Open(const char* name) { return Open(name, kAbsent, kAbsent, platform::kCallbackFunction); }
    int Reset() override;
    int Close() override;
    uint32_t Message(uint32_t message, uintptr_t param1, uintptr_t param2) override;
    const char* GetErrorText(uint32_t error) override;

    virtual void OnDriverMessage(uint32_t code, uintptr_t param1, uintptr_t param2);
    virtual void OnClose() {}
    virtual void OnDone(platform::MidiHeader* header);
    virtual void OnOpen() {}
    virtual bool CachePatches(uint32_t bank, uint16_t* patches, uint32_t flags);
    virtual bool CacheDrumPatches(uint32_t patch, uint16_t* keys, uint32_t flags);
    virtual bool Output(CMidiMsg& message, bool wait);
    virtual bool SendNoteOn(int channel, int note, int velocity);
    virtual bool SendNoteOff(int channel, int note, int velocity);
    virtual bool SendPolyPressure(int channel, int note, int value);
    virtual bool SendChannelPressure(int channel, int value);
    virtual bool SendControlChange(int channel, int controller, int value);
    virtual bool SendControlChange14(int channel, int controller, int value);
    virtual bool SendProgramChange(int channel, int program);
    virtual bool SendPitchBend(int channel, int value);
    virtual bool SendAndWait(CMidiMsg& message) { return Output(message, true); }
    virtual bool SendMtcQuarterFrame(int data);
    virtual bool SendSongPosition(int position);
    virtual bool SendSongSelect(int song);
    virtual bool SendTuneRequest() { return SendStatus(0xF6); }
    virtual bool SendClock() { return SendStatus(0xF8); }
    virtual bool SendTick() { return SendStatus(0xF9); }
    virtual bool SendStart() { return SendStatus(0xFA); }
    virtual bool SendContinue() { return SendStatus(0xFB); }
    virtual bool Stop() { return SendStatus(0xFC); }
    virtual bool SendActiveSensing() { return SendStatus(0xFE); }
    virtual bool SendReset() { return SendStatus(0xFF); }
    virtual bool SendBankSelect(int channel, int value) { return SendControlChange(channel, 0, value); }
    virtual bool SendBankSelect14(int channel, int value) { return SendControlChange14(channel, 0, value); }
    virtual void GetCaps(platform::MidiOutCaps* caps) const;

    void SetNoteOffAsNoteOn(bool enable) { m_noteOffAsNoteOn = enable ? 1 : 0; }
    uint8_t GetRunningStatus() const { return m_runningStatus; }
    platform::MidiOutHandle GetHandle() const { return m_handle; }

  protected:
    // The driver's open call of an output or a stream, and its call that queues a long message or a buffer.
    using OpenCall = platform::MmResult (*)(platform::MidiOutHandle* handle, uint32_t deviceId,
                                            uintptr_t callback, uintptr_t instance, uint32_t flags);
    using SubmitCall = platform::MmResult (*)(platform::MidiOutHandle handle, platform::MidiHeader* header,
                                              uint32_t size);
    enum class Submitted { kFailed, kDone, kKept };

    // Opens through `open`: a device already open is closed first, only a function callback is taken (ours
    // unless given), and a refused or throwing open is traced as `call`.
    int OpenThrough(OpenCall open, const char* call, int deviceId, uintptr_t callback, uintptr_t instance,
                    uint32_t flags);
    // The end of a close whose driver call answered `error`: traced as `call` when it failed.
    int Closed(platform::MmResult error, const char* call);
    // Prepares the header, queues it through `submit` and either waits up to limitMs for the driver (on a
    // timeout, stopping a stream first when asked, then resetting) or leaves it with the driver when the
    // caller does not wait (kKept: the message then holds our handle). The traces name the call.
    Submitted SubmitHeader(CMidiMsg& message, uint32_t length, bool wait, SubmitCall submit, const char* call,
                           uint32_t limitMs, bool stopOnTimeout);
    bool Send(int status, int data1, int data2);
    bool SendStatus(int status) { return Send(status, 0, 0); }
    // Polls the header until the driver is done with it; false when the time limit passed first.
    static bool WaitUntilDone(const platform::MidiHeader* header, uint32_t limitMs);
    void Forget() { m_handle = nullptr; }
    const char* OutErrorText(uint32_t error);

    platform::MidiOutHandle m_handle = nullptr;
    platform::MidiOutCaps m_caps{};
    uint8_t m_runningStatus = 0;
    uint8_t m_noteOffAsNoteOn = 1;
};

// The driver callback of output and stream devices: instance is the device.
void MidiOutDriverCallback(void* handle, uint32_t code, uintptr_t instance, uintptr_t param1,
                           uintptr_t param2);
