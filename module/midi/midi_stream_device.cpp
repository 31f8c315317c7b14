/*
 * Plays buffers of timed events through the platform's stream calls, while opening by name, short
 * messages and reset come from the output device class. The stream handle sits in the same
 * m_handle, so both kinds of call work on one port, but it has to be closed with the stream call.
 * Once open, a caller sets time division and tempo, queues buffers with OutputStream and calls
 * Restart, since a stream starts out paused. Position reports arrive through the same driver
 * callback and are split off before the base class sees the rest.
 */
#include "midi/midi_stream_device.h"

#include "base/trace.h"
#include "platform/threads.h"

using platform::HeaderFlags;
using platform::MidiHeader;
using platform::SetHeaderFlags;

namespace {
constexpr uint32_t kHeaderSize = sizeof(MidiHeader);
}  // namespace

CMidiStreamDevice::CMidiStreamDevice() : CMidiOutDevice("CMidiStreamDevice") {}

// Closes here because the base destructor would use the plain output close on a stream handle, and
// because reports could otherwise arrive while this part of the object is already gone.
CMidiStreamDevice::~CMidiStreamDevice() {
    if (m_isOpen)
        CMidiStreamDevice::Close();
}

int CMidiStreamDevice::Open(int deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    if (m_isOpen)
        Close();
    // Only the callback type is looked at; the driver is given the plain function flag below, so
    // other bits in flags have no effect.
    if ((flags & platform::kCallbackTypeMask) != platform::kCallbackFunction)
        return 0;
    if (callback == kAbsent)
        callback = reinterpret_cast<uintptr_t>(&MidiOutDriverCallback);
    if (instance == kAbsent)
        instance = reinterpret_cast<uintptr_t>(this);
    uint32_t id = static_cast<uint32_t>(deviceId);
    platform::MmResult error;
    try {
        // The id is passed by address because the stream call may replace it with the device it
        // really opened. The capabilities are read for that id, while MarkOpen keeps the one asked
        // for.
        error = platform::MidiStreamOpen(&m_handle, &id, 1, callback, instance, platform::kCallbackFunction);
    } catch (...) {
        error = platform::kMmBadDeviceId;
    }
    if (error != platform::kMmNoError) {
        TraceMessage(kTraceMidi, "%s::midiStreamOpen(): %s\n", m_className, GetErrorText(error));
        m_handle = nullptr;
        return 0;
    }
    platform::MidiOutGetDevCaps(id, &m_caps, sizeof m_caps);
    MarkOpen(deviceId);
    return 1;
}

int CMidiStreamDevice::Open(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    return CMidiOutDevice::Open(name, callback, instance, flags);
}

// Repeats the base sequence instead of calling it, since that ends in the plain output close. Stop
// and Reset come first so that the driver returns queued buffers before the handle goes.
int CMidiStreamDevice::Close() {
    if (!m_isOpen)
        return 0;
    Stop();
    Reset();
    platform::MmResult error = platform::MidiStreamClose(m_handle);
    if (error)
        TraceMessage(kTraceMidi, "%s::midiStreamClose(): %s\n", m_className, GetErrorText(error));
    Forget();
    CMidiDevice::Close();
    return error ? 0 : 1;
}

// Position reports are handled here because the base class ignores codes it does not know.
void CMidiStreamDevice::OnDriverMessage(uint32_t code, uintptr_t param1, uintptr_t param2) {
    if (code == platform::kMomPositionCb)
        OnPositionCallback(reinterpret_cast<MidiHeader*>(param1));
    else
        CMidiOutDevice::OnDriverMessage(code, param1, param2);
}

