// A MIDI output driver opened as a stream: buffers of timed events, tempo, time division, position,
// pause, restart and stop.
#pragma once

#include <cstdint>

#include "midi/midi_out_device.h"

class CMidiStreamDevice : public CMidiOutDevice {
  public:
    // How long one stream buffer may take to play.
    static constexpr uint32_t kStreamBufferLimitMs = 600000;

    CMidiStreamDevice();
    ~CMidiStreamDevice() override;

    using CMidiOutDevice::Open;
    int Open(int deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags) override;
    int Open(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags) override;
    int Close() override;
    void OnDriverMessage(uint32_t code, uintptr_t param1, uintptr_t param2) override;
    bool Stop() override;

    // A stream event with the callback flag was played; the header's offset tells which.
    virtual void OnPositionCallback(platform::MidiHeader* /*header*/) {}
    virtual bool Pause();
    virtual bool Restart();
    virtual bool OutputStream(CMidiMsg& buffer, bool wait);
    virtual bool Property(uint8_t* data, uint32_t flags);
    virtual bool GetPosition(platform::MmTime* time);
    virtual uint32_t GetTempo();
    virtual bool SetTempo(uint32_t tempo);
    virtual uint32_t GetTimeDivision();
    virtual bool SetTimeDivision(uint32_t division);

  private:
    uint32_t GetProperty(uint32_t which);
    bool SetProperty(uint32_t which, uint32_t value);
};
