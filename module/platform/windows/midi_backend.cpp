// The one MIDI back-end on Windows: the system's drivers.
#include "platform/midi_backend.h"

#include <cstring>

#include "platform/midi.h"

namespace platform {

// Fixes the MIDI choice on Windows to the system drivers: asking for them succeeds, and another
// back-end is refused with a text built from its name. The driver name lookups ask WinMM for a
// device's capabilities and give an empty string when that query fails. The client name is
// accepted and dropped.
MidiBackend ActiveMidiBackend() {
    return MidiBackend::System;
}

const char* MidiBackendName(MidiBackend backend) {
    switch (backend) {
        case MidiBackend::System:
            return "winmm";
        case MidiBackend::Jack:
            return "jack";
        case MidiBackend::Virtual:
            return "virtual";
    }
    return "";
}

bool UseMidiBackend(MidiBackend backend, std::string* error) {
    if (backend == MidiBackend::System)
        return true;
    // The refusal stands with or without a place for its text, so a caller may pass null.
    if (error)
        *error = std::string("the ") + MidiBackendName(backend) + " MIDI drivers do not run on Windows";
    return false;
}

void SetMidiClientName(const std::string&) {}

std::string MidiInDriverName(uint32_t deviceId) {
    MidiInCaps caps{};
    if (MidiInGetDevCaps(deviceId, &caps, sizeof caps) != kMmNoError)
        return {};
    // The length is bounded by the field, so a name that fills it without a terminating zero is
    // not read past its end.
    return std::string(caps.name, strnlen(caps.name, sizeof caps.name));
}

std::string MidiOutDriverName(uint32_t deviceId) {
    MidiOutCaps caps{};
    if (MidiOutGetDevCaps(deviceId, &caps, sizeof caps) != kMmNoError)
        return {};
    return std::string(caps.name, strnlen(caps.name, sizeof caps.name));
}

}  // namespace platform
