// MIDI streams through WinMM.
#include "platform/windows/midi_ports.h"

namespace platform {

// The new port is marked as a stream before anything can use it, which is what lets the other
// stream calls accept its handle.
MmResult MidiStreamOpen(MidiOutHandle* handle, uint32_t* deviceIds, uint32_t count, uintptr_t callback,
                        uintptr_t instance, uint32_t flags) {
    if (handle == nullptr || deviceIds == nullptr) {
        return kMmInvalidParam;
    }
    *handle = nullptr;
    auto* port = new (std::nothrow) MidiOutPort();
    if (port == nullptr) {
        return kMmNoMemory;
    }
    port->stream = true;
    MmResult error = TakeMode(*port, callback, instance, flags);
    // The handle is given out before the system call, because OnDriver gets the port and may run
    // while midiStreamOpen is still working.
    if (error == kMmNoError) {
        *handle = port;
        HMIDISTRM stream = nullptr;
        // The caller's id array goes to the system in place through a cast, which holds only while
        // UINT is as wide as uint32_t.
        static_assert(sizeof(UINT) == sizeof(uint32_t));
        error = midiStreamOpen(&stream, reinterpret_cast<UINT*>(deviceIds), count,
                               reinterpret_cast<DWORD_PTR>(&OnDriver), reinterpret_cast<DWORD_PTR>(port),
                               SystemFlags(flags));
        if (error == kMmNoError) {
            TakeHandle(*port, stream);  // unless the open report brought it already
        }
    }
    // A failure of TakeMode and one of midiStreamOpen both end here. The handle is cleared before
    // the port is deleted, so the caller keeps no pointer to it.
    if (error != kMmNoError) {
        *handle = nullptr;
        delete port;
    }
    return error;
}

MmResult MidiStreamClose(MidiOutHandle handle) {
    return MidiOutClose(handle);
}

MmResult MidiStreamOut(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    // The flag is checked as well as the pointer: a plain output port is also a MidiOutHandle, but
    // has no stream behind it for AsStream.
    if (handle == nullptr || !handle->stream) {
        return kMmInvalidHandle;
    }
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
