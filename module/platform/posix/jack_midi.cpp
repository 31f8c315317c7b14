// MIDI over JACK (jack_midi.h): the client, its process callback, the rings between it and the drivers, and the
// thread that makes the drivers' input callbacks and reconnects ports that come back.
#include "platform/posix/jack_midi.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/posix/midi_ports.h"

namespace platform {

namespace midi_ports {

// A port of ours connected to a driver's port. The ring carries messages as {uint32 length, bytes}: an input
// port's from the process thread to the pump, an output port's from the drivers' clients to the process
// thread. Each side of a ring has one thread at a time: the process thread, or whoever holds g_mutex.
struct JackSlot {
    Driver* driver = nullptr;
    bool input = false;
    jack_port_t* port = nullptr;
    jack_ringbuffer_t* ring = nullptr;
};

}  // namespace midi_ports

namespace jack_midi {

namespace {

constexpr size_t kSlots = 128;
constexpr size_t kRingBytes = 64 * 1024;
// Longer messages could never fit a JACK port's buffer in one cycle; they are not sent.
constexpr size_t kLongestMessage = 4096;

jack_client_t* g_client = nullptr;
std::string g_clientName = "quorvantis";
// What the process thread reads, without a lock: the slots of the open ports.
std::atomic<JackSlot*> g_slots[kSlots];
// Odd while the process callback runs; a closing port waits for the cycle that may still see its slot.
std::atomic<uint64_t> g_cycle{0};
std::atomic<bool> g_serverGone{false};
std::atomic<bool> g_rescan{false};
// Posted by the process thread and the notifications (sem_post never blocks); the pump waits on it.
sem_t g_wake;
// A pump runs while its generation is the current one.
uint64_t g_generation = 0;

void Wake() {
    sem_post(&g_wake);
}

int Process(jack_nframes_t frames, void*) {
    g_cycle.fetch_add(1);
    bool received = false;
    for (auto& entry : g_slots) {
        JackSlot* slot = entry.load(std::memory_order_acquire);
        if (!slot)
            continue;
        void* buffer = jack_port_get_buffer(slot->port, frames);
        if (slot->input) {
            uint32_t count = jack_midi_get_event_count(buffer);
            for (uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0)
                    continue;
                uint32_t length = static_cast<uint32_t>(event.size);
                // A full ring drops the message, as a full driver queue does.
                if (jack_ringbuffer_write_space(slot->ring) < sizeof length + length)
                    continue;
                jack_ringbuffer_write(slot->ring, reinterpret_cast<const char*>(&length), sizeof length);
                jack_ringbuffer_write(slot->ring, reinterpret_cast<const char*>(event.buffer), length);
                received = true;
            }
        } else {
            jack_midi_clear_buffer(buffer);
            uint32_t length = 0;
            while (jack_ringbuffer_read_space(slot->ring) >= sizeof length) {
                jack_ringbuffer_peek(slot->ring, reinterpret_cast<char*>(&length), sizeof length);
                if (jack_ringbuffer_read_space(slot->ring) < sizeof length + length)
                    break;  // its bytes are still being written
                jack_midi_data_t* out = jack_midi_event_reserve(buffer, 0, length);
                if (!out)
                    break;  // this cycle's buffer is full: the rest goes in the next one
                jack_ringbuffer_read_advance(slot->ring, sizeof length);
                jack_ringbuffer_read(slot->ring, reinterpret_cast<char*>(out), length);
            }
        }
    }
    g_cycle.fetch_add(1);
    if (received)
        Wake();
    return 0;
}

void OnPortRegistration(jack_port_id_t, int, void*) {
    g_rescan.store(true);
    Wake();
}

void OnPortRename(jack_port_id_t, const char*, const char*, void*) {
    g_rescan.store(true);
    Wake();
}

void OnShutdown(void*) {
    g_serverGone.store(true);
    g_rescan.store(true);
    Wake();
}

void Quiet(const char*) {}

uint32_t ShortLength(uint8_t status) {
    if (status >= 0x80 && status <= 0xBF)
        return 3;
    if (status >= 0xC0 && status <= 0xDF)
        return 2;
    if (status >= 0xE0 && status <= 0xEF)
        return 3;
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        case 0xF6:
        case 0xF8:
        case 0xFA:
        case 0xFB:
        case 0xFC:
        case 0xFE:
        case 0xFF:
            return 1;
        default:
            return 0;
    }
}

bool IsOwnPort(const char* name) {
    std::string own = jack_get_client_name(g_client);
    return std::string(name).rfind(own + ":", 0) == 0;
}

void RefreshList(std::vector<std::unique_ptr<Driver>>& list, unsigned long flags, bool output) {
    for (auto& driver : list)
        driver->present = false;
    if (!g_client || g_serverGone.load())
        return;
    const char** ports = jack_get_ports(g_client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    for (const char** name = ports; name && *name; ++name) {
        if (IsOwnPort(*name))
            continue;
        Driver* found = nullptr;
        for (auto& driver : list)
            if (driver->name == *name)
                found = driver.get();
        if (!found) {
            auto driver = std::make_unique<Driver>();
            driver->name = *name;
            driver->output = output;
            driver->jack = true;
            found = driver.get();
            list.push_back(std::move(driver));
        }
        found->present = true;
    }
    if (ports)
        jack_free(ports);
}

// Connects an open port of ours to its driver's port again where that is back; with g_mutex held.
void ReconnectLocked() {
    if (!g_client || g_serverGone.load())
        return;
    for (auto& entry : g_slots) {
        JackSlot* slot = entry.load(std::memory_order_relaxed);
        if (!slot || !slot->driver->present ||
            (jack_port_connected(slot->port) > 0 &&
             jack_port_connected_to(slot->port, slot->driver->name.c_str())))
            continue;
        const char* own = jack_port_name(slot->port);
        if (slot->input)
            jack_connect(g_client, slot->driver->name.c_str(), own);
        else
            jack_connect(g_client, own, slot->driver->name.c_str());
    }
}

// Hands what the process thread received to the drivers, which make their callbacks; with g_mutex held.
void DrainInputLocked() {
    for (auto& entry : g_slots) {
        JackSlot* slot = entry.load(std::memory_order_relaxed);
        if (!slot || !slot->input)
            continue;
        uint32_t length = 0;
        while (jack_ringbuffer_read_space(slot->ring) >= sizeof length) {
            jack_ringbuffer_peek(slot->ring, reinterpret_cast<char*>(&length), sizeof length);
            if (jack_ringbuffer_read_space(slot->ring) < sizeof length + length)
                break;
            jack_ringbuffer_read_advance(slot->ring, sizeof length);
            std::vector<uint8_t> bytes(length);
            jack_ringbuffer_read(slot->ring, reinterpret_cast<char*>(bytes.data()), length);
            if (length <= 3 && bytes[0] != 0xF0 && ShortLength(bytes[0]) != 0) {
                uint32_t packed = bytes[0];
                for (uint32_t i = 1; i < length; ++i)
                    packed |= static_cast<uint32_t>(bytes[i]) << (8 * i);
                DeliverShortLocked(slot->driver, packed);
            } else {
                DeliverLongLocked(slot->driver, std::move(bytes));
            }
        }
    }
}

void Pump(uint64_t generation) {
    for (;;) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 200 * 1000 * 1000;
        if (deadline.tv_nsec >= 1000 * 1000 * 1000) {
            deadline.tv_nsec -= 1000 * 1000 * 1000;
            ++deadline.tv_sec;
        }
        while (sem_timedwait(&g_wake, &deadline) != 0 && errno == EINTR) {
        }
        std::lock_guard lock(g_mutex);
        if (generation != g_generation)
            return;
        if (g_rescan.exchange(false))
            RefreshLocked();
        // Every turn, not only after a port came: a notification can arrive while the server still shows the
        // connection of the port that went, which then never comes back by itself.
        ReconnectLocked();
        DrainInputLocked();
    }
}

void CloseClientLocked() {
    if (!g_client)
        return;
    ++g_generation;
    Wake();
    jack_client_t* client = g_client;
    g_client = nullptr;
    jack_deactivate(client);
    jack_client_close(client);
}

void CloseAtExit() {
    std::lock_guard lock(g_mutex);
    CloseClientLocked();
}

}  // namespace

