#include "midi/midi_out_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/trace.h"
#include "platform/midi_backend.h"
#include "platform/threads.h"

using platform::HeaderFlags;
using platform::MidiHeader;
using platform::SetHeaderFlags;

namespace {
constexpr uint32_t kHeaderSize = sizeof(MidiHeader);
}  // namespace

void MidiOutDriverCallback(void*, uint32_t code, uintptr_t instance, uintptr_t param1, uintptr_t param2) {
    if (auto* device = reinterpret_cast<CMidiOutDevice*>(instance))
        device->OnDriverMessage(code, param1, param2);
}

CMidiOutDevice::CMidiOutDevice(const char* className) : CMidiDevice(className) {}

// By the time this runs the derived part is gone, so the qualified call can only do the plain
// output close. A derived class that needs a different close has to do it in its own destructor.
CMidiOutDevice::~CMidiOutDevice() {
    if (m_isOpen)
        CMidiOutDevice::Close();
}

// Uses the driver's text, or the bare number when the lookup fails or gives an empty text. The
// result points into a buffer of this object, so the next call overwrites it.
const char* CMidiOutDevice::OutErrorText(uint32_t error) {
    if (platform::MidiOutGetErrorText(error, m_errorText, sizeof m_errorText) != platform::kMmNoError ||
        !m_errorText[0])
        std::snprintf(m_errorText, sizeof m_errorText, "MIDI error %u", error);
    return m_errorText;
}

const char* CMidiOutDevice::GetErrorText(uint32_t error) {
    return OutErrorText(error);
}

int CMidiOutDevice::OpenThrough(OpenCall open, const char* call, int deviceId, uintptr_t callback,
                                uintptr_t instance, uint32_t flags) {
    if (m_isOpen)
        Close();
    if ((flags & platform::kCallbackTypeMask) != platform::kCallbackFunction)
        return 0;
    if (callback == kAbsent)
        callback = reinterpret_cast<uintptr_t>(&MidiOutDriverCallback);
    if (instance == kAbsent)
        instance = reinterpret_cast<uintptr_t>(this);
    platform::MmResult error;
    try {
        error = open(&m_handle, static_cast<uint32_t>(deviceId), callback, instance, flags);
    } catch (...) {
        error = platform::kMmBadDeviceId;
    }
    if (error != platform::kMmNoError) {
        TraceMessage(kTraceMidi, "%s::%s(): %s\n", m_className, call, GetErrorText(error));
        m_handle = nullptr;
        return 0;
    }
    platform::MidiOutGetDevCaps(static_cast<uint32_t>(deviceId), &m_caps, sizeof m_caps);
    MarkOpen(deviceId);
    return 1;
}

int CMidiOutDevice::Open(int deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    return OpenThrough(&platform::MidiOutOpen, "Open:midiOutOpen", deviceId, callback, instance, flags);
}

int CMidiOutDevice::Open(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    std::vector<std::string> names;
    uint32_t count = platform::MidiOutGetNumDevs();
    for (int id = -1; id < static_cast<int>(count); ++id) {
        // The driver's full name: a capability record holds 31 characters of it.
        names.emplace_back(platform::MidiOutDriverName(static_cast<uint32_t>(id)));
    }
    return OpenNamed(name, callback, instance, flags, names);
}

int CMidiOutDevice::Reset() {
    if (!m_isOpen) {
        TraceMessage(kTraceMidi, "%s::Reset: device unavailable!\n", m_className);
        return 0;
    }
    // Open without a driver handle counts as success: there is nothing to silence.
    if (!m_handle)
        return 1;
    if (platform::MmResult error = platform::MidiOutReset(m_handle))
        TraceMessage(kTraceMidi, "%s::Reset:midiOutReset(): %s\n", m_className, GetErrorText(error));
    // A driver error is traced but not reported; 0 means only that the device was not open.
    return 1;
}

int CMidiOutDevice::Close() {
    if (!m_isOpen) {
        TraceMessage(kTraceMidi, "%s::Close: device unavailable!\n", m_className);
        return 0;
    }
    Reset();
    return Closed(platform::MidiOutClose(m_handle), "Close:midiOutClose");
}

int CMidiOutDevice::Closed(platform::MmResult error, const char* call) {
    if (error)
        TraceMessage(kTraceMidi, "%s::%s(): %s\n", m_className, call, GetErrorText(error));
    Forget();
    CMidiDevice::Close();
    return error ? 0 : 1;
}

uint32_t CMidiOutDevice::Message(uint32_t message, uintptr_t param1, uintptr_t param2) {
    if (!m_handle)
        return 0;
    return platform::MidiOutMessage(m_handle, message, param1, param2);
}

