#include "oscquery_server.h"

#include "midi/midi_nodes.h"
#include "midi/midi_service.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "access.h"
#include "bridge.h"
#include "connect/connect_info.h"
#include "host_link.h"
#include "listen_socket.h"
#include "network/interfaces.h"
#include "network/served.h"
#include "osc_pattern.h"
#include "program.h"
#include "service.h"
#include "static_files.h"
#include "web_access.h"

namespace qvbridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

CHttpResponse Text(const CHttpRequest& req, http::status status, const std::string& body) {
    CHttpResponse res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = body + "\n";
    res.prepare_payload();
    return res;
}

// A JSON body already written as text.
CHttpResponse JsonText(const CHttpRequest& req, std::string&& body) {
    CHttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

CHttpResponse Json(const CHttpRequest& req, const json& body) {
    return JsonText(req, body.dump());
}

// The query's parameters: "VALUE&token=x" -> {"VALUE", ""}, {"token", "x"}.
std::vector<std::pair<std::string, std::string>> QueryParameters(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        std::size_t eq = part.find('=');
        auto name = PercentDecode(part.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                  : PercentDecode(part.substr(eq + 1));
        if (name && value && !name->empty()) {
            out.emplace_back(*name, *value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return out;
}

const std::set<std::string>& KnownAttributes() {
    static const std::set<std::string> known{
        "FULL_PATH", "CONTENTS", "TYPE",    "VALUE",    "RANGE",      "ACCESS", "DESCRIPTION", "UNIT",
        "CLIPMODE",  "QV_ROLE",  "QV_KIND", "QV_ITEMS", "QV_DISPLAY", "QV_ID",  "QV_STALE",    "QV_INDEX"};
    return known;
}

}  // namespace

// One WebSocket client: its LISTEN paths and the frames queued for it.
class CWsSession : public CConnection, public std::enable_shared_from_this<CWsSession> {
  public:
    CWsSession(COscQueryServer& server, tcp::socket socket, bool subs, bool nodes)
        : m_server(server),
          m_ws(std::move(socket)),
          m_liveness(m_ws.get_executor()),
          m_subs(subs),
          m_nodes(nodes) {}

    bool Subs() const { return m_subs; }
    bool Nodes() const { return m_nodes; }

    void Run(CHttpRequest request) {
        // A tablet that went to sleep or off the network leaves its connection half open: a ping after half the
        // idle time, and without any frame or pong by its end the connection is closed.
        websocket::stream_base::timeout timeouts =
            websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = kWsIdleTimeout;
        timeouts.keep_alive_pings = true;
        m_ws.set_option(timeouts);
        m_ws.read_message_max(kMaxRequestBody);
        m_ws.control_callback([this](websocket::frame_type, beast::string_view) { m_heard = Clock::now(); });
        auto self = shared_from_this();
        m_ws.async_accept(request, [self](beast::error_code ec) {
            if (ec) {
                return;
            }
            self->m_server.Add(self);
            self->m_heard = Clock::now();
            self->Watch();
            self->Read();
        });
    }

    bool Listens(const std::string& address) const {
        if (m_listens.empty()) {
            return false;
        }
        for (std::string a = address;; a = ParentOf(a)) {
            if (m_listens.count(a) != 0) {
                return true;
            }
            if (a == "/") {
                return false;
            }
        }
    }

    bool ListensTo(const std::string& address) const { return m_listens.count(address) != 0; }

    void Queue(std::shared_ptr<const std::string> text,
               std::shared_ptr<const std::vector<std::uint8_t>> binary) {
        if (m_closing) {
            return;
        }
        if (m_queue.size() >= kMaxWsQueue) {
            // A client that cannot keep up would hold everything it missed: it goes, and may come back.
            m_closing = true;
            beast::get_lowest_layer(m_ws).close();
            return;
        }
        m_queue.push_back({std::move(text), std::move(binary)});
        if (m_queue.size() == 1) {
            Write();
        }
    }

    std::size_t Waiting() const { return m_queue.size(); }

    void Close() override {
        m_closing = true;
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).socket().close(ec);
    }

  private:
    struct CFrame {
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const std::vector<std::uint8_t>> binary;
    };

    // Beast's own idle timer is re-armed by each read it starts: what was heard last (a frame, a pong) is checked
    // here as well, so that a peer that answers nothing is let go however the reads went.
    void Watch() {
        std::weak_ptr<CWsSession> weak = shared_from_this();
        m_liveness.expires_after(std::chrono::seconds(1));
        m_liveness.async_wait([weak](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->m_closing) {
                return;
            }
            if (Clock::now() - self->m_heard > kWsIdleTimeout) {
                self->Close();
                return;
            }
            self->Watch();
        });
    }

    void Read() {
        auto self = shared_from_this();
        m_ws.async_read(m_buffer, [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->m_server.Remove(self.get());
                return;
            }
            self->m_heard = Clock::now();
            self->OnMessage();
            self->m_buffer.consume(self->m_buffer.size());
            self->Read();
        });
    }

    void Error(const std::string& why) {
        Queue(std::make_shared<const std::string>(json{{"COMMAND", "ERROR"}, {"DATA", why}}.dump()), nullptr);
    }

    void OnMessage() {
        auto data = m_buffer.data();
        if (!m_ws.got_text()) {
            std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
            const char* fault = nullptr;
            std::vector<CMessage> messages = DecodeDatagram(bytes, &fault);
            if (messages.empty()) {
                Error(std::string("not an OSC message: ") + (fault != nullptr ? fault : "empty"));
                return;
            }
            for (const CMessage& m : messages) {
                if (IsPattern(m.address)) {
                    std::string why;
                    for (const std::string& address : m_server.Bridge().Resolve(m.address, why)) {
                        const CNode* node = m_server.Bridge().Space().Find(address);
                        if (m.args.size() == 1 && node != nullptr && node->kind == CNode::Kind::Control) {
                            if (std::string refused = m_server.Bridge().Set(address, m.args[0]);
                                !refused.empty()) {
                                Error(address + ": " + refused);
                            }
                        }
                    }
                    if (!why.empty() || m.args.size() != 1) {
                        Error(m.address + ": " + (why.empty() ? "a pattern takes one value" : why));
                    }
                    continue;
                }
                if (m.args.empty() && m_server.Bridge().Triggers(m.address)) {
                    m_server.Bridge().Set(m.address, CArg{'I', 0, 0, {}});
                    continue;
                }
                if (m.args.size() != 1) {
                    Error(m.address + ": one value");
                    continue;
                }
                std::string why = m_server.Bridge().Set(m.address, m.args[0]);
                if (!why.empty()) {
                    Error(m.address + ": " + why);
                }
            }
            return;
        }
        json message =
            json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()), nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("COMMAND") ||
            !message["COMMAND"].is_string()) {
            Error("expected {\"COMMAND\": ..., \"DATA\": ...}");
            return;
        }
        std::string command = message["COMMAND"];
        if (command == "LISTEN" || command == "IGNORE") {
            if (!message.contains("DATA") || !message["DATA"].is_string()) {
                Error(command + " takes a path in DATA");
                return;
            }
            std::string path = message["DATA"];
            if (path.size() > 1 && path.back() == '/') {
                path.pop_back();
            }
            if (command == "IGNORE") {
                m_listens.erase(path);
            } else if (m_server.Bridge().Space().Find(path) == nullptr) {
                Error("no such path: " + path);
            } else if (m_listens.size() >= kMaxListens) {
                Error("too many paths listened to");
            } else {
                m_listens.insert(path);
            }
            return;
        }
        Error("unknown command " + command);
    }

    void Write() {
        auto self = shared_from_this();
        CFrame& f = m_queue.front();
        auto done = [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->m_closing = true;
                return;
            }
            self->m_queue.pop_front();
            if (!self->m_queue.empty()) {
                self->Write();
            }
        };
        if (f.binary) {
            m_ws.binary(true);
            m_ws.async_write(asio::buffer(*f.binary), done);
        } else {
            m_ws.text(true);
            m_ws.async_write(asio::buffer(*f.text), done);
        }
    }

    COscQueryServer& m_server;
    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    std::set<std::string> m_listens;
    std::deque<CFrame> m_queue;
    bool m_closing = false;
    using Clock = std::chrono::steady_clock;
    asio::steady_timer m_liveness;
    Clock::time_point m_heard;
    const bool m_subs, m_nodes;
};

