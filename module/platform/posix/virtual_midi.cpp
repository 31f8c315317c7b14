// The test control of the virtual drivers (virtual_midi.h).
#include "platform/posix/midi_ports.h"

namespace platform {

namespace vmidi {

namespace {

int AddDriver(const std::string& name, bool output, uint32_t support) {
    std::lock_guard lock(g_mutex);
    // The name must be shorter than the name field of MidiInCaps, for output drivers as well, and
    // FindDriver runs under the lock held since before the check, so two threads cannot both add
    // the same name.
    if (name.empty() || name.size() >= sizeof(MidiInCaps{}.name) || FindDriver(name))
        return -1;
    auto& list = output ? g_outputs : g_inputs;
    auto driver = std::make_unique<Driver>();
    driver->name = name;
    driver->output = output;
    driver->support = support;
    list.push_back(std::move(driver));
    // The id is the position in the driver's own list, so inputs and outputs count separately: the
    // first output gets 0 even when two inputs exist.
    return static_cast<int>(list.size() - 1);
}

// Runs fn with g_mutex held, which keeps the driver alive and its fields steady meanwhile. An
// unknown name skips fn, so the callers that return a result hand back their initial empty or zero
// value.
template <class Fn>
void WithDriver(const std::string& name, Fn fn) {
    std::lock_guard lock(g_mutex);
    if (Driver* driver = FindDriver(name))
        fn(*driver);
}

}  // namespace

int AddInputDriver(const std::string& name) {
    return AddDriver(name, false, 0);
}
int AddOutputDriver(const std::string& name, uint32_t support) {
    return AddDriver(name, true, support);
}

bool RemoveAllDrivers() {
    std::lock_guard lock(g_mutex);
    // An open port blocks the removal because clearing the lists destroys the Driver objects they
    // own.
    if (!g_ports.empty())
        return false;
    g_inputs.clear();
    g_outputs.clear();
    return true;
}

bool Connect(const std::string& output, const std::string& input) {
    std::lock_guard lock(g_mutex);
    Driver* out = FindDriver(output);
    Driver* in = FindDriver(input);
    if (!out || !in || !out->output || in->output)
        return false;
    // The target is kept by name, and a second Connect replaces it: an output feeds one input at a
    // time, while several outputs may name the same input.
    out->loopTarget = input;
    return true;
}

bool DeliverShort(const std::string& input, uint32_t message) {
    std::lock_guard lock(g_mutex);
    Driver* driver = FindDriver(input);
    return driver && !driver->output && DeliverShortLocked(driver, message);
}

bool DeliverLong(const std::string& input, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(g_mutex);
    Driver* driver = FindDriver(input);
    return driver && !driver->output && DeliverLongLocked(driver, bytes);
}

bool DeliverRaw(const std::string& input, uint32_t code, uintptr_t param1) {
    std::lock_guard lock(g_mutex);
    Driver* driver = FindDriver(input);
    // The parameter is cut to its low 32 bits, so on a 64-bit system 0x100000090 is delivered as
    // 0x90.
    return driver && !driver->output && DeliverShortLocked(driver, static_cast<uint32_t>(param1), code);
}

void WaitAllIdle() {
    std::vector<std::shared_ptr<PortBase>> ports;
    {
        // The lock covers only the copying. Held during the waits, it would block any callback
        // that needs g_mutex, and the wait would not end. The shared pointers keep the ports alive
        // once it is released; ports opened later are not waited for.
        std::lock_guard lock(g_mutex);
        for (auto& [handle, port] : g_ports)
            ports.push_back(port);
    }
    // A callback may hand work to another port (a loopback), so go round until all are quiet.
    for (int round = 0; round < 3; ++round)
        for (auto& port : ports)
            port->worker.WaitIdle();
}

std::vector<Received> ReceivedBy(const std::string& output) {
    std::vector<Received> received;
    WithDriver(output, [&](Driver& driver) { received = driver.received; });
    return received;
}

void ClearReceived(const std::string& output) {
    WithDriver(output, [](Driver& driver) { driver.received.clear(); });
}

DriverStats StatsOf(const std::string& name) {
    DriverStats stats;
    WithDriver(name, [&](Driver& driver) { stats = driver.stats; });
    return stats;
}

size_t QueuedBuffers(const std::string& name) {
    size_t count = 0;
    WithDriver(name, [&](Driver& driver) {
        if (driver.output) {
            // With no port open the count stays 0; an output with 2 stuck messages and 3 queued
            // stream buffers gives 5.
            if (auto port = OpenPortOf<MidiOutPort>(&driver))
                count = port->stuck.size() + port->streamQueue.size();
        } else if (auto port = OpenPortOf<MidiInPort>(&driver)) {
            count = port->buffers.size();
        }
    });
    return count;
}

void FailCall(const std::string& name, Call call, MmResult error, int count) {
    // Each call has one entry, so a new fault replaces the error and remaining count of an earlier
    // one for the same call.
    WithDriver(name, [&](Driver& driver) { driver.faults[call] = {error, count}; });
}

void ThrowInOpen(const std::string& name, bool enable) {
    WithDriver(name, [&](Driver& driver) { driver.throwInOpen = enable; });
}

void SetLongNeverDone(const std::string& output, bool enable) {
    WithDriver(output, [&](Driver& driver) { driver.longNeverDone = enable; });
}

void ClearFaults(const std::string& name) {
    WithDriver(name, [](Driver& driver) {
        // Only the injected faults go; statistics, received messages and the connection stay.
        driver.faults.clear();
        driver.throwInOpen = false;
        driver.longNeverDone = false;
    });
}

void SetClock(ClockFn clock) {
    g_clock.store(clock, std::memory_order_release);
}

}  // namespace vmidi

}  // namespace platform
