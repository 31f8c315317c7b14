// The choice between the JACK and the virtual MIDI drivers, and the driver names of the one in use.
#include "platform/midi_backend.h"

#include <chrono>
#include <cstdlib>

#include "platform/posix/midi_ports.h"

namespace platform {

namespace {

// Unchosen until the first MIDI call; then Jack or Virtual. Guarded by g_mutex.
bool g_chosen = false;
MidiBackend g_backend = MidiBackend::Virtual;
// Chosen for want of a JACK server rather than asked for: JACK is tried again, at most once a second, while
// no port is open and no virtual driver exists, so that a server started after the program is found.
bool g_fallback = false;
std::chrono::steady_clock::time_point g_lastTry{};
constexpr auto kRetryEvery = std::chrono::seconds(1);

void TryJackLocked() {
    g_lastTry = std::chrono::steady_clock::now();
    std::string error;
    if (jack_midi::StartLocked(&error)) {
        g_backend = MidiBackend::Jack;
        g_fallback = false;
    }
}

void ChooseLocked() {
    if (!g_chosen) {
        g_chosen = true;
        const char* asked = std::getenv("QV_MIDI_DRIVERS");
        if (asked && std::string(asked) == "virtual")
            return;
        g_fallback = true;
        TryJackLocked();
        return;
    }
    if (g_fallback && g_ports.empty() && g_inputs.empty() && g_outputs.empty() &&
        std::chrono::steady_clock::now() - g_lastTry >= kRetryEvery)
        TryJackLocked();
}

bool AnyPortOpenLocked() {
    return !g_ports.empty();
}

}  // namespace

namespace midi_ports {

std::vector<std::unique_ptr<Driver>>& InputDriversLocked() {
    ChooseLocked();
    if (g_backend == MidiBackend::Jack) {
        jack_midi::RefreshLocked();
        return g_jackInputs;
    }
    return g_inputs;
}

std::vector<std::unique_ptr<Driver>>& OutputDriversLocked() {
    ChooseLocked();
    if (g_backend == MidiBackend::Jack) {
        jack_midi::RefreshLocked();
        return g_jackOutputs;
    }
    return g_outputs;
}

}  // namespace midi_ports

MidiBackend ActiveMidiBackend() {
    std::lock_guard lock(g_mutex);
    ChooseLocked();
    return g_backend;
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
    std::lock_guard lock(g_mutex);
    std::string reason;
    bool done = false;
    if (g_chosen && backend == g_backend) {
        done = true;
    } else if (AnyPortOpenLocked()) {
        reason = "a MIDI port is open";
    } else if (backend == MidiBackend::Virtual) {
        jack_midi::StopLocked();
        done = true;
    } else if (backend == MidiBackend::Jack) {
        done = jack_midi::StartLocked(&reason);
    } else {
        reason = "the system's MIDI drivers are those of Windows";
    }
    if (done) {
        g_chosen = true;
        g_fallback = false;
        g_backend = backend;
    } else if (error) {
        *error = reason;
    }
    return done;
}

void SetMidiClientName(const std::string& name) {
    std::lock_guard lock(g_mutex);
    jack_midi::SetClientNameLocked(name);
}

std::string MidiInDriverName(uint32_t deviceId) {
    std::lock_guard lock(g_mutex);
    Driver* driver = MidiInPort::DriverOf(deviceId);
    return driver ? driver->name : std::string();
}

std::string MidiOutDriverName(uint32_t deviceId) {
    std::lock_guard lock(g_mutex);
    Driver* driver = OutputDriverOf(deviceId);
    if (driver && deviceId == kMidiMapper)
        return "Quorvantis MIDI Mapper";  // as its capability record names it
    return driver ? driver->name : std::string();
}

}  // namespace platform
