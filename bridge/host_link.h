// The link to one host's endpoint: a UDP socket connected to it on the bridge's event loop, tagged requests
// pipelined within the endpoint's in-flight limit and sent again when their replies do not come, and the
// host's pushes handed on as they arrive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "osc/address.h"
#include "osc/encoder.h"
#include "wire.h"

namespace qvbridge {

struct CLinkResult {
    int error = 0;  // 0 answered; -1 no answer in time; else the code of /chai/error
    std::string text;
    bool unanswered = false;  // the device left the request unanswered
    std::vector<CMessage> replies;
};

struct CLinkSettings {
    std::size_t window = 48;  // requests in flight; the endpoint allows 64 per peer
    std::chrono::milliseconds replyTimeout{1000};
    int attempts = 4;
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

    // Opens the socket and starts receiving; false with the reason when the socket cannot be made.
    bool Open(std::string& error);
    void Close();

    // Sends build(tag) and collects the replies that carry the tag until one for which isLast is true, then
    // calls done on the event loop. A request that fails (queue full, no answer) calls done with an error.
    void Request(Build build, IsLast isLast, Done done);
    // A message that expects no answer.
    void Send(const CPNS::Osc::Datagram& datagram);
    // Every request waiting or in flight ends with error -1 (the host went away).
    void FailAll();

    std::size_t Busy() const { return m_queue.size() + m_inflight.size(); }
    const CPNS::Osc::CNetAddress& Host() const { return m_host; }

  private:
    struct CRequest {
        Build build;
        IsLast isLast;
        Done done;
        int attempts = 0;
        std::chrono::steady_clock::time_point deadline;
        CLinkResult result;
    };

    void Receive();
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
    std::deque<std::unique_ptr<CRequest>> m_queue;
    std::unordered_map<std::int32_t, std::unique_ptr<CRequest>> m_inflight;
    std::int32_t m_nextTag = 1;
    bool m_open = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The system's form of an endpoint address.
boost::asio::ip::udp::endpoint ToEndpoint(const CPNS::Osc::CNetAddress& address);
CPNS::Osc::CNetAddress FromEndpoint(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace qvbridge
