// MIDI driver services in the shape of the Windows multimedia MIDI calls: driver counts and capabilities,
// input, output and stream ports, prepared headers, error texts and the millisecond clock.
// On Windows these forward to the system; on POSIX they run over virtual drivers (posix/virtual_midi.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

struct MidiInPort;
struct MidiOutPort;
using MidiInHandle = MidiInPort*;
// Output and stream ports share one handle type: the output calls accept a stream handle too.
using MidiOutHandle = MidiOutPort*;

using MmResult = uint32_t;

// Result codes.
inline constexpr MmResult kMmNoError = 0;
inline constexpr MmResult kMmError = 1;
inline constexpr MmResult kMmBadDeviceId = 2;
inline constexpr MmResult kMmNotEnabled = 3;
inline constexpr MmResult kMmAllocated = 4;
inline constexpr MmResult kMmInvalidHandle = 5;
inline constexpr MmResult kMmNoDriver = 6;
inline constexpr MmResult kMmNoMemory = 7;
inline constexpr MmResult kMmNotSupported = 8;
inline constexpr MmResult kMmBadErrorNumber = 9;
inline constexpr MmResult kMmInvalidFlag = 10;
inline constexpr MmResult kMmInvalidParam = 11;
inline constexpr MmResult kMidiErrUnprepared = 64;
inline constexpr MmResult kMidiErrStillPlaying = 65;
inline constexpr MmResult kMidiErrNoMap = 66;
inline constexpr MmResult kMidiErrNotReady = 67;
inline constexpr MmResult kMidiErrNoDevice = 68;
inline constexpr MmResult kMidiErrInvalidSetup = 69;
inline constexpr MmResult kMidiErrBadOpenMode = 70;

// Device id of the MIDI mapper (output only).
inline constexpr uint32_t kMidiMapper = 0xFFFFFFFFu;

// Open flags: how the driver reports to its client.
inline constexpr uint32_t kCallbackTypeMask = 0x00070000;
inline constexpr uint32_t kCallbackNull = 0x00000000;
inline constexpr uint32_t kCallbackWindow = 0x00010000;
inline constexpr uint32_t kCallbackThread = 0x00020000;
inline constexpr uint32_t kCallbackFunction = 0x00030000;
inline constexpr uint32_t kCallbackEvent = 0x00050000;

// Driver messages. A thread callback receives the same codes as thread messages.
inline constexpr uint32_t kMimOpen = 0x3C1;
inline constexpr uint32_t kMimClose = 0x3C2;
inline constexpr uint32_t kMimData = 0x3C3;
inline constexpr uint32_t kMimLongData = 0x3C4;
inline constexpr uint32_t kMimError = 0x3C5;
inline constexpr uint32_t kMimLongError = 0x3C6;
inline constexpr uint32_t kMomOpen = 0x3C7;
inline constexpr uint32_t kMomClose = 0x3C8;
inline constexpr uint32_t kMomDone = 0x3C9;
inline constexpr uint32_t kMomPositionCb = 0x3CA;
inline constexpr uint32_t kMimMoreData = 0x3CC;

// Header flags.
inline constexpr uint32_t kMhdrDone = 0x1;
inline constexpr uint32_t kMhdrPrepared = 0x2;
inline constexpr uint32_t kMhdrInQueue = 0x4;
inline constexpr uint32_t kMhdrIsStream = 0x8;

// Output capability support flags.
inline constexpr uint32_t kMidiCapsVolume = 0x1;
inline constexpr uint32_t kMidiCapsLrVolume = 0x2;
inline constexpr uint32_t kMidiCapsCache = 0x4;
inline constexpr uint32_t kMidiCapsStream = 0x8;

// Stream properties.
inline constexpr uint32_t kMidiPropSet = 0x80000000u;
inline constexpr uint32_t kMidiPropGet = 0x40000000u;
inline constexpr uint32_t kMidiPropTimeDiv = 0x1;
inline constexpr uint32_t kMidiPropTempo = 0x2;

// Time formats of MmTime.
inline constexpr uint32_t kTimeMs = 0x1;
inline constexpr uint32_t kTimeSamples = 0x2;
inline constexpr uint32_t kTimeBytes = 0x4;
inline constexpr uint32_t kTimeSmpte = 0x8;
inline constexpr uint32_t kTimeMidi = 0x10;
inline constexpr uint32_t kTimeTicks = 0x20;

// Stream buffer events: {delta ticks, stream id, event}, a long event followed by its bytes padded to 4.
inline constexpr uint32_t kMevtShortMsg = 0x00;
inline constexpr uint32_t kMevtTempo = 0x01;
inline constexpr uint32_t kMevtNop = 0x02;
inline constexpr uint32_t kMevtLongMsg = 0x80;
inline constexpr uint32_t kMevtComment = 0x82;
inline constexpr uint32_t kMevtVersion = 0x84;
inline constexpr uint32_t kMevtFlagCallback = 0x40000000u;
inline constexpr uint32_t kMevtFlagLong = 0x80000000u;

// A buffer handed to a driver: long messages, input buffers and stream buffers.
struct MidiHeader {
    char* data;
    uint32_t bufferLength;
    uint32_t bytesRecorded;
    uint64_t user;
    uint32_t flags;  // kMhdr*; written by the driver thread, so read and write it with HeaderFlags /
                     // SetHeaderFlags
    uint32_t offset;
    MidiHeader* next;
    void* reserved;
    uint64_t driverReserved[8];
};
static_assert(sizeof(MidiHeader) == 112, "a header is 112 bytes");

// The driver changes flags from its own thread while the client polls them.
inline uint32_t HeaderFlags(const MidiHeader& header) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(header.flags)).load(std::memory_order_acquire);
}
inline void SetHeaderFlags(MidiHeader& header, uint32_t flags) {
    std::atomic_ref<uint32_t>(header.flags).store(flags, std::memory_order_release);
}

