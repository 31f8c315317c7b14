#include "osc_server.h"

#include <algorithm>
#include <iostream>

#include "access.h"
#include "bridge.h"
#include "host_link.h"

namespace qvbridge {

namespace asio = boost::asio;
using asio::ip::udp;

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
                                    }
                                    Receive();
                                });
}

void COscServer::Touch(std::map<Endpoint, Clock::time_point>& table, const Endpoint& e, std::size_t limit) {
    auto now = Clock::now();
    for (auto it = table.begin(); it != table.end();) {
        it = now - it->second > kClientLease ? table.erase(it) : std::next(it);
    }
    if (table.count(e) == 0 && table.size() >= limit) {
        auto oldest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->second < oldest->second) {
                oldest = it;
            }
        }
        table.erase(oldest);
    }
    table[e] = now;
}

bool COscServer::Authorised(const Endpoint& from) const {
    if (!m_bridge.Options().token || IsLoopback(from.address()) || m_admitted.count(from.address()) != 0) {
        return true;
    }
    // --allow: surfaces that cannot say hello, let in by their address alone (which a sender can forge).
    const std::vector<CCidr>& allow = m_bridge.Options().allow;
    return std::any_of(allow.begin(), allow.end(),
                       [&](const CCidr& c) { return c.Contains(from.address()); });
}

void COscServer::OnDatagram(std::size_t size) {
    const char* fault = nullptr;
    std::vector<CMessage> messages =
        DecodeDatagram(std::span<const std::uint8_t>(m_buffer.data(), size), &fault);
    if (messages.empty()) {
        ++m_malformed;
        auto now = Clock::now();
        if (now - m_lastLog > std::chrono::seconds(1)) {
            m_lastLog = now;
            std::cerr << "bridge: dropped a datagram from " << m_from << " that is not OSC ("
                      << (fault != nullptr ? fault : "empty") << "); " << m_malformed << " so far\n";
        }
        return;
    }
    Endpoint from = m_from;
    for (const CMessage& m : messages) {
        OnMessage(m, from);
    }
}

void COscServer::OnMessage(const CMessage& m, const Endpoint& from) {
    if (m.address == "/bridge/hello") {
        const std::optional<std::string>& token = m_bridge.Options().token;
        if (!token || (m.Shaped("s") && TokenMatches(m.args[0].s, *token))) {
            if (token && m_admitted.count(from.address()) == 0 && m_admitted.size() < kMaxHelloAddresses) {
                m_admitted.insert(from.address());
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
    Touch(m_clients, from, kMaxOscClients);
    if (m.address == "/bridge/register" || m.address == "/bridge/unregister") {
        if (!m.Shaped("i") || m.args[0].i < 1 || m.args[0].i > 65535) {
            Error(from, m.address, "a port 1 to 65535");
            return;
        }
        Endpoint target(from.address(), static_cast<unsigned short>(m.args[0].i));
        if (m.address == "/bridge/register") {
            Touch(m_registered, target, kMaxRegistered);
        } else {
            m_registered.erase(target);
        }
        return;
    }
    if (m.args.empty()) {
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
    boost::system::error_code ec;
    m_socket.send_to(asio::buffer(datagram), to, 0, ec);  // feedback is best effort, as UDP is
}

void COscServer::Error(const Endpoint& to, const std::string& address, const std::string& why) {
    Reply(to, EncodeStrings("/bridge/error", {address, why}));
}

void COscServer::Feedback(const std::vector<std::uint8_t>& datagram) {
    if (!m_socket.is_open()) {
        return;
    }
    auto now = Clock::now();
    std::set<Endpoint> targets(m_fixed.begin(), m_fixed.end());
    for (auto* table : {&m_clients, &m_registered}) {
        for (auto it = table->begin(); it != table->end();) {
            if (now - it->second > kClientLease) {
                it = table->erase(it);
            } else {
                targets.insert(it->first);
                ++it;
            }
        }
    }
    for (const Endpoint& e : targets) {
        Reply(e, datagram);
    }
}

}  // namespace qvbridge
