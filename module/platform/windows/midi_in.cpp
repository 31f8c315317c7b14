// MIDI input through WinMM, and the clock that stamps it.
#include "platform/windows/midi_ports.h"

namespace platform {

// Carries MIDI input calls to WinMM. Opening makes a port whose address is the client's handle,
// and the later calls take the system's handle out of it, answering an invalid-handle error for
// null. A long-message buffer is prepared, added, and unprepared once the driver has given it
// back. Reports from the driver pass through the shared callback before the client sees them.
uint32_t TimeGetTime() {
    return timeGetTime();
}

uint32_t MidiInGetNumDevs() {
    return midiInGetNumDevs();
}

MmResult MidiInGetDevCaps(uint32_t deviceId, MidiInCaps* caps, uint32_t size) {
    return midiInGetDevCapsA(deviceId, reinterpret_cast<MIDIINCAPSA*>(caps), size);
}

MmResult MidiInGetErrorText(MmResult error, char* text, uint32_t size) {
    return midiInGetErrorTextA(error, text, size);
}

MmResult MidiInOpen(MidiInHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                    uint32_t flags) {
    return OpenWith<MidiInPort, HMIDIIN>(
        handle,
        [&](HMIDIIN* system, DWORD_PTR report, DWORD_PTR port, DWORD systemFlags) {
            // The driver gets the shared callback and our port here, not the client's callback and
            // instance, which OpenWith has already kept in the port.
            return midiInOpen(system, deviceId, report, port, systemFlags);
        },
        callback, instance, flags);
}

MmResult MidiInClose(MidiInHandle handle) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    const MmResult error = midiInClose(handle->system);
    // A refused close, for example with buffers still queued, leaves the port and both its
    // references alone, so the handle stays usable and the close can be tried again.
    if (error == kMmNoError) {
        Release(handle);
    }
    return error;
}

MmResult MidiInPrepareHeader(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return PrepareWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiInPrepareHeader(handle->system, system, systemSize);
    });
}

MmResult MidiInUnprepareHeader(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return UnprepareWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiInUnprepareHeader(handle->system, system, systemSize);
    });
}

MmResult MidiInAddBuffer(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return SubmitWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        // SubmitWith has just copied the client's count, which for a reused buffer is that of the
        // previous message; zero makes the driver start afresh.
        system->dwBytesRecorded = 0;
        return midiInAddBuffer(handle->system, system, systemSize);
    });
}

MmResult MidiInStart(MidiInHandle handle) {
    return handle ? midiInStart(handle->system) : kMmInvalidHandle;
}

MmResult MidiInStop(MidiInHandle handle) {
    return handle ? midiInStop(handle->system) : kMmInvalidHandle;
}

MmResult MidiInReset(MidiInHandle handle) {
    // Resetting hands the queued buffers back through the callback, which clears the way for
    // unpreparing them and closing.
    return handle ? midiInReset(handle->system) : kMmInvalidHandle;
}

MmResult MidiInMessage(MidiInHandle handle, uint32_t message, uintptr_t param1, uintptr_t param2) {
    return handle ? midiInMessage(handle->system, message, param1, param2) : kMmInvalidHandle;
}

}  // namespace platform
