// OSCQuery on one TCP port, on Boost.Beast: the transport. It accepts connections (HTTP ones in
// http_session.h, WebSockets in ws_session.h) and fans out to the WebSocket clients: values as binary OSC
// frames to those that listen, PATH_ADDED, PATH_REMOVED and PATH_CHANGED to every client. What a request is
// answered and what a client's message does is the protocol's (oscquery_protocol.h).
//
// The WebSocket clients' connections are shared out among a few writer threads (--ws-threads), each a loop of
// its own: the bridge's loop chooses each change's frames and hands each writer thread its clients' share in
// one job, so that the writes of one change go out side by side.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chai/wire/address.h"
#include "connections.h"
#include "options.h"
#include "oscquery_protocol.h"

namespace qvbridge {

class CBridge;
class CWsSession;

inline constexpr std::chrono::seconds kWsIdleTimeout{20};  // a WebSocket that answers nothing, ping included
// Frames waiting for a slow client (and their bytes, COptions::wsQueueBytes); past either it is closed.
inline constexpr std::size_t kMaxWsQueue = 1024;
inline constexpr std::size_t kMaxWsClients = kDefaultWsClients;  // WebSocket clients at once, by default
inline constexpr std::size_t kMaxHttpConnections = 64;           // HTTP connections at once (not WebSockets)
inline constexpr std::size_t kMaxConnectionsPerAddress = 16;  // of each kind from one address beyond loopback

// One message of a change, encoded once: the control's own (`sub` false) or a value sub-address's.
struct CStreamedValue {
    std::string address;
    bool sub = false;
    std::shared_ptr<const std::vector<std::uint8_t>> message;
};

class COscQueryServer {
  public:
    COscQueryServer(boost::asio::io_context& io, CBridge& bridge);
    ~COscQueryServer();
    bool Open(const CPNS::Osc::CNetAddress& address, std::string& error);
    void Close();
    CPNS::Osc::CNetAddress Local() const { return m_local; }

    // One change's messages (those of `control`'s own address and of its sub-addresses), in one frame for each client
    // that listens to any of them: those of the addresses it listens to (or to a node above them), a
    // sub-address's only when it asked for sub-addresses or listens to that very one; the message alone, or
    // a bundle of them. The clients are walked once, and each distinct frame is made once.
    void Stream(const std::string& control, std::span<const CStreamedValue> values);
    // Which WebSocket clients a text message is for: all, those that take tree changes as paths (the
    // proposal's form), or those that asked for PATH_ADDED with the node.
    enum class Audience { Every, Paths, Nodes };
    // A text message for the audience; a value sub-address's (`sub`) only for those that asked for them.
    void Announce(const std::string& text, bool sub = false, Audience audience = Audience::Every);
    // A PATH_ADDED with the node for the clients that asked for it: `make(subs)` gives the message, made
    // at most once for each form.
    void AnnounceNode(const std::function<std::string(bool subs)>& make, bool sub);
    // Loop thread. Whether a client asked for PATH_ADDED with the node.
    bool HasNodeListeners() const;
    // Loop thread. Whether any WebSocket client is connected: without one, announcements need not be made.
    bool HasListeners() const;
    // Loop thread. The most frames, and the most bytes, waiting at any one WebSocket client: announcements
    // wait while either is high.
    std::size_t Backlog() const;
    std::size_t BacklogBytes() const;

    // What requests are answered and what clients' messages do.
    COscQueryProtocol& Protocol() { return m_protocol; }
    CBridge& Bridge() { return m_bridge; }
    // HTTP connections: counted, idle ones closed to make room for new ones (connections.h).
    CConnections& Connections() { return m_connections; }
    // WebSocket clients: counted against --ws-clients, never closed for another.
    CConnections& WsClients() { return m_wsClients; }
    // Frames and bytes that may wait at one WebSocket client.
    std::size_t QueueFrames() const;
    std::size_t QueueBytes() const;
    // Loop thread.
    void Add(const std::shared_ptr<CWsSession>& session);
    void Remove(const std::weak_ptr<CWsSession>& session);
    // Loop thread. The loop for the next WebSocket client's connection, in turn: writer thread k's (index
    // k, from 1), or the bridge's own (index 0) when there are none.
    std::pair<std::size_t, boost::asio::io_context&> NextStrand();
    // Any thread: f on the bridge's loop, unless the server is gone by then.
    template <typename F>
    void OnLoop(F f) {
        boost::asio::post(m_io, [alive = std::weak_ptr<bool>(m_alive), f = std::move(f)]() mutable {
            if (!alive.expired()) {
                f();
            }
        });
    }

  private:
    void Accept();
    void StartWriters(std::size_t count);
    void StopWriters();
    // Frames for many clients: each writer thread's share in one job.
    class CDeliveries;

    boost::asio::io_context& m_io;
    CBridge& m_bridge;
    boost::asio::ip::tcp::acceptor m_acceptor;
    CPNS::Osc::CNetAddress m_local;
    COscQueryProtocol m_protocol;
    std::list<std::weak_ptr<CWsSession>> m_sessions;
    CConnections m_connections{kMaxHttpConnections, kMaxConnectionsPerAddress};
    CConnections m_wsClients;
    boost::asio::steady_timer m_acceptPause;  // out of descriptors: accepting again a little later
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    struct CWriter {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<CWriter>> m_writers;
    std::size_t m_nextWriter = 0;
};

}  // namespace qvbridge
