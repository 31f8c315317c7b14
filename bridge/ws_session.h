// One WebSocket client of the OSCQuery port: its liveness (pings, and closing a connection that answers
// nothing), the frames queued for it and written in turn, and its messages handed to the protocol.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connections.h"
#include "oscquery_protocol.h"

namespace qvbridge {

class COscQueryServer;

class CWsSession : public CConnection, public std::enable_shared_from_this<CWsSession> {
  public:
    CWsSession(COscQueryServer& server, boost::asio::ip::tcp::socket socket, bool subs, bool nodes);

    bool Subs() const { return m_subs; }
    bool Nodes() const { return m_nodes; }

    void Run(CHttpRequest request);
    bool Listens(const std::string& address) const;
    bool ListensTo(const std::string& address) const { return m_listens.count(address) != 0; }
    void Queue(std::shared_ptr<const std::string> text,
               std::shared_ptr<const std::vector<std::uint8_t>> binary);
    std::size_t Waiting() const { return m_queue.size(); }
    void Close() override;

  private:
    struct CFrame {
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const std::vector<std::uint8_t>> binary;
    };
    using Clock = std::chrono::steady_clock;

    void Watch();
    void Read();
    void OnMessage();
    void Write();

    COscQueryServer& m_server;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::beast::flat_buffer m_buffer;
    std::set<std::string> m_listens;
    std::deque<CFrame> m_queue;
    bool m_closing = false;
    boost::asio::steady_timer m_liveness;
    Clock::time_point m_heard;
    const bool m_subs, m_nodes;
};

}  // namespace qvbridge