bool StartLocked(std::string* error) {
    if (g_client)
        return true;
    static bool once = [] {
        sem_init(&g_wake, 0, 0);
        jack_set_error_function(Quiet);
        jack_set_info_function(Quiet);
        std::atexit(CloseAtExit);
        return true;
    }();
    (void)once;
    jack_status_t status{};
    jack_client_t* client = jack_client_open(g_clientName.c_str(), JackNoStartServer, &status);
    if (!client) {
        if (error)
            *error = "no JACK server answers";
        return false;
    }
    g_serverGone.store(false);
    jack_set_process_callback(client, Process, nullptr);
    jack_set_port_registration_callback(client, OnPortRegistration, nullptr);
    jack_set_port_rename_callback(client, OnPortRename, nullptr);
    jack_on_shutdown(client, OnShutdown, nullptr);
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        if (error)
            *error = "the JACK client could not be activated";
        return false;
    }
    g_client = client;
    uint64_t generation = ++g_generation;
    std::thread(Pump, generation).detach();
    RefreshLocked();
    return true;
}

void StopLocked() {
    CloseClientLocked();
    g_jackInputs.clear();
    g_jackOutputs.clear();
}

void RefreshLocked() {
    if (!g_client)
        return;
    // Their outputs are what we receive from, their inputs what we send to.
    RefreshList(g_jackInputs, JackPortIsOutput, false);
    RefreshList(g_jackOutputs, JackPortIsInput, true);
}

