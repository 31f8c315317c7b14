// MIDI streams through WinMM.
#include "platform/windows/midi_ports.h"

namespace platform {

// Opens and drives WinMM streams, which play queued buffers of timed events. A stream is an output
// port with its stream flag set, so headers are prepared and unprepared by the output calls. The
// stream calls other than open and close refuse a null handle or a plain output port before the
// system sees it.
MmResult MidiStreamOpen(MidiOutHandle* handle, uint32_t* deviceIds, uint32_t count, uintptr_t callback,
                        uintptr_t instance, uint32_t flags) {
    if (deviceIds == nullptr) {
        return kMmInvalidParam;
    }
    static_assert(sizeof(UINT) == sizeof(uint32_t));
    // The trailing true reaches the port's constructor and sets the flag that the other calls
    // test.
    return OpenWith<MidiOutPort, HMIDISTRM>(
        handle,
        [&](HMIDISTRM* system, DWORD_PTR report, DWORD_PTR port, DWORD systemFlags) {
            return midiStreamOpen(system, reinterpret_cast<UINT*>(deviceIds), count, report, port,
                                  systemFlags);
        },
        callback, instance, flags, true);
}

MmResult MidiStreamClose(MidiOutHandle handle) {
    // The output close reads the same flag, so a stream may be closed by either name.
    return MidiOutClose(handle);
}

MmResult MidiStreamOut(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr || !handle->stream) {
        return kMmInvalidHandle;
    }
    // A header still in the queue is refused by SubmitWith, so a client that streams without gaps
    // needs several headers in turn.
    return SubmitWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiStreamOut(AsStream(handle), system, systemSize);
    });
}

MmResult MidiStreamProperty(MidiOutHandle handle, uint8_t* data, uint32_t flags) {
    if (handle == nullptr || !handle->stream) {
        return kMmInvalidHandle;
    }
    return midiStreamProperty(AsStream(handle), data, flags);
}

MmResult MidiStreamPosition(MidiOutHandle handle, MmTime* time, uint32_t size) {
    if (handle == nullptr || !handle->stream) {
        return kMmInvalidHandle;
    }
    return midiStreamPosition(AsStream(handle), reinterpret_cast<MMTIME*>(time), size);
}

MmResult MidiStreamPause(MidiOutHandle handle) {
    return handle && handle->stream ? midiStreamPause(AsStream(handle)) : kMmInvalidHandle;
}

MmResult MidiStreamRestart(MidiOutHandle handle) {
    return handle && handle->stream ? midiStreamRestart(AsStream(handle)) : kMmInvalidHandle;
}

MmResult MidiStreamStop(MidiOutHandle handle) {
    return handle && handle->stream ? midiStreamStop(AsStream(handle)) : kMmInvalidHandle;
}

}  // namespace platform