struct MidiInCaps {
    uint16_t manufacturerId;
    uint16_t productId;
    uint32_t driverVersion;
    char name[32];
    uint32_t support;
};
static_assert(sizeof(MidiInCaps) == 44, "input capabilities are 44 bytes");

struct MidiOutCaps {
    uint16_t manufacturerId;
    uint16_t productId;
    uint32_t driverVersion;
    char name[32];
    uint16_t technology;
    uint16_t voices;
    uint16_t notes;
    uint16_t channelMask;
    uint32_t support;
};
static_assert(sizeof(MidiOutCaps) == 52, "output capabilities are 52 bytes");

struct MmTime {
    uint32_t type;  // kTime*
    union {
        uint32_t ms;
        uint32_t samples;
        uint32_t bytes;
        uint32_t ticks;
        struct {
            uint8_t hour, min, sec, frame, fps, dummy;
            uint8_t pad[2];
        } smpte;
        struct {
            uint32_t songPtrPos;
        } midi;
    } u;
};
static_assert(sizeof(MmTime) == 12, "a time record is 12 bytes");

// Property record for tempo (microseconds per quarter note) and time division.
struct MidiPropValue {
    uint32_t size;  // always sizeof(MidiPropValue)
    uint32_t value;
};
static_assert(sizeof(MidiPropValue) == 8);

struct MidiStreamEvent {
    uint32_t deltaTime;
    uint32_t streamId;
    uint32_t event;
};
static_assert(sizeof(MidiStreamEvent) == 12);

// A function callback: (handle, message, instance, parameter 1, parameter 2). For a thread callback the
// callback value is the receiving thread's id (threads.h) and messages arrive as thread messages
// {message, handle, parameter 1}.
using MidiCallback = void (*)(void* handle, uint32_t message, uintptr_t instance, uintptr_t param1,
                              uintptr_t param2);

uint32_t MidiInGetNumDevs();
MmResult MidiInGetDevCaps(uint32_t deviceId, MidiInCaps* caps, uint32_t size);
MmResult MidiInGetErrorText(MmResult error, char* text, uint32_t size);
MmResult MidiInOpen(MidiInHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                    uint32_t flags);
MmResult MidiInClose(MidiInHandle handle);
MmResult MidiInPrepareHeader(MidiInHandle handle, MidiHeader* header, uint32_t size);
MmResult MidiInUnprepareHeader(MidiInHandle handle, MidiHeader* header, uint32_t size);
MmResult MidiInAddBuffer(MidiInHandle handle, MidiHeader* header, uint32_t size);
MmResult MidiInStart(MidiInHandle handle);
MmResult MidiInStop(MidiInHandle handle);
MmResult MidiInReset(MidiInHandle handle);
MmResult MidiInMessage(MidiInHandle handle, uint32_t message, uintptr_t param1, uintptr_t param2);

uint32_t MidiOutGetNumDevs();
MmResult MidiOutGetDevCaps(uint32_t deviceId, MidiOutCaps* caps, uint32_t size);
MmResult MidiOutGetErrorText(MmResult error, char* text, uint32_t size);
MmResult MidiOutOpen(MidiOutHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                     uint32_t flags);
MmResult MidiOutClose(MidiOutHandle handle);
MmResult MidiOutPrepareHeader(MidiOutHandle handle, MidiHeader* header, uint32_t size);
MmResult MidiOutUnprepareHeader(MidiOutHandle handle, MidiHeader* header, uint32_t size);
MmResult MidiOutShortMsg(MidiOutHandle handle, uint32_t message);
MmResult MidiOutLongMsg(MidiOutHandle handle, MidiHeader* header, uint32_t size);
MmResult MidiOutReset(MidiOutHandle handle);
MmResult MidiOutMessage(MidiOutHandle handle, uint32_t message, uintptr_t param1, uintptr_t param2);
MmResult MidiOutCachePatches(MidiOutHandle handle, uint32_t bank, uint16_t* patches, uint32_t flags);
MmResult MidiOutCacheDrumPatches(MidiOutHandle handle, uint32_t patch, uint16_t* keys, uint32_t flags);

MmResult MidiStreamOpen(MidiOutHandle* handle, uint32_t* deviceIds, uint32_t count, uintptr_t callback,
                        uintptr_t instance, uint32_t flags);
MmResult MidiStreamClose(MidiOutHandle handle);
MmResult MidiStreamOut(MidiOutHandle handle, MidiHeader* header, uint32_t size);
MmResult MidiStreamProperty(MidiOutHandle handle, uint8_t* data, uint32_t flags);
MmResult MidiStreamPosition(MidiOutHandle handle, MmTime* time, uint32_t size);
MmResult MidiStreamPause(MidiOutHandle handle);
MmResult MidiStreamRestart(MidiOutHandle handle);
MmResult MidiStreamStop(MidiOutHandle handle);

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t TimeGetTime();

// Bytes in a short message with this status byte, status included: 0 for a data byte, a system exclusive
// byte or an undefined status. Both the message class and the POSIX driver need the same rule.
constexpr uint32_t MidiStatusLength(uint8_t status) {
    if (status < 0x80)
        return 0;
    if (status < 0xC0 || (status >= 0xE0 && status < 0xF0))
        return 3;
    if (status < 0xE0)
        return 2;
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        case 0xF6:
        case 0xF8:
        case 0xF9:  // tick: real time like its neighbours, and SendTick must be able to send it
        case 0xFA:
        case 0xFB:
        case 0xFC:
        case 0xFE:
        case 0xFF:
            return 1;
        default:
            return 0;
    }
}

}  // namespace platform
