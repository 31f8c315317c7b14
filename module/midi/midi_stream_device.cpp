/*
 * Opens an output device through the stream API, so that buffers of timed events can be played,
 * paused and repositioned. Opening, closing and submitting supply only the stream-specific
 * platform call and leave the shared bookkeeping to the base class. Tempo and time division both
 * travel through Property as a small record. The control calls share one pattern: without a handle
 * they return true and do nothing, otherwise a driver error is traced and becomes false.
 */
#include "midi/midi_stream_device.h"

#include "base/trace.h"

using platform::MidiHeader;

namespace {

// A stream on the one device, its callback a function.
platform::MmResult OpenStream(platform::MidiOutHandle* handle, uint32_t deviceId, uintptr_t callback,
                              uintptr_t instance, uint32_t) {
    // The call takes an array of device ids, so the address of the by-value parameter serves as an
    // array of one. The caller's flags are dropped, because the callback is always a function.
    return platform::MidiStreamOpen(handle, &deviceId, 1, callback, instance, platform::kCallbackFunction);
}

}  // namespace

CMidiStreamDevice::CMidiStreamDevice() : CMidiOutDevice("CMidiStreamDevice") {}

CMidiStreamDevice::~CMidiStreamDevice() {
    // The qualified name fixes the call to this class's Close, since virtual dispatch in a
    // destructor no longer reaches further derived classes.
    if (m_isOpen)
        CMidiStreamDevice::Close();
}

int CMidiStreamDevice::Open(int deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    return OpenThrough(&OpenStream, "midiStreamOpen", deviceId, callback, instance, flags);
}

int CMidiStreamDevice::Open(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    return CMidiOutDevice::Open(name, callback, instance, flags);
}

int CMidiStreamDevice::Close() {
    if (!m_isOpen)
        return 0;
    // Stop and Reset need the handle, so they run before it is closed. Their results are ignored;
    // only the result of the close call reaches Closed.
    Stop();
    Reset();
    return Closed(platform::MidiStreamClose(m_handle), "midiStreamClose");
}

void CMidiStreamDevice::OnDriverMessage(uint32_t code, uintptr_t param1, uintptr_t param2) {
    // For this code param1 carries the header's address, and param2 is not passed on. Every other
    // code goes to the base class.
    if (code == platform::kMomPositionCb)
        OnPositionCallback(reinterpret_cast<MidiHeader*>(param1));
    else
        CMidiOutDevice::OnDriverMessage(code, param1, param2);
}

bool CMidiStreamDevice::OutputStream(CMidiMsg& buffer, bool wait) {
    MidiHeader* header = buffer.m_header;
    uint32_t length = buffer.GetLength();
    if (!m_isOpen || !m_handle || !header || length == 0)
        return false;
    // Any outcome other than kFailed counts as success. The limit of 600000 ms allows a buffer ten
    // minutes.
    return SubmitHeader(buffer, length, wait, &platform::MidiStreamOut, "midiStreamOut", kStreamBufferLimitMs,
                        true) != Submitted::kFailed;
}

bool CMidiStreamDevice::Property(uint8_t* data, uint32_t flags) {
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiStreamProperty(m_handle, data, flags);
    if (error)
        TraceMessage(kTraceMidi, "%s::Property:midiStreamProperty(): %s\n", m_className, GetErrorText(error));
    return !error;
}

uint32_t CMidiStreamDevice::GetProperty(uint32_t which) {
    // The record starts with its own size and a zero value, so without a handle the getters return
    // 0.
    platform::MidiPropValue value{sizeof(platform::MidiPropValue), 0};
    Property(reinterpret_cast<uint8_t*>(&value), platform::kMidiPropGet | which);
    return value.value;
}

bool CMidiStreamDevice::SetProperty(uint32_t which, uint32_t value) {
    platform::MidiPropValue record{sizeof(platform::MidiPropValue), value};
    return Property(reinterpret_cast<uint8_t*>(&record), platform::kMidiPropSet | which);
}

uint32_t CMidiStreamDevice::GetTempo() {
    return GetProperty(platform::kMidiPropTempo);
}
bool CMidiStreamDevice::SetTempo(uint32_t tempo) {
    return SetProperty(platform::kMidiPropTempo, tempo);
}
uint32_t CMidiStreamDevice::GetTimeDivision() {
    return GetProperty(platform::kMidiPropTimeDiv);
}
bool CMidiStreamDevice::SetTimeDivision(uint32_t division) {
    return SetProperty(platform::kMidiPropTimeDiv, division);
}

bool CMidiStreamDevice::GetPosition(platform::MmTime* time) {
    if (!m_handle)
        return true;
    // Without a handle this line is not reached, and the caller's time structure stays as it was.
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

bool CMidiStreamDevice::Restart() {
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiStreamRestart(m_handle);
    if (error)
        TraceMessage(kTraceMidi, "%s::Restart:midiStreamRestart(): %s\n", m_className, GetErrorText(error));
    return !error;
}

bool CMidiStreamDevice::Stop() {
    if (!m_handle)
        return true;
    platform::MmResult error = platform::MidiStreamStop(m_handle);
    if (error)
        TraceMessage(kTraceMidi, "%s::Stop:midiStreamStop(): %s\n", m_className, GetErrorText(error));
    return !error;
}
