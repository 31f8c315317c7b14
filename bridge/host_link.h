// The link to one host's endpoint: a UDP socket connected to it on the bridge's event loop, tagged requests
// pipelined within the endpoint's in-flight limit and sent again when their replies do not come, and the
// host's pushes handed on as they arrive. With the endpoint's token, a session is opened first (challenge and
// response), every datagram is sealed on the way out and opened on the way in, and a new session is opened
// when the host stops answering (it restarted or let the session go).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chai/wire/address.h"
#include "chai/wire/client_session.h"
#include "chai/wire/encoder.h"
#include "chai/wire/received.h"

namespace qvbridge {

// A message as received (host replies and pushes, what plain OSC clients send), from the wire codec.
using CMessage = CPNS::Osc::CReceived;
using CArg = CPNS::Osc::CReceivedArg;
using CPNS::Osc::DecodeDatagram;

struct CLinkResult {
    int error = 0;  // 0 answered; -1 no answer in time; else the code of /chai/error
    std::string text;
    bool unanswered = false;  // the device left the request unanswered
    std::vector<CMessage> replies;
};

struct CLinkSettings {
    std::size_t window = 64;  // requests in flight: all that the endpoint allows per peer
    // Requests that go out together share a datagram (an OSC bundle, handled by the host in order) up to
    // this size: one Ethernet frame, so that a bundle is never fragmented on the way.
    std::size_t bundleBytes = 1400;
    std::chrono::milliseconds replyTimeout{300};
    int attempts = 6;
    std::size_t maxQueued = 1 << 20;  // requests waiting for a place in the window
};

// Which messages are pushes: they carry no tag.
bool IsPush(const std::string& address);

class CHostLink {
  public:
    using Build = std::function<CPNS::Osc::Datagram(std::int32_t tag)>;
    using IsLast = std::function<bool(const CMessage&)>;
    using Done = std::function<void(CLinkResult&&)>;

    CHostLink(boost::asio::io_context& io, const CPNS::Osc::CNetAddress& host, CLinkSettings settings,
              std::function<void(CMessage&&)> onPush);
    ~CHostLink();
    CHostLink(const CHostLink&) = delete;
    CHostLink& operator=(const CHostLink&) = delete;

    // Before Open: the endpoint's token. `refused` is called on the loop, with the reason, when the host
    // answers the hello that the token is wrong or that it takes none; requests then wait. `renewed` is
    // called when a later session replaces the first (the host forgot the peer's subscription with it).
    void UseToken(std::string_view token, std::function<void(const std::string&)> refused,
                  std::function<void()> renewed);

    // Opens the socket and starts receiving; false with the reason when the socket cannot be made.
    bool Open(std::string& error);
    void Close();

    // Sends build(tag) and collects the replies that carry the tag until one for which isLast is true, then
    // calls done on the event loop. A request that fails (queue full, no answer) calls done with an error.
    // Waiting requests go out by priority, lowest first, each priority in the order they came.
    void Request(Build build, IsLast isLast, Done done, std::uint64_t priority = 0);
    // A message that expects no answer.
    void Send(const CPNS::Osc::Datagram& datagram);
    // A message that expects no answer, bundled with the others of this loop turn (after what went before).
    void Post(CPNS::Osc::Datagram datagram) { Enqueue(std::move(datagram)); }
    // Every request waiting or in flight ends with error -1 (the host went away).
    void FailAll();

    std::size_t Busy() const { return m_queue.Size() + m_inflight.size(); }
    const CPNS::Osc::CNetAddress& Host() const { return m_host; }
    // The socket's own end (nothing is sent to it from the bridge).
    boost::asio::ip::udp::endpoint Local() const;
    // The host's port was refused (nothing listens there: the host is gone, not stalled) since the last
    // datagram from it.
    bool PortRefused() const { return m_portRefused; }
    // Datagrams received from the host and sent to it since Open (bundles count once).
    std::uint64_t DatagramsIn() const { return m_datagramsIn; }
    std::uint64_t DatagramsOut() const { return m_datagramsOut; }

