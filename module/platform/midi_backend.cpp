// What the MIDI back-end service does the same on every platform.
#include "platform/midi_backend.h"

namespace platform {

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

}  // namespace platform
