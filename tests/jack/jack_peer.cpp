#include "jack_peer.h"

#include <jack/midiport.h>

#include <cstdio>
#include <thread>

namespace qvjack {

JackPeer::~JackPeer() {
    Close();
    for (jack_ringbuffer_t* ring : {m_toSend, m_came})
        if (ring)
            jack_ringbuffer_free(ring);
}

bool JackPeer::Open(const std::string& name, std::string& error) {
    if (!m_toSend)
        m_toSend = jack_ringbuffer_create(1 << 16);
    if (!m_came)
        m_came = jack_ringbuffer_create(1 << 16);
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
    m_name = jack_get_client_name(m_client);
    m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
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
    jack_deactivate(m_client);
    jack_client_close(m_client);
    m_client = nullptr;
    m_out = m_in = nullptr;
}

int JackPeer::Process(jack_nframes_t frames, void* self) {
    auto* peer = static_cast<JackPeer*>(self);
    void* in = jack_port_get_buffer(peer->m_in, frames);
    uint32_t count = jack_midi_get_event_count(in);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, in, i) != 0)
            continue;
        auto length = static_cast<uint32_t>(event.size);
        if (jack_ringbuffer_write_space(peer->m_came) < sizeof length + length)
            continue;
        jack_ringbuffer_write(peer->m_came, reinterpret_cast<const char*>(&length), sizeof length);
        jack_ringbuffer_write(peer->m_came, reinterpret_cast<const char*>(event.buffer), length);
    }
    std::unique_lock lock(peer->m_portMutex, std::try_to_lock);
    if (!lock.owns_lock() || !peer->m_out)
        return 0;  // the port is being taken away or brought back: what is queued waits
    void* out = jack_port_get_buffer(peer->m_out, frames);
    jack_midi_clear_buffer(out);
    uint32_t length = 0;
    while (jack_ringbuffer_read_space(peer->m_toSend) >= sizeof length) {
        jack_ringbuffer_peek(peer->m_toSend, reinterpret_cast<char*>(&length), sizeof length);
        if (jack_ringbuffer_read_space(peer->m_toSend) < sizeof length + length)
            break;
        jack_midi_data_t* data = jack_midi_event_reserve(out, 0, length);
        if (!data)
            break;
        jack_ringbuffer_read_advance(peer->m_toSend, sizeof length);
        jack_ringbuffer_read(peer->m_toSend, reinterpret_cast<char*>(data), length);
        ++peer->m_sent;
    }
    return 0;
}

void JackPeer::Send(const Bytes& message) {
    std::lock_guard lock(m_sendMutex);
    auto length = static_cast<uint32_t>(message.size());
    if (!m_toSend || jack_ringbuffer_write_space(m_toSend) < sizeof length + length)
        return;
    jack_ringbuffer_write(m_toSend, reinterpret_cast<const char*>(&length), sizeof length);
    jack_ringbuffer_write(m_toSend, reinterpret_cast<const char*>(message.data()), length);
    ++m_queued;
}

// With m_mutex held.
void JackPeer::Drain() {
    uint32_t length = 0;
    while (m_came && jack_ringbuffer_read_space(m_came) >= sizeof length) {
        jack_ringbuffer_peek(m_came, reinterpret_cast<char*>(&length), sizeof length);
        if (jack_ringbuffer_read_space(m_came) < sizeof length + length)
            break;
        jack_ringbuffer_read_advance(m_came, sizeof length);
        Bytes message(length);
        jack_ringbuffer_read(m_came, reinterpret_cast<char*>(message.data()), length);
        m_received.push_back(std::move(message));
    }
}

std::vector<Bytes> JackPeer::Received() {
    std::lock_guard lock(m_mutex);
    Drain();
    return m_received;
}

std::vector<Bytes> JackPeer::Take() {
    std::lock_guard lock(m_mutex);
    Drain();
    std::vector<Bytes> taken;
    taken.swap(m_received);
    return taken;
}

bool JackPeer::WaitFor(size_t count, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            Drain();
            if (m_received.size() >= count)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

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
        std::lock_guard lock(m_portMutex);
        return m_out && jack_port_connected(m_out) > 0;
    });
}

bool JackPeer::WaitInConnected(std::chrono::milliseconds limit) {
    return Within(limit, [&] { return jack_port_connected(m_in) > 0; });
}

bool JackPeer::WaitSent(std::chrono::milliseconds limit) {
    return Within(limit, [&] { return m_sent.load() == m_queued.load(); });
}

void JackPeer::DropOut() {
    std::lock_guard lock(m_portMutex);
    if (m_out)
        jack_port_unregister(m_client, m_out);
    m_out = nullptr;
}

bool JackPeer::RestoreOut() {
    std::lock_guard lock(m_portMutex);
    m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    return m_out != nullptr;
}

uint32_t JackPeer::Period() const {
    return jack_get_buffer_size(m_client);
}

uint32_t JackPeer::Rate() const {
    return jack_get_sample_rate(m_client);
}

}  // namespace qvjack