namespace {

// One HTTP connection: requests in turn, until it closes or becomes a WebSocket.
class CHttpSession : public CConnection, public std::enable_shared_from_this<CHttpSession> {
  public:
    CHttpSession(COscQueryServer& server, tcp::socket socket)
        : m_server(server), m_stream(std::move(socket)) {}

    void Close() override {
        beast::error_code ec;
        m_stream.socket().close(ec);
    }

    void Read() {
        Idle(true);
        m_parser.emplace();
        m_parser->body_limit(kMaxRequestBody);
        m_parser->header_limit(16 << 10);
        m_stream.expires_after(std::chrono::seconds(30));
        auto self = shared_from_this();
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

  private:
    void OnRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::eof) {
            beast::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        if (ec) {
            // Not a request we can read: say so once and close.
            CHttpRequest none;
            none.version(11);
            none.keep_alive(false);
            Send(Text(none, http::status::bad_request, "bad request: " + ec.message()), true);
            return;
        }
        CHttpRequest request = m_parser->release();
        beast::error_code remoteError;
        const auto remote = m_stream.socket().remote_endpoint(remoteError);
        if (auto refused = m_server.Refusal(request, remote.address())) {
            Send(std::move(*refused), !request.keep_alive());
            return;
        }
        if (websocket::is_upgrade(request)) {
            if (!m_server.Admitted(request)) {
                Send(Text(request, http::status::unauthorized, "a token is needed"), true);
                return;
            }
            if (!m_server.SameOrigin(request)) {
                // Any web page the user opens may try a WebSocket to loopback: only the bridge's own pages
                // (and clients that are no browser, which send no Origin) may drive the host.
                Send(Text(request, http::status::forbidden, "WebSocket from another origin"), true);
                return;
            }
            m_stream.expires_never();
            bool subs = false, nodes = false;
            std::string_view target(request.target().data(), request.target().size());
            if (std::size_t q = target.find('?'); q != std::string_view::npos) {
                for (const auto& [name, value] : QueryParameters(target.substr(q + 1))) {
                    subs = subs || name == kSubsExtension;
                    nodes = nodes || name == kNodesExtension;
                }
            }
            auto ws = std::make_shared<CWsSession>(m_server, m_stream.release_socket(), subs, nodes);
            m_server.Connections().Transfer(this, ws);
            ws->Run(std::move(request));
            return;
        }
        Idle(false);
        bool close = !request.keep_alive();
        auto self = shared_from_this();
        if (m_server.Snapshots(request,
                               [self, close](CHttpResponse r) { self->Send(std::move(r), close); })) {
            return;
        }
        if (auto midi = m_server.MidiLearn(request)) {
            Send(std::move(*midi), close);
            return;
        }
        beast::error_code ignored;
        CHttpResponse response = m_server.Handle(request, m_stream.socket().local_endpoint(ignored));
        if (request.method() == http::verb::head) {
            std::size_t length = response.body().size();
            response.body().clear();
            response.content_length(length);
        }
        Send(std::move(response), close);
    }

