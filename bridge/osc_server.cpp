#include "osc_server.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>

#include "access.h"
#include "bridge.h"
#include "host_link.h"
#include "osc_pattern.h"
#include "service.h"
#include "unreachable.h"

namespace qvbridge {

namespace asio = boost::asio;
using asio::ip::udp;

// 65536 bytes exceed the largest UDP payload, so a datagram is not cut short.
COscServer::COscServer(asio::io_context& io, CBridge& bridge)
    : m_io(io), m_bridge(bridge), m_socket(io), m_buffer(65536) {}

bool COscServer::Open(const CPNS::Osc::CNetAddress& address, std::string& error) {
    boost::system::error_code ec;
    udp::endpoint local = ToEndpoint(address);
    m_socket.open(local.protocol(), ec);
    if (!ec) {
        m_socket.bind(local, ec);
    }
    if (!ec) {
        m_socket.non_blocking(true, ec);
    }
    if (ec) {
        error = "cannot listen for OSC on " + address.ToString() + ": " + ec.message();
        return false;
    }
    m_local = FromEndpoint(m_socket.local_endpoint());
    ReportUnreachable(m_socket);
    for (const CPNS::Osc::CNetAddress& f : m_bridge.Options().feedback) {
        m_fixed.push_back(ToEndpoint(f));
    }
    Receive();
    return true;
}

void COscServer::Close() {
    boost::system::error_code ec;
    m_socket.close(ec);
}

void COscServer::Receive() {
    m_socket.async_receive_from(asio::buffer(m_buffer), m_from,
                                [this](const boost::system::error_code& ec, std::size_t n) {
                                    if (ec == asio::error::operation_aborted || !m_socket.is_open()) {
                                        return;
                                    }
                                    if (!ec) {
                                        OnDatagram(n);
                                    } else {
                                        Unreachable();  // a destination's refusal, reported here
                                    }
                                    Receive();
                                });
}

namespace {

// Whether a datagram to `target` reaches the socket bound at `bound`: the same port, and the same address, or
// any address where it is bound to all, or any of loopback where it is bound there.
bool Reaches(const udp::endpoint& target, const udp::endpoint& bound) {
    if (target.port() != bound.port() || bound.port() == 0) {
        return false;
    }
    const asio::ip::address& t = target.address();
    const asio::ip::address& b = bound.address();
    return t == b || b.is_unspecified() || t.is_unspecified() || (IsLoopback(t) && IsLoopback(b));
}

std::string SourceOf(const udp::endpoint& e) {
    return e.address().to_string() + " " + std::to_string(e.port());
}

}  // namespace

bool COscServer::Forbidden(const Endpoint& e) const {
    if (Reaches(e, ToEndpoint(m_local))) {
        return true;
    }
    for (const auto& host : m_bridge.Hosts()) {
        if (Reaches(e, ToEndpoint(host->Host())) || Reaches(e, host->LinkLocal())) {
            return true;
        }
    }
    return false;
}

bool COscServer::Proven(const Endpoint& from) const {
    return !m_bridge.Options().token || IsLoopback(from.address()) || m_proven.Contains(from) ||
           Allowed(from.address());
}

bool COscServer::Allowed(const boost::asio::ip::address& address) const {
    const std::vector<CCidr>& allow = m_bridge.Options().allow;
    return std::any_of(allow.begin(), allow.end(), [&](const CCidr& c) { return c.Contains(address); });
}

bool COscServer::Authorised(const Endpoint& from) const {
    if (!m_bridge.Options().token || IsLoopback(from.address()) || m_admitted.count(from.address()) != 0) {
        return true;
    }
    // --allow: surfaces that cannot say hello, let in by their address alone (which a sender can forge).
    return Allowed(from.address());
}

void COscServer::OnDatagram(std::size_t size) {
    Endpoint from = m_from;
    if (Forbidden(from)) {
        return;  // the bridge's own feedback, or a host: never a client's
    }
    const char* fault = nullptr;
    std::vector<CMessage> messages =
        DecodeDatagram(std::span<const std::uint8_t>(m_buffer.data(), size), &fault);
    if (messages.empty()) {
        ++m_malformed;
        auto now = Clock::now();
        if (now - m_lastLog > std::chrono::seconds(1)) {
            m_lastLog = now;
            std::cerr << "bridge: dropped a datagram from " << from << " that is not OSC ("
                      << (fault != nullptr ? fault : "empty") << "); " << m_malformed << " so far\n";
        }
        return;
    }
    m_datagramSize = size;
    m_errorSent = false;
    for (const CMessage& m : messages) {
        OnMessage(m, from);
    }
}

void COscServer::OnMessage(const CMessage& m, const Endpoint& from) {
    if (m.address == "/bridge/error" || m.address == "/chai/error") {
        return;  // an error is never answered with an error: two peers would bounce them for ever
    }
    if (m.address == "/bridge/hello") {
        const std::optional<std::string>& token = m_bridge.Options().token;
        // A guess is looked at within the limits of its address; past them it goes unanswered.
        auto verdict = CGuessLimit::Verdict::Right;
        if (token && !m.Shaped("s")) {
            verdict = CGuessLimit::Verdict::Wrong;
        } else if (token) {
            verdict =
                m_bridge.Guesses().Check(from.address(), [&] { return TokenMatches(m.args[0].s, *token); });
        }
        if (verdict == CGuessLimit::Verdict::Held) {
            return;
        }
        if (verdict == CGuessLimit::Verdict::Right) {
            if (token && m_admitted.count(from.address()) == 0 && m_admitted.size() < kMaxHelloAddresses) {
                m_admitted.insert(from.address());
            }
            if (token && !IsLoopback(from.address())) {
                m_proven.Touch(from, from.address().to_string());
            }
            Reply(from, EncodeStrings("/bridge/hello/reply", {}));
        } else {
            Error(from, m.address, "not authorised");
        }
        return;
    }
    if (!Authorised(from)) {
        Error(from, m.address, "not authorised");
        return;
    }
    const bool proven = Proven(from);
    if (proven) {
        if (!IsLoopback(from.address()) && m_bridge.Options().token) {
            m_proven.Touch(from, from.address().to_string());
        }
        // Loopback's clients all come from one address: there each socket is a source of its own.
        m_clients.Touch(from, IsLoopback(from.address()) ? SourceOf(from) : from.address().to_string());
    }
    if (m.address == "/bridge/register" || m.address == "/bridge/unregister") {
        if (!proven) {
            Error(from, m.address, "say hello from this port first");
            return;
        }
        // A port as an int, or as a float with an integral value (Pure Data sends only floats).
        std::optional<double> port;
        if (m.args.size() == 1 && (m.args[0].type == 'i' || m.args[0].type == 'h')) {
            port = static_cast<double>(m.args[0].i);
        } else if (m.args.size() == 1 && (m.args[0].type == 'f' || m.args[0].type == 'd')) {
            port = m.args[0].f;
        }
        if (!port || *port != std::floor(*port) || *port < 1 || *port > 65535) {
            Error(from, m.address, "a port 1 to 65535");
            return;
        }
        Endpoint target(from.address(), static_cast<unsigned short>(*port));
        if (m.address == "/bridge/unregister") {
            m_registered.Erase(target);
        } else if (Forbidden(target)) {
            Error(from, m.address, "a port of the bridge or of a host");
        } else {
            m_registered.Touch(target, SourceOf(from));
        }
        return;
    }
    if (m_bridge.Snapshots().OnOsc(
            m,
            [this, from, proven](const std::vector<std::uint8_t>& d) {
                if (proven) {
                    Reply(from, d);
                }
            },
            [this](const std::vector<std::uint8_t>& d) { Feedback(d); })) {
        return;
    }
    if (IsPattern(m.address)) {
        // One message sets every control it matches. A query names one address: a pattern's answers could
        // be the whole tree, sent to whatever source address the datagram claims.
        if (m.args.size() != 1) {
            Error(from, m.address, "a pattern takes one value");
            return;
        }
        std::string why;
        for (const std::string& address : m_bridge.Resolve(m.address, why)) {
            const CNode* node = m_bridge.Space().Find(address);
            if (node == nullptr || node->kind != CNode::Kind::Control) {
                continue;
            }
            if (std::string refused = m_bridge.Set(address, m.args[0]); !refused.empty()) {
                Error(from, address, refused);
            }
        }
        if (!why.empty()) {
            Error(from, m.address, why);
        }
        return;
    }
    if (m.args.empty() && m_bridge.Triggers(m.address)) {
        if (std::string why = m_bridge.Set(m.address, CArg{'I', 0, 0, {}}); !why.empty()) {
            Error(from, m.address, why);
        }
        return;
    }
    if (m.args.empty()) {
        if (!proven) {
            Error(from, m.address, "say hello from this port first");
            return;
        }
        auto values = m_bridge.ValuesOf(m.address);
        if (values.empty()) {
            Error(from, m.address, m_bridge.Space().Find(m.address) ? "no value" : "no such address");
        }
        for (const auto& [address, value] : values) {
            Reply(from, EncodeValue(address, value));
        }
        return;
    }
    if (m.args.size() != 1) {
        Error(from, m.address, "one value");
        return;
    }
    std::string why = m_bridge.Set(m.address, m.args[0]);
    if (!why.empty()) {
        Error(from, m.address, why);
    }
}

void COscServer::Reply(const Endpoint& to, const std::vector<std::uint8_t>& datagram) {
    // An earlier datagram's refusal comes back as the error of the next send, which it stops: that one is
    // sent again once the refusals are taken. Beyond that, feedback is best effort, as UDP is.
    for (int attempt = 0; attempt < 4; ++attempt) {
        boost::system::error_code ec;
        m_socket.send_to(asio::buffer(datagram), to, 0, ec);
        if (ec != asio::error::connection_refused && ec != asio::error::host_unreachable &&
            ec != asio::error::network_unreachable) {
            return;
        }
        Unreachable();
    }
}

void COscServer::Unreachable() {
    // Nobody there any more (the socket closed, the machine gone): no further change is sent to it. A fixed
    // --feedback destination stays, as the user gave it.
    for (const Endpoint& gone : TakeUnreachable(m_socket)) {
        m_registered.Erase(gone);
        m_clients.Erase(gone);
        ++m_unreachable;
    }
}

void COscServer::Error(const Endpoint& to, const std::string& address, const std::string& why) {
    if (m_errorSent) {
        return;
    }
    std::vector<std::uint8_t> datagram = EncodeStrings("/bridge/error", {address, why});
    if (!Proven(to) && datagram.size() > m_datagramSize) {
        // From a source that may be forged: the bridge must not be a way to send more than one receives.
        datagram = EncodeStrings("/bridge/error", {});
        if (datagram.size() > m_datagramSize) {
            return;
        }
    }
    m_errorSent = true;
    Reply(to, datagram);
}

void COscServer::Feedback(std::span<const std::vector<std::uint8_t>> datagrams) {
    if (!m_socket.is_open() || datagrams.empty()) {
        return;
    }
    auto now = Clock::now();
    std::set<Endpoint> targets(m_fixed.begin(), m_fixed.end());
    for (CSharedTable* table : {&m_clients, &m_registered}) {
        for (const Endpoint& e : table->Live(now)) {
            targets.insert(e);
        }
    }
    for (const Endpoint& e : targets) {
        if (Forbidden(e)) {
            continue;
        }
        for (const std::vector<std::uint8_t>& d : datagrams) {
            Reply(e, d);
        }
    }
}

}  // namespace qvbridge
