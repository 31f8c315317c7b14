// Which drivers the MIDI services run over. Windows has the system's (WinMM) alone. On POSIX the installed
// inputs and outputs are the MIDI ports of a running JACK server; without one, or when asked, the virtual
// drivers that tests play on (posix/virtual_midi.h). QV_MIDI_DRIVERS=virtual in the environment asks for the
// virtual drivers; otherwise the first MIDI call chooses JACK when its server answers, and without one the
// driver lists look for it again (once a second at most) while no port is open and no virtual driver exists.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class MidiBackend { System, Jack, Virtual };

// The back-end in use; the first call chooses it.
MidiBackend ActiveMidiBackend();
// "winmm", "jack" or "virtual".
const char* MidiBackendName(MidiBackend backend);

// Changes the back-end; false with the reason, and nothing changed, while a port is open or when the back-end
// cannot run here (no JACK server answers, System on POSIX, anything but System on Windows).
bool UseMidiBackend(MidiBackend backend, std::string* error = nullptr);

// The name under which the process appears to JACK ("quorvantis" unless set); read when JACK is chosen.
void SetMidiClientName(const std::string& name);

// The full name of a driver by its device id; the capability records hold 31 characters of it. On JACK it is
// the port's "client:port". Empty for an id that names no driver (any more).
std::string MidiInDriverName(uint32_t deviceId);
std::string MidiOutDriverName(uint32_t deviceId);

}  // namespace platform