    void Send(CHttpResponse response, bool close) {
        auto self = shared_from_this();
        auto shared = std::make_shared<CHttpResponse>(std::move(response));
        if (close) {
            shared->keep_alive(false);
        }
        // The read's deadline has gone by when a large host's whole tree took long to put together: the
        // answer gets time of its own to go out.
        m_stream.expires_after(std::chrono::seconds(30));
        http::async_write(m_stream, *shared, [self, shared, close](beast::error_code ec, std::size_t) {
            if (ec || close || shared->need_eof()) {
                beast::error_code ignored;
                self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->Read();
        });
    }

    COscQueryServer& m_server;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
};

}  // namespace

std::filesystem::path DefaultUiFolder() {
    const std::filesystem::path folder = ProgramFolder();
    if (folder.empty()) {
        return "share/quorvantis/ui";
    }
    // Beside the program in the Windows package; in share/ of an installed tree or a build.
    std::error_code ec;
    if (std::filesystem::is_directory(folder / "ui", ec)) {
        return folder / "ui";
    }
    return folder.parent_path() / "share" / "quorvantis" / "ui";
}

COscQueryServer::COscQueryServer(asio::io_context& io, CBridge& bridge)
    : m_io(io), m_bridge(bridge), m_acceptor(io) {
    m_ui = bridge.Options().ui.empty() ? DefaultUiFolder() : std::filesystem::path(bridge.Options().ui);
}

COscQueryServer::~COscQueryServer() {
    *m_alive = false;
    Close();
}

bool COscQueryServer::Open(const CPNS::Osc::CNetAddress& address, std::string& error) {
    boost::system::error_code ec;
    asio::ip::udp::endpoint u = ToEndpoint(address);
    tcp::endpoint local(u.address(), u.port());
    m_acceptor.open(local.protocol(), ec);
    if (!ec) {
        ClaimListenPort(m_acceptor, ec);
    }
    if (!ec) {
        m_acceptor.bind(local, ec);
    }
    if (!ec) {
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = "cannot listen for HTTP on " + address.ToString() + ": " + ec.message();
        return false;
    }
    tcp::endpoint bound = m_acceptor.local_endpoint();
    m_local = FromEndpoint(asio::ip::udp::endpoint(bound.address(), bound.port()));
    m_access = std::make_unique<CWebAccess>(m_bridge.Options().token, m_local.port, m_ui);
    std::error_code missing;
    if (!std::filesystem::is_regular_file(m_ui / "index.html", missing)) {
        // The default folder (an --ui that names none is refused with the options): serve on, but say so.
        std::cerr << "quorvantis-bridge: no web surface in " << m_ui.string()
                  << " (--ui DIR names one); /ui/ answers 404\n";
    }
    Accept();
    return true;
}

void COscQueryServer::Close() {
    boost::system::error_code ec;
    m_acceptor.close(ec);
    m_connections.CloseAll();  // WebSockets and HTTP keep-alives alike: the loop then runs out
    m_sessions.clear();
}

void COscQueryServer::Add(const std::shared_ptr<CWsSession>& session) {
    m_sessions.push_back(session);
}

void COscQueryServer::Remove(const CWsSession* session) {
    m_sessions.remove_if([session](const std::weak_ptr<CWsSession>& w) {
        auto s = w.lock();
        return !s || s.get() == session;
    });
}

void COscQueryServer::Accept() {
    std::weak_ptr<bool> alive = m_alive;
    m_acceptor.async_accept([this, alive](boost::system::error_code ec, tcp::socket socket) {
        if (alive.expired() || !m_acceptor.is_open()) {
            return;
        }
        if (!ec) {
            boost::system::error_code ignored;
            tcp::endpoint peer = socket.remote_endpoint(ignored);
            // Value frames are small and must not wait for the previous one's acknowledgement.
            socket.set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<CHttpSession>(*this, std::move(socket));
            if (!ignored && m_connections.Admit(session, peer.address())) {
                session->Read();
            } else {
                session->Close();  // full of busy ones: the client tries again later
            }
        }
        Accept();
    });
}

void COscQueryServer::Stream(const std::string& address,
                             const std::shared_ptr<const std::vector<std::uint8_t>>& frame, bool sub) {
    for (auto& weak : m_sessions) {
        // A sub-address's frame also goes to a client that listens to that very address.
        if (auto s = weak.lock();
            s && (sub ? (s->Subs() && s->Listens(address)) || s->ListensTo(address) : s->Listens(address))) {
            s->Queue(nullptr, frame);
        }
    }
}

void COscQueryServer::Announce(const std::string& text, bool sub, Audience audience) {
    auto shared = std::make_shared<const std::string>(text);
    for (auto& weak : m_sessions) {
        auto s = weak.lock();
        if (!s || (sub && !s->Subs()) || (audience == Audience::Paths && s->Nodes()) ||
            (audience == Audience::Nodes && !s->Nodes())) {
            continue;
        }
        s->Queue(shared, nullptr);
    }
}

void COscQueryServer::AnnounceNode(const std::function<std::string(bool subs)>& make, bool sub) {
    std::shared_ptr<const std::string> made[2];
    for (auto& weak : m_sessions) {
        auto s = weak.lock();
        if (!s || !s->Nodes() || (sub && !s->Subs())) {
            continue;
        }
        auto& text = made[s->Subs() ? 1 : 0];
        if (!text) {
            text = std::make_shared<const std::string>(make(s->Subs()));
        }
        s->Queue(text, nullptr);
    }
}

bool COscQueryServer::HasNodeListeners() const {
    for (const auto& weak : m_sessions) {
        if (auto s = weak.lock(); s && s->Nodes()) {
            return true;
        }
    }
    return false;
}

bool COscQueryServer::HasListeners() const {
    for (const auto& weak : m_sessions) {
        if (!weak.expired()) {
            return true;
        }
    }
    return false;
}

std::size_t COscQueryServer::Backlog() const {
    std::size_t most = 0;
    for (const auto& weak : m_sessions) {
        if (auto s = weak.lock()) {
            most = std::max(most, s->Waiting());
        }
    }
    return most;
}

bool COscQueryServer::Admitted(const CHttpRequest& request) const {
    return m_access && m_access->Admitted(request);
}

std::optional<CHttpResponse> COscQueryServer::Refusal(const CHttpRequest& request,
                                                      const boost::asio::ip::address& from) {
    const std::optional<std::string>& token = m_bridge.Options().token;
    if (!token) {
        return std::nullopt;
    }
    bool presented = request.find(http::field::authorization) != request.end();
    std::string_view target(request.target().data(), request.target().size());
    if (std::size_t q = target.find('?'); q != std::string_view::npos) {
        for (const auto& [name, value] : QueryParameters(target.substr(q + 1))) {
            presented = presented || name == "token";
        }
    }
    const bool login = m_access && CWebAccess::IsLogin(request);  // the login form's token is in its body
    presented = presented || login;
    if (!presented) {
        return std::nullopt;  // answered 401 as any request without the token
    }
    switch (m_bridge.Guesses().Check(
        from, [&] { return login ? m_access->LoginMatches(request) : Admitted(request); })) {
        case CGuessLimit::Verdict::Right:
            return std::nullopt;
        case CGuessLimit::Verdict::Wrong:
            return login ? CWebAccess::LoginRefused(request)
                         : Text(request, http::status::unauthorized, "wrong token");
        case CGuessLimit::Verdict::Held:
            break;
    }
    const long wait = m_bridge.Guesses().RetryAfter(from);
    CHttpResponse res =
        Text(request, http::status::too_many_requests,
             "too many wrong tokens from this address: retry in " + std::to_string(wait) + " s");
    res.set(http::field::retry_after, std::to_string(wait));
    return res;
}

bool COscQueryServer::SameOrigin(const CHttpRequest& request) const {
    return m_access && m_access->UpgradeAllowed(request);
}

CHttpResponse COscQueryServer::HostInfo(const CHttpRequest& request, const tcp::endpoint& via) {
    CPNS::Osc::CNetAddress osc = m_bridge.OscAddress();
    // A wildcard is no address to send to: the one this request came in on is one the client can reach.
    std::vector<CInterfaceAddress> interfaces = InterfaceAddresses();
    std::string ip = UsableAddress(ToEndpoint(osc).address(), via.address(), interfaces).to_string();
    std::string wsIp = UsableAddress(ToEndpoint(m_local).address(), via.address(), interfaces).to_string();
    json extensions = json::object();
    for (const char* e : {"ACCESS", "VALUE", "RANGE", "DESCRIPTION", "UNIT", "CLIPMODE", "LISTEN",
                          "PATH_ADDED", "PATH_REMOVED", "PATH_RENAMED", "PATH_CHANGED", "QV_ROLE", "QV_DEPTH",
                          kSubsExtension, kNodesExtension}) {
        extensions[e] = true;
    }
    for (const char* e : {"TAGS", "EXTENDED_TYPE", "CRITICAL", "OVERLOADS", "HTML"}) {
        extensions[e] = false;
    }
    return Json(request, json{{"NAME", m_bridge.Options().name},
                              {"OSC_IP", ip},
                              {"OSC_PORT", osc.port},
                              {"OSC_TRANSPORT", "UDP"},
                              {"WS_IP", wsIp},
                              {"WS_PORT", m_local.port},
                              {"EXTENSIONS", extensions}});
}

bool COscQueryServer::Snapshots(const CHttpRequest& request, std::function<void(CHttpResponse)> answer) {
    std::string_view target(request.target().data(), request.target().size());
    if (!target.starts_with(kSnapshotHttp)) {
        return false;
    }
    if (!Admitted(request)) {
        answer(Text(request, http::status::unauthorized, "a token is needed"));
        return true;
    }
    // Saving, recalling and deleting change things: not from a page of another site.
    if (request.method() != http::verb::get && request.method() != http::verb::head && !SameOrigin(request)) {
        answer(Text(request, http::status::forbidden, "a request from another origin"));
        return true;
    }
    return m_bridge.Snapshots().OnHttp(request, std::move(answer));
}

std::optional<CHttpResponse> COscQueryServer::MidiLearn(const CHttpRequest& request) {
    std::string_view target(request.target().data(), request.target().size());
    target = target.substr(0, target.find('?'));
    bool learn = target == midi::kMidiLearnNode;
    if (request.method() != http::verb::post || (!learn && target != midi::kMidiForgetNode)) {
        return std::nullopt;
    }
    if (!Admitted(request)) {
        return Text(request, http::status::unauthorized, "a token is needed");
    }
    // Learning and forgetting change the map file: not from a page of another site.
    if (!SameOrigin(request)) {
        return Text(request, http::status::forbidden, "a request from another origin");
    }
    if (m_bridge.Midi() == nullptr) {
        return Text(request, http::status::not_found, "the bridge serves no MIDI controllers");
    }
    json body = json::parse(request.body(), nullptr, false);
    if (!body.is_object() || body.size() != 1 || !body.contains("path") || !body["path"].is_string()) {
        return Text(request, http::status::bad_request, "the body is {\"path\": ADDRESS}");
    }
    const std::string path = body["path"].get<std::string>();
    std::string why = learn ? m_bridge.Midi()->Learn(path) : m_bridge.Midi()->Forget(path);
    if (!why.empty()) {
        return Text(request, http::status::unprocessable_entity, why);
    }
    return Json(request, m_bridge.Midi()->Status());
}

CHttpResponse COscQueryServer::Handle(const CHttpRequest& request, const tcp::endpoint& via) {
    if (m_access) {
        if (std::optional<CHttpResponse> gated = m_access->Gate(request)) {
            return std::move(*gated);
        }
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        CHttpResponse res = Text(request, http::status::method_not_allowed, "only GET and HEAD");
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    if (!Admitted(request)) {
        return Text(request, http::status::unauthorized, "a token is needed");
    }
    std::string_view target(request.target().data(), request.target().size());
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (rawPath.empty() || rawPath[0] != '/') {
        return Text(request, http::status::bad_request, "the target must be a path");
    }
    if (rawPath == "/ui") {
        CHttpResponse res = Text(request, http::status::moved_permanently, "see /ui/");
        res.set(http::field::location, "/ui/");
        return res;
    }
    if (rawPath == "/ui/connect.json") {
        return Json(request, ConnectJson(ConnectUrls(ToEndpoint(m_local).address(), m_local.port,
                                                     m_bridge.AnnouncedHost())));
    }
    if (rawPath.starts_with("/ui/")) {
        CStaticFile file;
        std::string why;
        switch (ReadUiFile(m_ui, rawPath.substr(4), file, why)) {
            case UiStatus::BadPath:
                return Text(request, http::status::bad_request, why);
            case UiStatus::NotFound:
                return Text(request, http::status::not_found, why);
            case UiStatus::Ok:
                break;
        }
        CHttpResponse res{http::status::ok, request.version()};
        res.set(http::field::content_type, file.contentType);
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(request.keep_alive());
        res.body() = std::move(file.body);
        res.prepare_payload();
        return res;
    }
    std::string attribute;
    int depth = kAllLevels;
    bool subs = false;
    for (const auto& [name, value] : QueryParameters(query)) {
        if (name == kSubsExtension) {
            subs = true;
        } else if (name == "DEPTH") {
            // A large host's whole tree is tens of megabytes: a client may read it a few levels at a time.
            if (value.empty() || value.size() > 3 ||
                value.find_first_not_of("0123456789") != std::string::npos) {
                return Text(request, http::status::bad_request, "DEPTH takes a number of levels, 0 to 999");
            }
            depth = std::stoi(value);
        } else if (name != "token" && attribute.empty()) {
            attribute = name;
        }
    }
    if (attribute == "HOST_INFO") {
        return HostInfo(request, via);
    }
    // The path as written first: it is the OSC address itself, with the naming's own % escapes (as clients
    // build URLs from FULL_PATH); then URL-decoded, for clients that encode those % once more.
    std::string written(rawPath);
    if (written.size() > 1 && written.back() == '/') {
        written.pop_back();
    }
    const CNode* node = m_bridge.Space().Find(written);
    if (node == nullptr) {
        std::optional<std::string> path = PercentDecode(rawPath);
        if (!path || path->find('\0') != std::string::npos) {
            return Text(request, http::status::bad_request, "malformed escape in the path");
        }
        if (path->size() > 1 && path->back() == '/') {
            path->pop_back();
        }
        node = m_bridge.Space().Find(*path);
        if (node == nullptr) {
            return Text(request, http::status::not_found, "no such path: " + *path);
        }
    }
    if (attribute.empty()) {
        // Written straight into the body: a large host's tree is never built as a JSON tree.
        std::optional<json> extra;
        if (node->address == midi::kMidiNode && m_bridge.Midi() != nullptr) {
            extra = json{{"QV_MIDI", m_bridge.Midi()->Status()}};  // the ports and the mappings beside the nodes
        }
        std::string body;
        WriteNodeJson(body, m_bridge.View(), *node, true, depth, subs, extra ? &*extra : nullptr);
        return JsonText(request, std::move(body));
    }
    if (KnownAttributes().count(attribute) == 0) {
        return Text(request, http::status::bad_request, "unknown attribute " + attribute);
    }
    json full = NodeJson(m_bridge.View(), *node, attribute == "CONTENTS", depth, subs);
    if (!full.contains(attribute)) {
        CHttpResponse res{http::status::no_content, request.version()};
        res.keep_alive(request.keep_alive());
        res.prepare_payload();
        return res;
    }
    return Json(request, json{{attribute, full[attribute]}});
}

}  // namespace qvbridge
