// The transport's logic between datagrams and the library, without sockets or threads of its own: the
// receive side checks each datagram and queues its requests, the dispatch side hands them to one link per
// peer, and the links' messages go back to their peers as datagrams.
//
// Peers are addresses as given: network addresses on loopback, or the sessions of the gate in front of the
// core when the endpoint has a token (osc/gate.h), which alone decides who may speak.
//
// Bounds: the request queue, the peers with a link, the subscribers and the requests in flight per peer
// are all capped; past a cap a request gets error 6 (busy). A subscription lapses
// after its lease unless renewed, a peer with nothing in flight and no subscription is let go after it was
// idle for peerIdle, and a request left without its last reply is forgotten after requestTimeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "osc/address.h"
#include "osc/backend.h"
#include "osc/encoder.h"
#include "osc/request.h"

namespace CPNS::Osc {

struct COscLimits {
    std::size_t queueCapacity = 256;
    std::size_t maxPeers = 32;
    std::size_t maxSubscribers = 16;
    std::size_t maxInFlight = 64;
    std::chrono::seconds lease{60};
    std::chrono::seconds peerIdle{60};
    std::chrono::seconds requestTimeout{10};
};

class COscServerCore {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    using Sender = std::function<void(const CNetAddress& to, std::span<const std::uint8_t> datagram)>;

    // The clock defaults to the steady clock.
    COscServerCore(IOscBackend& backend, Sender send, COscLimits limits = {}, Clock clock = {});
    ~COscServerCore();
    COscServerCore(const COscServerCore&) = delete;
    COscServerCore& operator=(const COscServerCore&) = delete;

    // Receive side: one datagram from a peer. Errors are answered at once; requests are queued.
    void HandleDatagram(std::span<const std::uint8_t> datagram, const CNetAddress& from);

    // Dispatch side: hands every queued request to its peer's link; returns how many were taken.
    std::size_t DispatchPending();
    // Waits until a request is queued or Stop was called; false on time-out.
    bool WaitForWork(std::chrono::milliseconds timeout);
    void Stop();
    // Lapses subscriptions, forgets old requests, lets idle peers go.
    void Housekeep();

    std::size_t Peers() const;
    std::size_t Subscribers() const;
    std::size_t Queued() const;

  private:
    struct CPending {
        std::int32_t clientTag;
        TimePoint deadline;
    };
    struct CPeer {
        CNetAddress address;
        std::shared_ptr<IOscLink> link;
        TimePoint lastSeen;
        std::optional<TimePoint> subscribedUntil;
        std::unordered_map<std::int32_t, CPending> inFlight;
        std::int32_t nextTag = 1;
    };
    struct CQueued {
        CNetAddress from;
        COscRequest request;
    };

    void HandleMessage(std::span<const std::uint8_t> packet, const CNetAddress& from);
    void HandleHello(const COscRequest& request, const CNetAddress& from);
    void Dispatch(CQueued& queued);
    void Deliver(std::uint64_t peerId, const Remote::CMessage& message);
    void SendError(const CNetAddress& to, std::int32_t tag, std::int32_t code, std::string_view text);
    bool IsSubscribed(const CPeer& peer, TimePoint now) const;
    std::size_t CountSubscribers() const;  // with m_mutex held
    std::int32_t NextTag(CPeer& peer);

    IOscBackend& m_backend;
    Sender m_send;
    const COscLimits m_limits;
    Clock m_clock;

    mutable std::mutex m_mutex;  // peers, the writer
    std::unordered_map<std::uint64_t, CPeer> m_peers;
    std::unordered_map<CNetAddress, std::uint64_t, CNetAddressHash> m_peerByAddress;
    std::uint64_t m_nextPeerId = 1;
    COscWriter m_writer{"/"};

    mutable std::mutex m_queueMutex;
    std::condition_variable m_queueReady;
    std::deque<CQueued> m_queue;
    bool m_stopped = false;
};

}  // namespace CPNS::Osc
