// The transport's logic between datagrams and the library, without sockets or threads of its own. Each
// datagram is checked, decoded and handed to its peer's link on the thread that received it; the library
// answers through one sink, from whichever thread produced the answer, and every datagram leaves through the
// one sender (a push to several peers is encoded once and leaves through the batch sender).
//
// Peers are addresses as given: network addresses on loopback, or the sessions of the gate in front of the
// core when the endpoint has a token (osc/gate.h), which alone decides who may speak.
//
// Bounds: the peers with a link, the subscribers and the tagged requests in flight per peer are all capped;
// past a cap a request gets error 6 (busy), saying when to retry. When the
// peer table is full, the peer idle longest that has no subscription is let go to make room. A subscription
// lapses after its lease unless renewed; a subscriber silent for subscriberSilence (its controller renews
// more often than that, so it is gone) gives its slot up to a new subscriber that finds them all taken, and
// its peer to a new peer that finds the table full. A peer with nothing in flight and no subscription is let go after
// peerIdle of silence, and a request left without its last reply is forgotten after requestTimeout. Error
// texts repeat at most kEchoLimit bytes of what the peer sent; an answer too big for one datagram is
// replaced by an error.
//
// A peer that sends its requests in a bundle gets the answers made while the bundle is handled in bundles
// too, each up to replyBundle bytes, in the order they were made: one datagram for many small replies (a
// query's refreshes, a bundle of info requests). A message alone is answered by messages alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "chai/wire/address.h"
#include "chai/wire/encoder.h"
#include "osc/backend.h"
#include "osc/request.h"

namespace CPNS::Osc {

// The largest UDP payload that fits an IPv4 datagram.
constexpr std::size_t kMaxPayload = 65507;

struct COscLimits {
    std::size_t maxPeers = 32;
    std::size_t maxSubscribers = 16;
    std::size_t maxInFlight = 64;
    std::chrono::seconds lease{60};
    std::chrono::seconds subscriberSilence{30};  // controllers renew every 20 s
    std::chrono::seconds peerIdle{5};
    std::chrono::seconds requestTimeout{10};
    // The answers to a bundle share datagrams up to this size (one Ethernet frame: never fragmented).
    std::size_t replyBundle = 1400;
};

class COscServerCore {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    // Every datagram to one destination leaves here.
    using Sender = std::function<void(const CNetAddress& to, std::span<const std::uint8_t> datagram)>;
    // The same datagram to several destinations; when empty, the sender is called for each.
    using BatchSender =
        std::function<void(std::span<const CNetAddress> to, std::span<const std::uint8_t> datagram)>;

    // The clock defaults to the steady clock.
    COscServerCore(IOscBackend& backend, Sender send, COscLimits limits = {}, Clock clock = {},
                   BatchSender sendBatch = {});
    ~COscServerCore();
    COscServerCore(const COscServerCore&) = delete;
    COscServerCore& operator=(const COscServerCore&) = delete;

    // One datagram from a peer: errors are answered at once, requests go to the peer's link at once (the
    // library runs them on this thread or queues them). Meant for one receiving thread.
    void HandleDatagram(std::span<const std::uint8_t> datagram, const CNetAddress& from);

    // Lapses subscriptions, forgets old requests, lets idle peers go, and releases the links of
    // peers let go since the last time.
    void Housekeep();
    // Tells each subscriber how many pushes it was sent since it subscribed (meant once a second).
    void SendPushCounts();
    // Waits until a peer was let go (its link waits to be released by Housekeep) or Stop was called; false
    // on time-out.
    bool WaitForWork(std::chrono::milliseconds timeout);
    void Stop();

    std::size_t Peers() const;
    std::size_t Subscribers() const;

  private:
    class CRelay;
    static constexpr std::size_t kBundleHeader =
        16;  // "#bundle" and the time tag; a message adds 4 and itself
    // The answers to a bundle while the receiving thread handles it, in the order they were made (on any
    // thread); that thread sends them, a bundle's worth at a time.
    struct CReplyBundle {
        const COscServerCore* core = nullptr;
        CNetAddress to;
        std::vector<Datagram> messages;
        std::size_t bytes = kBundleHeader;  // messages' size as one bundle
    };

    struct CPending {
        std::int32_t clientTag;
        TimePoint deadline;
    };
    struct CPeer {
        CNetAddress address;
        std::shared_ptr<IOscLink> link;
        TimePoint lastSeen;
        std::optional<TimePoint> subscribedUntil;
        std::uint64_t pushes = 0;  // sent since it subscribed
        std::unordered_map<std::int32_t, CPending> inFlight;
        std::int32_t nextTag = 1;
        CReplyBundle* bundle = nullptr;  // the answers to the bundle it sent, while that is handled
    };

    void HandleMessage(std::span<const std::uint8_t> packet, const CNetAddress& from);
    void HandleHello(const COscRequest& request, const CNetAddress& from);
    void HandleBye(const CNetAddress& from);
    void Dispatch(COscRequest& request, const CNetAddress& from);
    // The sink's side, from library threads.
    void Deliver(std::uint64_t peerId, const Remote::CMessage& message);
    void Push(const Remote::CMessage& message, std::span<const std::uint64_t> peers);
    void SendReply(const CNetAddress& to, std::int32_t tag, Datagram& out);
    // Every datagram to one peer leaves here: into the answers to the bundle it sent while that is being
    // handled, else at once.
    void SendTo(const CNetAddress& to, Datagram&& datagram);
    // With m_mutex held: the answers being collected for `to`, if any.
    CReplyBundle* BundleFor(const CNetAddress& to);
    // With m_mutex held: adds the datagram; what is full comes back, to be sent outside the lock.
    std::vector<Datagram> Collect(CReplyBundle& bundle, Datagram&& datagram);
    // In bundles of at most replyBundle bytes (a message alone when it has none to share one with).
    void SendBundled(const CNetAddress& to, std::span<const Datagram> messages);
    static thread_local CReplyBundle* t_collecting;  // the bundle this thread answers, if any
    void SendError(const CNetAddress& to, std::int32_t tag, std::int32_t code, std::string_view text);

    // With m_mutex held:
    bool IsSubscribed(const CPeer& peer, TimePoint now) const;
    std::size_t CountSubscribers(TimePoint now) const;
    bool MakeRoom(TimePoint now);
    // The subscriber silent longest, when it has been silent past subscriberSilence; else end.
    std::unordered_map<std::uint64_t, CPeer>::iterator GoneSubscriber(TimePoint now);
    // Ends a subscription here; the library hears of it through the request returned, sent outside the lock.
    std::pair<std::shared_ptr<IOscLink>, COscRequest> EndSubscription(CPeer& peer);
    long SecondsUntilALeaseEnds(TimePoint now) const;
    void LetGo(std::unordered_map<std::uint64_t, CPeer>::iterator peer);
    std::int32_t NextTag(CPeer& peer);

    IOscBackend& m_backend;
    Sender m_send;
    BatchSender m_sendBatch;
    const COscLimits m_limits;
    Clock m_clock;
    std::shared_ptr<CRelay> m_relay;

    mutable std::mutex m_mutex;  // peers, the writer, the links let go
    std::condition_variable m_letGoReady;
    std::unordered_map<std::uint64_t, CPeer> m_peers;
    std::unordered_map<CNetAddress, std::uint64_t, CNetAddressHash> m_peerByAddress;
    std::vector<std::shared_ptr<IOscLink>> m_letGo;  // released outside the lock, off the receiving thread
    std::uint64_t m_nextPeerId = 1;
    COscWriter m_writer{"/"};
    bool m_stopped = false;
};

}  // namespace CPNS::Osc
