// OSCQuery on one TCP port, on Boost.Beast: the transport. It accepts connections (HTTP ones in
// http_session.h, WebSockets in ws_session.h) and fans out to the WebSocket clients: values as binary OSC
// frames to those that listen, PATH_ADDED, PATH_REMOVED and PATH_CHANGED to every client. What a request is
// answered and what a client's message does is the protocol's (oscquery_protocol.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "chai/wire/address.h"
#include "connections.h"
#include "oscquery_protocol.h"

namespace qvbridge {

class CBridge;
class CWsSession;

inline constexpr std::chrono::seconds kWsIdleTimeout{20};  // a WebSocket that answers nothing, ping included
inline constexpr std::size_t kMaxWsQueue = 1024;  // frames waiting for a slow client; past it, it is closed
inline constexpr std::size_t kMaxWsClients = 64;  // connections at once (HTTP and WebSocket)
inline constexpr std::size_t kMaxConnectionsPerAddress = 16;  // from one address beyond loopback

class COscQueryServer {
  public:
    COscQueryServer(boost::asio::io_context& io, CBridge& bridge);
    ~COscQueryServer();
    bool Open(const CPNS::Osc::CNetAddress& address, std::string& error);
    void Close();
    CPNS::Osc::CNetAddress Local() const { return m_local; }

    // A value frame for the clients that listen to `address` (or to a node above it); a value
    // sub-address's (`sub`) only for those that asked for sub-addresses.
    void Stream(const std::string& address, const std::shared_ptr<const std::vector<std::uint8_t>>& frame,
                bool sub = false);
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
    // Loop thread. The most frames waiting at any one WebSocket client: announcements wait while it is high.
    std::size_t Backlog() const;

    // What requests are answered and what clients' messages do.
    COscQueryProtocol& Protocol() { return m_protocol; }
    CBridge& Bridge() { return m_bridge; }
    // Connections: counted, idle ones closed to make room for new ones (connections.h).
    CConnections& Connections() { return m_connections; }
    void Add(const std::shared_ptr<CWsSession>& session);
    void Remove(const CWsSession* session);

  private:
    void Accept();

    boost::asio::io_context& m_io;
    CBridge& m_bridge;
    boost::asio::ip::tcp::acceptor m_acceptor;
    CPNS::Osc::CNetAddress m_local;
    COscQueryProtocol m_protocol;
    std::list<std::weak_ptr<CWsSession>> m_sessions;
    CConnections m_connections{kMaxWsClients, kMaxConnectionsPerAddress};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qvbridge
