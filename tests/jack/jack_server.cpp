/*
 * Runs a private jackd for the test process and points JACK clients at it. Start takes a
 * machine-wide slot, forks jackd and polls with a probe client until the server accepts it; Stop
 * ends the child, waits for it and only then gives the slot back. A slot is an flock on an open
 * descriptor, so the kernel frees it even if the test process dies. UseJackDrivers comes after a
 * successful Start, as it needs a running server to connect to.
 */
#include "jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/midi_backend.h"

namespace qvjack {

std::string FindJackd() {
    for (const char* candidate : {"/usr/bin/jackd", "/usr/local/bin/jackd"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

namespace {

bool Answers(const std::string& name) {
    jack_status_t status{};
    // JackNoStartServer keeps the library from launching a server of its own, so null means that
    // the named one is not up yet. JackServerName is what makes the call read the extra name
    // argument.
    jack_client_t* client = jack_client_open(
        "qv-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, name.c_str());
    if (!client)
        return false;
    jack_client_close(client);
    return true;
}

// Probing a server that is still starting fails by design; these handlers keep the library from
// printing each failure.
void Quiet(const char*) {}

}  // namespace

namespace {

// One of the machine's server slots, waiting (bounded) while all are taken; the descriptor that holds it.
int TakeSlot(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int k = 0; k < kServerSlots; ++k) {
            std::string path = "/tmp/qv-jackd-slot-" + std::to_string(k) + ".lock";
            // O_CLOEXEC matters: jackd would otherwise inherit the descriptor and keep the lock
            // even after the test process has gone.
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            // LOCK_NB makes a taken slot fail at once, so the loop moves on to the next file.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                return fd;
            ::close(fd);
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

bool JackServer::Start(std::string& error, int periodFrames) {
    std::string jackd = FindJackd();
    if (jackd.empty()) {
        error = "jackd is not installed (tools/bootstrap.sh installs jackd2)";
        return false;
    }
    m_slot = TakeSlot(std::chrono::seconds(300));
    if (m_slot < 0) {
        error = "every JACK server slot of the machine stayed taken for five minutes";
        return false;
    }
    // The pid separates processes and the counter separates servers within one: process 4242 gets
    // qvtest-4242-0, then qvtest-4242-1.
    static std::atomic<int> counter{0};
    m_name = "qvtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    m_log = "/tmp/" + m_name + ".log";
    std::string period = std::to_string(periodFrames);
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    m_pid = ::fork();
    if (m_pid < 0) {
        error = "fork failed";
        return false;
    }
    // The child sends its output to the log, which the parent quotes if jackd exits early. _exit
    // is reached only when execl fails, and leaves without running the exit handlers copied from
    // the parent.
    if (m_pid == 0) {
        FILE* log = std::fopen(m_log.c_str(), "w");
        if (log) {
            ::dup2(fileno(log), 1);
            ::dup2(fileno(log), 2);
        }
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        // -r: no real-time scheduling (a test machine may not grant it); the dummy driver needs no hardware.
        ::execl(jackd.c_str(), "jackd", "-n", m_name.c_str(), "-r", "-d", "dummy", "-r", "48000", "-p",
                period.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked before the probe, so that a dead jackd is reported at once with its log instead
        // of after the full minute. waitpid has reaped the child here, so m_pid is cleared lest
        // Stop signal a pid that may since belong to another process. The slot stays held until
        // Stop.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            std::ifstream log(m_log);
            std::stringstream text;
            text << log.rdbuf();
            error = "jackd exited at start: " + text.str();
            return false;
        }
        if (Answers(m_name))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "jackd did not answer within 60 s";
    Stop();
    return false;
}

bool UseJackDrivers(std::string& error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!platform::UseMidiBackend(platform::MidiBackend::Jack, &error)) {
        // Tested after a failed try, so at least one try is made.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void JackServer::Stop() {
    // No child to end: Start failed early, or Stop already ran and the destructor calls it again.
    // A slot may still be held after a failed Start.
    if (m_pid <= 0) {
        if (m_slot >= 0)
            ::close(m_slot);  // gives the slot back
        m_slot = -1;
        return;
    }
    ::kill(m_pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // SIGTERM gets ten seconds, then SIGKILL. Both ways end in a waitpid that reaps the child, so
    // no zombie stays and the slot is closed only once the server is gone.
    while (::waitpid(m_pid, &status, WNOHANG) != m_pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    ::unlink(m_log.c_str());
    ::unsetenv("JACK_DEFAULT_SERVER");
    ::close(m_slot);
    m_slot = -1;
}

}  // namespace qvjack