// Called from the driver's callback, so overrides run on its thread and should be brief. For a
// done report param1 is the finished header.
void CMidiOutDevice::OnDriverMessage(uint32_t code, uintptr_t param1, uintptr_t) {
    switch (code) {
        case platform::kMomOpen:
            OnOpen();
            break;
        case platform::kMomClose:
            OnClose();
            break;
        case platform::kMomDone:
            OnDone(reinterpret_cast<MidiHeader*>(param1));
            break;
        default:
            break;
    }
}

// The header itself is not needed: the collection goes through every detached header and hands
// back those the driver has finished.
void CMidiOutDevice::OnDone(MidiHeader*) {
    CollectDetachedHeaders();
}

bool CMidiOutDevice::CachePatches(uint32_t bank, uint16_t* patches, uint32_t flags) {
    if (!m_isOpen || !(m_caps.support & platform::kMidiCapsCache)) {
        TraceMessage(kTraceMidi, "%s::CachePatches: device or support unavailable!\n", m_className);
        return false;
    }
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiOutCachePatches(m_handle, bank, patches, flags);
    if (error)
        TraceMessage(kTraceMidi, "%s::CachePatches:midiOutCachePatches(): %s\n", m_className,
                     GetErrorText(error));
    return !error;
}

bool CMidiOutDevice::CacheDrumPatches(uint32_t patch, uint16_t* keys, uint32_t flags) {
    if (!m_isOpen || !(m_caps.support & platform::kMidiCapsCache)) {
        TraceMessage(kTraceMidi, "%s::CacheDrumPatches: device or support unavailable!\n", m_className);
        return false;
    }
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiOutCacheDrumPatches(m_handle, patch, keys, flags);
    if (error)
        TraceMessage(kTraceMidi, "%s::CacheDrumPatches:midiOutCacheDrumPatches(): %s\n", m_className,
                     GetErrorText(error));
    return !error;
}

// The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFFF0 to 0x10
// gives 32 ms.
bool CMidiOutDevice::WaitUntilDone(const MidiHeader* header, uint32_t limitMs) {
    uint32_t start = platform::TimeGetTime();
    while (!(HeaderFlags(*header) & platform::kMhdrDone)) {
        if (platform::TimeGetTime() - start > limitMs)
            return false;
        platform::YieldThread();
    }
    return true;
}

bool CMidiOutDevice::Output(CMidiMsg& message, bool wait) {
    if (!m_isOpen || !m_handle) {
        TraceMessage(kTraceMidi, "%s::Output: device unavailable!\n", m_className);
        return false;
    }
    uint32_t length = message.GetLength();
    if (length == 0) {
        TraceMessage(kTraceMidi, "%s::Output: illegal length!\n", m_className);
        return false;
    }
    uint8_t first = message.GetStatus();
    if (length <= 3 && first >= 0x80 && first != 0xF0) {
        uint32_t packed = 0;
        for (uint32_t i = 0; i < length; ++i)
            packed |= static_cast<uint32_t>(message.GetByte(i)) << (8 * i);
        uint8_t status = first;
        if (m_noteOffAsNoteOn && (status & 0xF0) == 0x80) {
            uint32_t velocity = (packed >> 16) & 0xFF;
            uint8_t noteOn = 0x90 | (status & 0x0F);
            if (m_runningStatus == noteOn && (velocity == 0 || velocity == 0x40))
                packed = (packed & 0x00FF00) | noteOn;
            m_runningStatus = static_cast<uint8_t>(packed & 0xFF);
        } else if (status < 0xF0) {
            m_runningStatus = status;
        }
        platform::MmResult error = platform::MidiOutShortMsg(m_handle, packed);
        if (error)
            TraceMessage(kTraceMidi, "%s::Output:midiOutShortMsg(): %s\n", m_className, GetErrorText(error));
        return !error;
    }

    MidiHeader* header = message.m_header;
    if (!header)
        return false;
    // A driver sends its whole buffer, and our own storage is rounded up: send exactly the message.
    uint32_t capacity = header->bufferLength;
    header->bufferLength = std::min(length, capacity);
    const Submitted submitted = SubmitHeader(message, length, wait, &platform::MidiOutLongMsg,
                                             "midiOutLongMsg", length + kLongMessageSlackMs, false);
    if (submitted == Submitted::kKept)
        return true;
    header->bufferLength = capacity;
    return submitted == Submitted::kDone;
}