  private:
    // Datagrams handled in one turn of the loop at most, so that the loop's other work has its turn.
    static constexpr std::size_t kBurst = 64;
    static constexpr std::size_t kBundleHeader =
        16;  // "#bundle" and the time tag; each element adds its size

    struct CRequest {
        Build build;
        IsLast isLast;
        Done done;
        std::uint64_t priority = 0;
        int attempts = 0;
        std::chrono::steady_clock::time_point deadline;
        CLinkResult result;
    };

    // Requests waiting for a place in the window, by priority.
    class CQueue {
      public:
        void PushBack(std::unique_ptr<CRequest> r) { Push(std::move(r), false); }
        void PushFront(std::unique_ptr<CRequest> r) { Push(std::move(r), true); }
        std::unique_ptr<CRequest> PopFront();
        bool Empty() const { return m_size == 0; }
        std::size_t Size() const { return m_size; }

      private:
        void Push(std::unique_ptr<CRequest> r, bool front);
        std::map<std::uint64_t, std::deque<std::unique_ptr<CRequest>>> m_byPriority;
        std::size_t m_size = 0;
    };

    // Requests go out only in a session when there is a token.
    bool Ready() const { return !m_session || m_session->Established(); }
    std::int32_t NextTag();
    void SendRaw(const CPNS::Osc::Datagram& datagram);
    // Requests started in one turn of the loop leave together, in bundles, once the turn is over.
    void Enqueue(CPNS::Osc::Datagram datagram);
    void Flush();
    // What waits leaves now, in one datagram (a bundle when more than one).
    void SendOutgoing();
    void ClearOutgoing();
    // The exchange that opens a session: starts over at the first hello; the in-flight requests wait for it.
    void BeginHello();
    void SendHello();
    // True when the datagram belonged to the exchange.
    bool OnHelloDatagram(std::span<const std::uint8_t> datagram);
    void HelloTick(std::chrono::steady_clock::time_point now);
    void Receive();
    // One receive's outcome; false when nothing came (the socket's queue is empty, or the port refused).
    bool Received(const boost::system::error_code& ec, std::size_t size);
    void OnDatagram(std::size_t size);
    void Pump();
    void Start(std::unique_ptr<CRequest> request);
    void Finish(std::unique_ptr<CRequest> request);
    void Tick();

    boost::asio::io_context& m_io;
    CPNS::Osc::CNetAddress m_host;
    CLinkSettings m_settings;
    std::function<void(CMessage&&)> m_onPush;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::steady_timer m_timer;
    std::vector<std::uint8_t> m_buffer;
    CQueue m_queue;
    std::unordered_map<std::int32_t, std::unique_ptr<CRequest>> m_inflight;
    std::int32_t m_nextTag = 1;
    std::vector<CPNS::Osc::Datagram> m_outgoing;        // started, not sent yet: one bundle's worth at most
    std::size_t m_outgoingBytes = kBundleHeader;        // m_outgoing's size as a bundle
    std::vector<std::unique_ptr<CRequest>> m_finished;  // ended, their done still to call
    bool m_flushPosted = false;
    bool m_open = false;
    bool m_portRefused = false;
    std::uint64_t m_datagramsIn = 0, m_datagramsOut = 0;
    std::unique_ptr<CPNS::Osc::COscClientSession> m_session;  // with a token
    std::function<void(const std::string&)> m_refused;
    std::function<void()> m_renewed;
    bool m_handshaking = false;
    bool m_refusedOnce = false;
    int m_helloAttempts = 0;
    std::chrono::steady_clock::time_point m_helloDeadline;
    std::optional<CPNS::Osc::Datagram> m_answer;  // the second hello, once the challenge came
    std::uint64_t m_sessions = 0;                 // sessions opened
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The system's form of an endpoint address.
boost::asio::ip::udp::endpoint ToEndpoint(const CPNS::Osc::CNetAddress& address);
CPNS::Osc::CNetAddress FromEndpoint(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace qvbridge
