// OSCQuery on one TCP port, on Boost.Beast: the namespace as JSON over HTTP with attribute queries and
// HOST_INFO, the web surface's files under /ui/, and the WebSocket: LISTEN and IGNORE, values streamed as
// binary OSC frames, PATH_ADDED, PATH_REMOVED and PATH_CHANGED to every client, sets as binary OSC frames.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "chai/wire/address.h"
#include "connections.h"

namespace qvbridge {

class CBridge;
class CWsSession;
class CWebAccess;

inline constexpr std::chrono::seconds kWsIdleTimeout{20};  // a WebSocket that answers nothing, ping included
inline constexpr std::size_t kMaxWsQueue = 1024;  // frames waiting for a slow client; past it, it is closed
inline constexpr std::size_t kMaxWsClients = 64;  // connections at once (HTTP and WebSocket)
inline constexpr std::size_t kMaxConnectionsPerAddress = 16;  // from one address beyond loopback
inline constexpr std::size_t kMaxListens = 4096;              // LISTEN paths per client
inline constexpr std::size_t kMaxRequestBody = 64 << 10;

// Extensions a client asks for in the query of a request (the WebSocket upgrade's included): a control's
// value sub-addresses as its children and their values streamed; PATH_ADDED carrying the node's JSON.
inline constexpr const char* kSubsExtension = "QV_SUBS";
inline constexpr const char* kNodesExtension = "QV_PATH_ADDED_NODE";

using CHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using CHttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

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

    // The answer to one HTTP request (not an upgrade) that came in on `via` (the connection's local end).
    CHttpResponse Handle(const CHttpRequest& request, const boost::asio::ip::tcp::endpoint& via = {});
    // A request of the snapshots (/bridge/snapshots...): true when it is one, answered through `answer`, at
    // once or when a recall ends.
    bool Snapshots(const CHttpRequest& request, std::function<void(CHttpResponse)> answer);
    // POST /bridge/midi/learn and /bridge/midi/forget with {"path": ADDRESS}; nothing for other requests.
    std::optional<CHttpResponse> MidiLearn(const CHttpRequest& request);
    // Whether the request may be served (the token or a browser's session, when a token is set).
    bool Admitted(const CHttpRequest& request) const;
    // The answer to a request whose token is wrong (401), or whose address must wait after wrong ones (429);
    // nothing for a request without a token or with the right one, which goes on.
    std::optional<CHttpResponse> Refusal(const CHttpRequest& request, const boost::asio::ip::address& from);
    // A WebSocket upgrade from a browser page: only from the bridge's own origin (its Origin names the Host
    // that the request was sent to).
    bool SameOrigin(const CHttpRequest& request) const;
    CBridge& Bridge() { return m_bridge; }
    // Connections: counted, idle ones closed to make room for new ones (connections.h).
    CConnections& Connections() { return m_connections; }
    void Add(const std::shared_ptr<CWsSession>& session);
    void Remove(const CWsSession* session);

  private:
    void Accept();
    CHttpResponse HostInfo(const CHttpRequest& request, const boost::asio::ip::tcp::endpoint& via);

    boost::asio::io_context& m_io;
    CBridge& m_bridge;
    boost::asio::ip::tcp::acceptor m_acceptor;
    CPNS::Osc::CNetAddress m_local;
    std::filesystem::path m_ui;
    std::unique_ptr<CWebAccess> m_access;  // once the port is known: the session cookie's name carries it
    std::list<std::weak_ptr<CWsSession>> m_sessions;
    CConnections m_connections{kMaxWsClients, kMaxConnectionsPerAddress};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The default ui folder: share/quorvantis/ui beside the folder of the running program.
std::filesystem::path DefaultUiFolder();

}  // namespace qvbridge
