// MIDI output through WinMM.
#include "platform/windows/midi_ports.h"

namespace platform {

// Carries MIDI output calls to WinMM for plain output ports and, where the call applies to both,
// for streams, which share the port type. The system's handle is taken out of the port, and a null
// port gives an invalid-handle error. Long messages go through a prepared header's system copy,
// while short ones are passed by value and need no buffer.
uint32_t MidiOutGetNumDevs() {
    return midiOutGetNumDevs();
}

MmResult MidiOutGetDevCaps(uint32_t deviceId, MidiOutCaps* caps, uint32_t size) {
    return midiOutGetDevCapsA(deviceId, reinterpret_cast<MIDIOUTCAPSA*>(caps), size);
}

MmResult MidiOutGetErrorText(MmResult error, char* text, uint32_t size) {
    return midiOutGetErrorTextA(error, text, size);
}

MmResult MidiOutOpen(MidiOutHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                     uint32_t flags) {
    return OpenWith<MidiOutPort, HMIDIOUT>(
        handle,
        [&](HMIDIOUT* system, DWORD_PTR report, DWORD_PTR port, DWORD systemFlags) {
            return midiOutOpen(system, deviceId, report, port, systemFlags);
        },
        callback, instance, flags);
}

MmResult MidiOutClose(MidiOutHandle handle) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    // A stream was opened by another system call and has to be closed by its counterpart, so the
    // flag set at open decides.
    const MmResult error = handle->stream ? midiStreamClose(AsStream(handle)) : midiOutClose(handle->system);
    if (error == kMmNoError) {
        // Gives up the close call's reference, one of two. If the close report came first, the
        // count goes from 1 to 0 here and the port is freed; otherwise that report frees it.
        Release(handle);
    }
    return error;
}

MmResult MidiOutPrepareHeader(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    // A header already prepared is answered with success before this call is reached, so preparing
    // twice makes no second system copy.
    return PrepareWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiOutPrepareHeader(handle->system, system, systemSize);
    });
}

MmResult MidiOutUnprepareHeader(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return UnprepareWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiOutUnprepareHeader(handle->system, system, systemSize);
    });
}

MmResult MidiOutShortMsg(MidiOutHandle handle, uint32_t message) {
    // The message bytes are packed from the low end: 0x007F3C90 is status 0x90, note 0x3C,
    // velocity 0x7F.
    return handle ? midiOutShortMsg(handle->system, message) : kMmInvalidHandle;
}

MmResult MidiOutLongMsg(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return SubmitWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        // Success means queued, not played: the data buffer is shared with the driver and must
        // stay untouched until the done report.
        return midiOutLongMsg(handle->system, system, systemSize);
    });
}

MmResult MidiOutReset(MidiOutHandle handle) {
    return handle ? midiOutReset(handle->system) : kMmInvalidHandle;
}

MmResult MidiOutMessage(MidiOutHandle handle, uint32_t message, uintptr_t param1, uintptr_t param2) {
    return handle ? midiOutMessage(handle->system, message, param1, param2) : kMmInvalidHandle;
}

MmResult MidiOutCachePatches(MidiOutHandle handle, uint32_t bank, uint16_t* patches, uint32_t flags) {
    return handle ? midiOutCachePatches(handle->system, bank, reinterpret_cast<WORD*>(patches), flags)
                  : kMmInvalidHandle;
}

MmResult MidiOutCacheDrumPatches(MidiOutHandle handle, uint32_t patch, uint16_t* keys, uint32_t flags) {
    return handle ? midiOutCacheDrumPatches(handle->system, patch, reinterpret_cast<WORD*>(keys), flags)
                  : kMmInvalidHandle;
}

}  // namespace platform