void SetClientNameLocked(const std::string& name) {
    if (!name.empty())
        g_clientName = name;
}

MmResult AttachLocked(Driver& driver) {
    if (!g_client || g_serverGone.load())
        return kMidiErrNoDevice;
    size_t index = 0;
    while (index < kSlots && g_slots[index].load(std::memory_order_relaxed))
        ++index;
    if (index == kSlots)
        return kMmNoMemory;
    bool input = !driver.output;
    std::string name = (input ? "in_" : "out_") + std::to_string(index + 1);
    auto slot = std::make_unique<JackSlot>();
    slot->driver = &driver;
    slot->input = input;
    slot->port = jack_port_register(g_client, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                    input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!slot->port)
        return kMmNoMemory;
    slot->ring = jack_ringbuffer_create(kRingBytes);
    if (!slot->ring) {
        jack_port_unregister(g_client, slot->port);
        return kMmNoMemory;
    }
    jack_ringbuffer_mlock(slot->ring);
    // In the process thread's view before the connection is made, so that nothing that comes through the
    // connection finds no slot.
    const char* own = jack_port_name(slot->port);
    driver.jackSlot = slot.get();
    g_slots[index].store(slot.release(), std::memory_order_release);
    int connected = input ? jack_connect(g_client, driver.name.c_str(), own)
                          : jack_connect(g_client, own, driver.name.c_str());
    if (connected != 0 && connected != EEXIST) {
        DetachLocked(driver);
        return kMidiErrNoDevice;
    }
    return kMmNoError;
}

void DetachLocked(Driver& driver) {
    JackSlot* slot = driver.jackSlot;
    if (!slot)
        return;
    driver.jackSlot = nullptr;
    for (auto& entry : g_slots)
        if (entry.load(std::memory_order_relaxed) == slot)
            entry.store(nullptr);
    // The cycle running now may have read the slot before it went; wait for its end (a stalled server is
    // given two seconds, then the slot is left as it is rather than freed under the process thread).
    uint64_t seen = g_cycle.load();
    if (seen & 1) {
        for (int waited = 0; g_cycle.load() == seen; ++waited) {
            if (waited == 2000 || g_serverGone.load())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (g_client)
        jack_port_unregister(g_client, slot->port);
    jack_ringbuffer_free(slot->ring);
    delete slot;
}

void SendLocked(Driver& driver, const vmidi::Received& message) {
    JackSlot* slot = driver.jackSlot;
    if (!slot)
        return;
    std::vector<uint8_t> bytes;
    if (message.isLong) {
        bytes = message.bytes;
    } else {
        auto status = static_cast<uint8_t>(message.shortMsg & 0xFF);
        uint32_t length = ShortLength(status);
        for (uint32_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<uint8_t>((message.shortMsg >> (8 * i)) & 0xFF));
    }
    auto length = static_cast<uint32_t>(bytes.size());
    if (length == 0 || length > kLongestMessage ||
        jack_ringbuffer_write_space(slot->ring) < sizeof length + length)
        return;
    jack_ringbuffer_write(slot->ring, reinterpret_cast<const char*>(&length), sizeof length);
    jack_ringbuffer_write(slot->ring, reinterpret_cast<const char*>(bytes.data()), length);
}

}  // namespace jack_midi

}  // namespace platform