// Queues one buffer of stream events; a packed short message has no header and is refused. Unlike
// Output, it leaves the buffer length alone, because a stream plays the number of bytes recorded
// in the header. With wait set the stream must already be running, or the call blocks until the
// limit.
bool CMidiStreamDevice::OutputStream(CMidiMsg& buffer, bool wait) {
    MidiHeader* header = buffer.m_header;
    uint32_t length = buffer.GetLength();
    if (!m_isOpen || !m_handle || !header || length == 0)
        return false;
    // A buffer played before still has the done flag, which would make it look finished at once.
    SetHeaderFlags(*header, HeaderFlags(*header) & ~platform::kMhdrDone);
    if (platform::MmResult error = platform::MidiOutPrepareHeader(m_handle, header, kHeaderSize)) {
        TraceMessage(kTraceMidi, "%s::Output:midiOutPrepareHeader(): %s\n", m_className, GetErrorText(error));
        return false;
    }
    platform::MmResult error = platform::MidiStreamOut(m_handle, header, kHeaderSize);
    if (error) {
        // Never queued, so there is nothing to wait for.
        TraceMessage(kTraceMidi, "%s::Output:midiStreamOut(): %s\n", m_className, GetErrorText(error));
        platform::MidiOutUnprepareHeader(m_handle, header, kHeaderSize);
        return false;
    }
    // If the driver has already finished, the code goes on and unprepares the header at once
    // instead of leaving it to the detached list.
    if (!wait && !(HeaderFlags(*header) & platform::kMhdrDone)) {
        buffer.m_short = reinterpret_cast<uintptr_t>(m_handle);
        return true;
    }
    // The limit is a fixed ten minutes: playing time depends on the events' delta times and the
    // tempo, not on the byte count.
    if (wait && !WaitUntilDone(header, kStreamBufferLimitMs)) {
        TraceMessage(kTraceMidi, "%s::Output: timeout in midiStreamOut(%d)!\n", m_className,
                     static_cast<int>(length));
        // Stopping and resetting make the driver release the buffer, so that it can be unprepared;
        // the call still returns false.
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
    return !error;
}

// The data starts with its own size, followed by the value, and the flags combine get or set with
// the property. Without a handle it returns true and leaves the data untouched, so true does not
// prove that a driver was asked.
bool CMidiStreamDevice::Property(uint8_t* data, uint32_t flags) {
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiStreamProperty(m_handle, data, flags);
    if (error)
        TraceMessage(kTraceMidi, "%s::Property:midiStreamProperty(): %s\n", m_className, GetErrorText(error));
    return !error;
}

// The result of the call is not passed on: without a handle the caller gets the initial 0.
uint32_t CMidiStreamDevice::GetProperty(uint32_t which) {
    platform::MidiPropValue value{sizeof(platform::MidiPropValue), 0};
    Property(reinterpret_cast<uint8_t*>(&value), platform::kMidiPropGet | which);
    return value.value;
}

bool CMidiStreamDevice::SetProperty(uint32_t which, uint32_t value) {
    platform::MidiPropValue record{sizeof(platform::MidiPropValue), value};
    return Property(reinterpret_cast<uint8_t*>(&record), platform::kMidiPropSet | which);
}

// Tempo is in microseconds per quarter note, so a higher number is slower: 500000 is 120 beats per
// minute.
uint32_t CMidiStreamDevice::GetTempo() {
    return GetProperty(platform::kMidiPropTempo);
}
bool CMidiStreamDevice::SetTempo(uint32_t tempo) {
    return SetProperty(platform::kMidiPropTempo, tempo);
}
uint32_t CMidiStreamDevice::GetTimeDivision() {
    return GetProperty(platform::kMidiPropTimeDiv);
}
// The driver accepts a new division only while the stream is stopped, so set it before Restart. A
// value such as 96 means ticks per quarter note.
bool CMidiStreamDevice::SetTimeDivision(uint32_t division) {
    return SetProperty(platform::kMidiPropTimeDiv, division);
}

// The caller sets the wanted time format in the structure first. The driver may answer in another
// one, so check the format before reading the value. Without a handle the structure stays as it
// was.
bool CMidiStreamDevice::GetPosition(platform::MmTime* time) {
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiStreamPosition(m_handle, time, sizeof(platform::MmTime));
    if (error)
        TraceMessage(kTraceMidi, "%s::GetPosition:midiStreamPosition(): %s\n", m_className,
                     GetErrorText(error));
    return !error;
}

bool CMidiStreamDevice::Pause() {
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiStreamPause(m_handle);
    if (error)
        TraceMessage(kTraceMidi, "%s::Pause:midiStreamPause(): %s\n", m_className, GetErrorText(error));
    return !error;
}

// Needed after opening as well as after Pause; queued buffers do not play before it.
bool CMidiStreamDevice::Restart() {
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiStreamRestart(m_handle);
    if (error)
        TraceMessage(kTraceMidi, "%s::Restart:midiStreamRestart(): %s\n", m_className, GetErrorText(error));
    return !error;
}

// Replaces the base version, which sends the MIDI Stop byte 0xFC: here the stream itself is halted
// and its pending buffers come back as done. Unlike Pause, it does not keep them for a later
// Restart.
bool CMidiStreamDevice::Stop() {
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiStreamStop(m_handle);
    if (error)
        TraceMessage(kTraceMidi, "%s::Stop:midiStreamStop(): %s\n", m_className, GetErrorText(error));
    return !error;
}
