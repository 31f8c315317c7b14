/*
 * A JACK client with one MIDI output and one MIDI input, for tests that need a partner to exchange
 * messages with. Callers queue messages that the process callback writes out in a later cycle, and
 * the same callback collects what arrived for callers to read or wait on. One mutex guards both
 * queues and, while the client is active, the output port pointer, which can be withdrawn and
 * registered again. Open has to succeed before anything that asks the server.
 */
#include "jack_peer.h"

#include <jack/midiport.h>

#include <cstdio>
#include <thread>

namespace qvjack {

bool JackPeer::Open(const std::string& name, std::string& error) {
    jack_status_t status{};
    // Servers of other tests starting at the same moment can make a connection fail once; it is tried again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(m_client = jack_client_open(name.c_str(), JackNoStartServer, &status)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!m_client) {
        char status_text[16];
        std::snprintf(status_text, sizeof status_text, "0x%x", static_cast<unsigned>(status));
        error =
            std::string("the test's JACK peer could not connect to the server (status ") + status_text + ")";
        return false;
    }
    // The server may have changed a name already in use, so the name it granted is kept.
    m_name = jack_get_client_name(m_client);
    m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // Both callbacks are set before activation, since JACK does not accept them on an active
    // client.
    jack_set_process_callback(m_client, &JackPeer::Process, this);
    jack_set_xrun_callback(
        m_client,
        [](void* self) {
            ++static_cast<JackPeer*>(self)->m_xruns;
            return 0;
        },
        this);
    if (!m_out || !m_in || jack_activate(m_client) != 0) {
        error = "the test's JACK peer could not register its ports";
        Close();
        return false;
    }
    return true;
}

void JackPeer::Close() {
    if (!m_client)
        return;
    // No cycle runs after this, so the ports can go without the callback touching them.
    jack_deactivate(m_client);
    jack_client_close(m_client);
    m_client = nullptr;
    m_out = m_in = nullptr;
}

int JackPeer::Process(jack_nframes_t frames, void* self) {
    auto* peer = static_cast<JackPeer*>(self);
    std::lock_guard lock(peer->m_mutex);
    // Null between DropOut and RestoreOut; queued messages then stay for a later cycle.
    if (peer->m_out) {
        void* out = jack_port_get_buffer(peer->m_out, frames);
        jack_midi_clear_buffer(out);
        while (!peer->m_toSend.empty()) {
            const Bytes& message = peer->m_toSend.front();
            // A full port buffer refuses the event, which stays at the front, so order holds
            // across cycles.
            if (jack_midi_event_write(out, 0, message.data(), message.size()) != 0)
                break;
            peer->m_toSend.pop_front();
        }
    }
    void* in = jack_port_get_buffer(peer->m_in, frames);
    uint32_t count = jack_midi_get_event_count(in);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        // The bytes are copied because the event's buffer is valid only within this cycle.
        if (jack_midi_event_get(&event, in, i) == 0)
            peer->m_received.emplace_back(event.buffer, event.buffer + event.size);
    }
    if (count)
        peer->m_changed.notify_all();
    return 0;
}

void JackPeer::Send(const Bytes& message) {
    std::lock_guard lock(m_mutex);
    m_toSend.push_back(message);
}

std::vector<Bytes> JackPeer::Received() {
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::vector<Bytes> JackPeer::Take() {
    std::lock_guard lock(m_mutex);
    std::vector<Bytes> taken;
    taken.swap(m_received);
    return taken;
}

// Counts what has gathered since the last Take: with two messages already there, a wait for two
// returns at once.
bool JackPeer::WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_received.size() >= count; });
}

namespace {

// Tests the condition before the deadline, so even a zero limit gets one check.
template <class Fn>
bool Within(std::chrono::milliseconds limit, Fn done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

bool JackPeer::WaitConnected(std::chrono::milliseconds limit) {
    return Within(limit, [&] {
        std::lock_guard lock(m_mutex);
        return m_out && jack_port_connected(m_out) > 0;
    });
}

bool JackPeer::WaitInConnected(std::chrono::milliseconds limit) {
    return Within(limit, [&] { return jack_port_connected(m_in) > 0; });
}

// An empty queue means a cycle has written the messages to the port buffer, not that a receiver
// has read them.
bool JackPeer::WaitSent(std::chrono::milliseconds limit) {
    return Within(limit, [&] {
        std::lock_guard lock(m_mutex);
        return m_toSend.empty();
    });
}

// Clearing the pointer under the lock lets a running cycle finish with the port first; later
// cycles skip it.
void JackPeer::DropOut() {
    jack_port_t* out;
    {
        std::lock_guard lock(m_mutex);
        out = m_out;
        m_out = nullptr;
    }
    if (out)
        jack_port_unregister(m_client, out);
}

// The new port starts without connections, even under the old name.
bool JackPeer::RestoreOut() {
    jack_port_t* out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    std::lock_guard lock(m_mutex);
    m_out = out;
    return out != nullptr;
}

uint32_t JackPeer::Period() const {
    return jack_get_buffer_size(m_client);
}

uint32_t JackPeer::Rate() const {
    return jack_get_sample_rate(m_client);
}

}  // namespace qvjack
