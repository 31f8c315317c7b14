// The JACK side of the POSIX MIDI back-end: one client per process. The MIDI ports of the other clients are
// the installed drivers (their outputs are our inputs, their inputs our outputs); opening one registers a
// port of our own connected to it, connected again whenever a port of that name comes back. JACK's process
// thread only moves bytes between its port buffers and lock-free rings; a thread of ours makes the driver
// callbacks. Every function here runs with g_mutex held (midi_ports.h).
#pragma once

#include <string>

#include "platform/midi.h"
#include "platform/posix/virtual_midi.h"

namespace platform::midi_ports {
struct Driver;
}

namespace platform::jack_midi {

using midi_ports::Driver;

// Opens the client and starts it; false with the reason when no server answers.
bool StartLocked(std::string* error);
// Closes the client; its drivers go from the lists. No port may be open.
void StopLocked();
// Brings the driver lists up to date with the server's ports.
void RefreshLocked();
void SetClientNameLocked(const std::string& name);

// Gives an opened JACK driver its own port of this process connected to the driver's, and takes it away again.
MmResult AttachLocked(Driver& driver);
void DetachLocked(Driver& driver);
// Sends what a JACK driver's port outputs: a short message, or the bytes of a long one.
void SendLocked(Driver& driver, const vmidi::Received& message);

}  // namespace platform::jack_midi
