// The OSCQuery command protocol, apart from how bytes travel: the answer to each HTTP request (the namespace
// as JSON with attribute queries and HOST_INFO, the web surface's files under /ui/, snapshots, MIDI learn, the
// token's doors) and what a WebSocket client's message does (LISTEN and IGNORE, sets as binary OSC). The
// transport (oscquery_server.h, http_session.h, ws_session.h) reads requests and writes what this gives.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chai/wire/address.h"

namespace qvbridge {

class CBridge;
class CNamespaceStream;
class CWebAccess;

inline constexpr std::size_t kMaxListens = 4096;  // LISTEN paths per client
inline constexpr std::size_t kMaxRequestBody = 64 << 10;

// Extensions a client asks for in the query of a request (the WebSocket upgrade's included): a control's
// value sub-addresses as its children and their values streamed; PATH_ADDED carrying the node's JSON.
inline constexpr const char* kSubsExtension = "QV_SUBS";
inline constexpr const char* kNodesExtension = "QV_PATH_ADDED_NODE";
// A page's own id on its WebSocket upgrade (`QV_PAGE=ID`): the WebSocket a page opens again after losing its
// link replaces the one it lost, so that what the lost one still delivers late (a set a user made before the
// link went, held in a retransmitting connection) is never applied over what happened since.
inline constexpr const char* kPageExtension = "QV_PAGE";

// The paths a WebSocket client listens to (looked up by view as well).
using CListens = std::set<std::string, std::less<>>;

using CHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using CHttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A one-line text/plain answer (errors say why in it).
CHttpResponse TextAnswer(const CHttpRequest& req, boost::beast::http::status status, const std::string& body);
// The query's parameters: "VALUE&token=x" -> {"VALUE", ""}, {"token", "x"}.
std::vector<std::pair<std::string, std::string>> QueryParameters(std::string_view query);
// A page id as kPageExtension takes it: 16 to 64 letters, digits, '-' or '_'.
bool PageIdValid(std::string_view id);

class COscQueryProtocol {
  public:
    explicit COscQueryProtocol(CBridge& bridge);
    ~COscQueryProtocol();
    // Once the port is known (the session cookie's name carries it).
    void Open(const CPNS::Osc::CNetAddress& local);
    CBridge& Bridge() { return m_bridge; }

    // The answer to one HTTP request (not an upgrade) that came in on `via` (the connection's local end).
    // With `stream`, a GET of a node over HTTP/1.1 is answered with the head alone and its body as a stream
    // in `*stream`, for the session to send a slice at a time.
    CHttpResponse Handle(const CHttpRequest& request, const boost::asio::ip::tcp::endpoint& via = {},
                         std::unique_ptr<CNamespaceStream>* stream = nullptr);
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

    // One message from a WebSocket client (a text command, or binary OSC): its LISTEN paths change in
    // `listens`, sets go to the host; each refusal is handed to `error` as the text message to send back.
    void OnWsMessage(bool text, std::span<const std::uint8_t> data, CListens& listens,
                     const std::function<void(std::string)>& error);

  private:
    CHttpResponse HostInfo(const CHttpRequest& request, const boost::asio::ip::tcp::endpoint& via);

    CBridge& m_bridge;
    CPNS::Osc::CNetAddress m_local;
    std::filesystem::path m_ui;
    std::unique_ptr<CWebAccess> m_access;
};

// The default ui folder: share/quorvantis/ui beside the folder of the running program.
std::filesystem::path DefaultUiFolder();

}  // namespace qvbridge
