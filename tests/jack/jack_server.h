// A JACK server of a test's own: `jackd -d dummy` under a name unique to this process, so that tests running
// side by side never share one, and JACK_DEFAULT_SERVER set to it for this process and the children it starts.
// JACK runs at most eight servers on a machine: a test takes one of kServerSlots lock files
// (/tmp/qv-jackd-slot-N.lock, shared with tests/ui/midi_learn_test.py) for its server's life, and waits for one
// when all are taken, so that however many test runs go at once they stay below that.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvjack {

inline constexpr int kServerSlots = 4;

class JackServer {
  public:
    JackServer() = default;
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;
    ~JackServer() { Stop(); }

    // Starts the server and waits (a minute at most) until it answers a client; false with the reason
    // when jackd is not installed or does not come up. Without real-time scheduling a loaded machine makes the
    // server miss cycles, whose MIDI is lost: tests take a long period (21 ms), where that is rare; the
    // benchmarks ask for the 64 frames they measure with, and count what is lost.
    bool Start(std::string& error, int periodFrames = 1024);
    void Stop();
    const std::string& Name() const { return m_name; }

  private:
    pid_t m_pid = -1;
    int m_slot = -1;  // the lock file held while the server runs
    std::string m_name;
    std::string m_log;
};

// Makes this process's MIDI class library use the JACK server, trying for ten seconds: a server of another
// test starting at the same moment can make a connection fail once.
bool UseJackDrivers(std::string& error);

// The path of jackd, empty when it is not installed (tests are skipped then; a jackd that does not come up is
// a failure).
std::string FindJackd();

}  // namespace qvjack
