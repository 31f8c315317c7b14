// One WebSocket client of the OSCQuery port: its liveness (pings, and closing a connection that answers
// nothing), the frames queued for it and written in turn, and its messages handed to the protocol. Its queue is
// bounded in frames and in bytes: a client that does not read as fast as the changes come is closed with the
// reason (its backlog dropped), never holding more memory or holding up the others.
//
// Two threads: its connection (the WebSocket stream, its queue, its timers) lives on one of the server's writer
// threads (its "strand", a loop of its own), what it listens to and what its messages do on the bridge's loop.
// The loop hands it frames with Deliver (in order: one writer thread runs each strand), the strand hands the
// loop the client's messages, its arrival and its end. Neither holds the other's state.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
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
    // `page`: the page's own id (kPageExtension), or empty. `strand`: the loop its connection is moved to
    // (the socket stays where it is when the system cannot move it).
    CWsSession(COscQueryServer& server, boost::asio::ip::tcp::socket socket, std::size_t strandIndex,
               boost::asio::io_context& strand, bool subs, bool nodes, std::string page = {});

    bool Subs() const { return m_subs; }
    bool Nodes() const { return m_nodes; }
    const std::string& Page() const { return m_page; }
    // Loop thread. Another connection of the same page took its place: closed, and nothing it still delivers
    // is applied.
    void Replaced();

    // Loop thread: the handshake is answered on the strand.
    void Run(CHttpRequest request);
    // Loop thread. Whether it listens to anything at all (and is not closing).
    bool Listening() const { return !m_closing && !m_listens.empty(); }
    // Loop thread. Whether it listens to `address` or to a node above it.
    bool Listens(std::string_view address) const;
    bool ListensTo(std::string_view address) const { return m_listens.find(address) != m_listens.end(); }

    // A frame for the client: one text or one binary message, shared by every client it goes to.
    struct CFrame {
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const std::vector<std::uint8_t>> binary;
        std::size_t Size() const { return binary ? binary->size() : text ? text->size() : 0; }
    };
    // The loop its connection runs on: frames for it are posted there, to Deliver.
    boost::asio::any_io_executor Strand() { return m_ws.get_executor(); }
    // Strand. The frame queued, or the client closed when it is past its bounds.
    void Deliver(CFrame frame);
    // Loop thread. Deliver on the strand, for a single frame (an answer); a change's frames to many clients
    // go in one job per strand (COscQueryServer).
    void Queue(CFrame frame);
    // Any thread. The frames waiting (as last counted on the strand).
    std::size_t Waiting() const { return m_waiting.load(std::memory_order_relaxed); }
    // Any thread. Their bytes (as last counted on the strand).
    std::size_t WaitingBytes() const { return m_waitingBytes.load(std::memory_order_relaxed); }
    // Any thread: the socket is closed on the strand.
    void Close() override;
    // Which of the server's loops runs its strand (COscQueryServer::NextStrand).
    std::size_t StrandIndex() const { return m_strandIndex; }

  private:
    using Clock = std::chrono::steady_clock;

    void Accepted();
    void CloseNow();
    void Watch();
    void Read();
    // Loop thread: a message the strand read.
    void OnMessage(bool text, const std::vector<std::uint8_t>& bytes);
    void Write();
    // Past its queue's bounds: what waits is dropped, and the close frame says why once the frame being
    // written is out; a client that takes nothing for kWsCloseWait is cut.
    void Overflow();
    void SendClose();

    COscQueryServer& m_server;
    // Strand.
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::beast::flat_buffer m_buffer;
    std::deque<CFrame> m_queue;
    std::size_t m_queuedBytes = 0;
    std::atomic<std::size_t> m_waiting{0};
    std::atomic<std::size_t> m_waitingBytes{0};
    const std::size_t m_maxFrames, m_maxBytes;
    std::size_t m_strandIndex = 0;  // 0: the bridge's loop, k: the k-th writer thread
    bool m_writing = false;
    // Loop thread.
    CListens m_listens;
    // Set by either: the loop then applies nothing the client sends, the strand queues nothing more.
    std::atomic<bool> m_closing{false};
    // Strand.
    std::string m_closeReason;  // a close frame to send once the write in flight is done
    boost::asio::steady_timer m_liveness;
    Clock::time_point m_heard;
    std::string m_peer;  // for what is said of it
    const bool m_subs, m_nodes;
    const std::string m_page;
};

}  // namespace qvbridge
