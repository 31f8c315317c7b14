// One WebSocket client of the OSCQuery port: its liveness (pings, and closing a connection that answers
// nothing), the frames queued for it and written in turn, and its messages handed to the protocol. Its queue is
// bounded in frames and in bytes: a client that does not read as fast as the changes come is closed with the
// reason (its backlog dropped), never holding more memory or holding up the others.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "connections.h"
#include "oscquery_protocol.h"

namespace qvbridge {

class COscQueryServer;

// How long a client that was closed for reading too slowly has to take its close frame before its
// connection is cut.
inline constexpr std::chrono::seconds kWsCloseWait{5};
// The system's send buffer of a WebSocket client's connection, fixed: left to grow by itself it would take
// megabytes for a client that does not read (beyond the bridge's own bounds, and from every connection's share).
inline constexpr int kWsSendBuffer = 512 << 10;

class CWsSession : public CConnection, public std::enable_shared_from_this<CWsSession> {
  public:
    // `page`: the page's own id (kPageExtension), or empty.
    CWsSession(COscQueryServer& server, boost::asio::ip::tcp::socket socket, bool subs, bool nodes,
               std::string page = {});

    bool Subs() const { return m_subs; }
    bool Nodes() const { return m_nodes; }
    const std::string& Page() const { return m_page; }
    // Another connection of the same page took its place: closed, and nothing it still delivers is applied.
    void Replaced();

    void Run(CHttpRequest request);
    // Whether it listens to anything at all (and is not closing).
    bool Listening() const { return !m_closing && !m_listens.empty(); }
    // Whether it listens to `address` or to a node above it.
    bool Listens(std::string_view address) const;
    bool ListensTo(std::string_view address) const { return m_listens.find(address) != m_listens.end(); }
    void Queue(std::shared_ptr<const std::string> text,
               std::shared_ptr<const std::vector<std::uint8_t>> binary);
    std::size_t Waiting() const { return m_queue.size(); }
    std::size_t WaitingBytes() const { return m_queuedBytes; }
    void Close() override;

  private:
    struct CFrame {
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const std::vector<std::uint8_t>> binary;
        std::size_t Size() const { return binary ? binary->size() : text ? text->size() : 0; }
    };
    using Clock = std::chrono::steady_clock;

    void Watch();
    void Read();
    void OnMessage();
    void Write();
    // Past its queue's bounds: what waits is dropped, and the close frame says why once the frame being
    // written is out; a client that takes nothing for kWsCloseWait is cut.
    void Overflow();
    void SendClose();

    COscQueryServer& m_server;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::beast::flat_buffer m_buffer;
    CListens m_listens;
    std::deque<CFrame> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_closing = false;
    bool m_writing = false;
    std::string m_closeReason;  // a close frame to send once the write in flight is done
    boost::asio::steady_timer m_liveness;
    Clock::time_point m_heard;
    std::string m_peer;  // for what is said of it
    const bool m_subs, m_nodes;
    const std::string m_page;
};

}  // namespace qvbridge
