// A MIDI peer of a test's own on the test's JACK server: a client with an output port "out" (what it plays
// reaches whoever is connected) and an input port "in" (what it receives is kept). Plays the controller side
// of the tests.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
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
    ~JackPeer();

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
    // What crosses to and from the process thread goes through rings, as {uint32 length, bytes}: a process
    // thread that waited for a lock would make the server miss cycles, and lose what they held.
    void Drain();

    std::atomic<int> m_xruns{0};
    jack_ringbuffer_t* m_toSend = nullptr;  // written under m_sendMutex, read by the process thread
    jack_ringbuffer_t* m_came = nullptr;    // written by the process thread, read under m_mutex
    std::atomic<uint64_t> m_queued{0}, m_sent{0};
    std::mutex m_sendMutex;
    std::mutex m_portMutex;  // DropOut and RestoreOut; the process thread only tries it
    std::mutex m_mutex;
    std::vector<Bytes> m_received;
};

}  // namespace qvjack