CMidiOutDevice::Submitted CMidiOutDevice::SubmitHeader(CMidiMsg& message, uint32_t length, bool wait,
                                                       SubmitCall submit, const char* call, uint32_t limitMs,
                                                       bool stopOnTimeout) {
    MidiHeader* header = message.m_header;
    SetHeaderFlags(*header, HeaderFlags(*header) & ~platform::kMhdrDone);
    if (platform::MmResult error = platform::MidiOutPrepareHeader(m_handle, header, kHeaderSize)) {
        TraceMessage(kTraceMidi, "%s::Output:midiOutPrepareHeader(): %s\n", m_className, GetErrorText(error));
        return Submitted::kFailed;
    }
    platform::MmResult error = submit(m_handle, header, kHeaderSize);
    if (error) {
        // Never queued, so there is nothing to wait for.
        TraceMessage(kTraceMidi, "%s::Output:%s(): %s\n", m_className, call, GetErrorText(error));
        platform::MidiOutUnprepareHeader(m_handle, header, kHeaderSize);
        return Submitted::kFailed;
    }
    if (!wait && !(HeaderFlags(*header) & platform::kMhdrDone)) {
        // The driver keeps the header; clearing the message hands it to the detached list until it is done.
        message.m_short = reinterpret_cast<uintptr_t>(m_handle);
        return Submitted::kKept;
    }
    if (wait && !WaitUntilDone(header, limitMs)) {
        TraceMessage(kTraceMidi, "%s::Output: timeout in %s(%d)!\n", m_className, call,
                     static_cast<int>(length));
        if (stopOnTimeout)
            Stop();
        Reset();
        error = platform::kMidiErrNotReady;
    }
    platform::YieldThread();
    if (platform::MmResult unprepare = platform::MidiOutUnprepareHeader(m_handle, header, kHeaderSize)) {
        TraceMessage(kTraceMidi, "%s::Output:midiOutUnprepareHeader(): %s\n", m_className,
                     GetErrorText(unprepare));
        if (!error)
            error = unprepare;
    }
    return error ? Submitted::kFailed : Submitted::kDone;
}

bool CMidiOutDevice::Send(int status, int data1, int data2) {
    CMidiMsg message(status, data1, data2);
    return Output(message, true);
}

bool CMidiOutDevice::SendNoteOn(int channel, int note, int velocity) {
    return Send(0x90 | (channel & 0x0F), note & 0x7F, velocity & 0x7F);
}

bool CMidiOutDevice::SendNoteOff(int channel, int note, int velocity) {
    return Send(0x80 | (channel & 0x0F), note & 0x7F, velocity & 0x7F);
}

bool CMidiOutDevice::SendPolyPressure(int channel, int note, int value) {
    return Send(0xA0 | (channel & 0x0F), note & 0x7F, value & 0x7F);
}

bool CMidiOutDevice::SendChannelPressure(int channel, int value) {
    // Channel pressure has one data byte; the 0 merely fills the argument.
    return Send(0xD0 | (channel & 0x0F), value & 0x7F, 0);
}

bool CMidiOutDevice::SendControlChange(int channel, int controller, int value) {
    return Send(0xB0 | (channel & 0x0F), controller & 0x7F, value & 0x7F);
}

// Sends the coarse 7 bits, then the fine ones to the controller 32 higher: 300 goes out as 2 and
// 44. Coarse comes first because a receiver may zero the fine part when it arrives; if it fails,
// the fine part is not sent.
bool CMidiOutDevice::SendControlChange14(int channel, int controller, int value) {
    controller &= 0x7F;
    // Only controllers 0-31 have a fine partner (32 above); any other would send its low bits to an unrelated
    // controller (91 + 32 is All Notes Off).
    if (controller > 31) {
        TraceMessage(kTraceMidi, "%s::SendControlChange14: controller %d has no 14-bit form!\n", m_className,
                     controller);
        return false;
    }
    if (!Send(0xB0 | (channel & 0x0F), controller, (value >> 7) & 0x7F))
        return false;
    return Send(0xB0 | (channel & 0x0F), controller + 32, value & 0x7F);
}

bool CMidiOutDevice::SendProgramChange(int channel, int program) {
    return Send(0xC0 | (channel & 0x0F), program & 0x7F, 0);
}

// Takes the unsigned 14-bit value, low 7 bits first: the centre, 8192, is sent as 0 and 64.
bool CMidiOutDevice::SendPitchBend(int channel, int value) {
    return Send(0xE0 | (channel & 0x0F), value & 0x7F, (value >> 7) & 0x7F);
}

bool CMidiOutDevice::SendMtcQuarterFrame(int data) {
    return Send(0xF1, data & 0x7F, 0);
}

// The position counts sixteenth notes (six MIDI clocks each), up to 16383, low 7 bits first.
bool CMidiOutDevice::SendSongPosition(int position) {
    return Send(0xF2, position & 0x7F, (position >> 7) & 0x7F);
}

bool CMidiOutDevice::SendSongSelect(int song) {
    return Send(0xF3, song & 0x7F, 0);
}

void CMidiOutDevice::GetCaps(platform::MidiOutCaps* caps) const {
    if (caps)
        *caps = m_caps;
}
