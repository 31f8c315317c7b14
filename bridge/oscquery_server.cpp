#include "oscquery_server.h"

#include <algorithm>

#include "bridge.h"
#include "http_session.h"
#include "listen_socket.h"
#include "service.h"
#include "ws_session.h"

namespace qvbridge {

namespace asio = boost::asio;
using asio::ip::tcp;

COscQueryServer::COscQueryServer(asio::io_context& io, CBridge& bridge)
    : m_io(io), m_bridge(bridge), m_acceptor(io), m_protocol(bridge) {}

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
    m_protocol.Open(m_local);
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

}  // namespace qvbridge
