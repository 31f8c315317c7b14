// A MIDI peer of a test's own on the test's JACK server: a client with an output port "out" (what it plays
// reaches whoever is connected) and an input port "in" (what it receives is kept). Plays the controller side
// of the tests.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qvjack {

using Bytes = std::vector<uint8_t>;

class JackPeer {
  public:
    JackPeer() = default;
    JackPeer(const JackPeer&) = delete;
    JackPeer& operator=(const JackPeer&) = delete;
    ~JackPeer() { Close(); }

    // Opens the client under the name (JACK may add a suffix: see Name) with both ports.
    bool Open(const std::string& name, std::string& error);
    void Close();
    // "client:out" and "client:in".
    std::string OutName() const { return m_name + ":out"; }
    std::string InName() const { return m_name + ":in"; }
    const std::string& Name() const { return m_name; }

    // Queues a message for the next cycle.
    void Send(const Bytes& message);
    // Every message received so far, in order; Take empties the list.
    std::vector<Bytes> Received();
    std::vector<Bytes> Take();
    // Waits until at least count messages were received (bounded).
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until the output port has a connection (the other side opened it; bounded).
    bool WaitConnected(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool WaitInConnected(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until every queued message went out in a cycle (bounded): a loaded server runs cycles late.
    bool WaitSent(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Takes the output port away, and brings it back under the same name.
    void DropOut();
    bool RestoreOut();

    // Cycles the server missed since the peer opened (an overloaded machine); what one held may be lost.
    int Xruns() const { return m_xruns.load(); }

    // The server's period in frames and its sample rate.
    uint32_t Period() const;
    uint32_t Rate() const;

  private:
    static int Process(jack_nframes_t frames, void* self);

    jack_client_t* m_client = nullptr;
    jack_port_t* m_out = nullptr;
    jack_port_t* m_in = nullptr;
    std::string m_name;
    std::atomic<int> m_xruns{0};
    std::mutex m_mutex;  // a test's peer may block its process thread briefly; the product's does not
    std::condition_variable m_changed;
    std::deque<Bytes> m_toSend;
    std::vector<Bytes> m_received;
};

}  // namespace qvjack
