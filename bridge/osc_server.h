// Plain OSC over UDP: sets and queries on readable addresses, and feedback of every change to the clients
// that sent something in the last minute, to the fixed --feedback destinations and to registered ports: each
// message of a change a datagram of its own (as clients that take no bundles need), the destinations gathered
// once a change. A client or port that the
// system reports unreachable is dropped at once (unreachable.h), else when its lease lapses.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "chai/wire/address.h"
#include "chai/wire/received.h"
#include "shared_table.h"

namespace qvbridge {

// A message as received (host replies and pushes, what plain OSC clients send), from the wire codec.
using CMessage = CPNS::Osc::CReceived;
using CArg = CPNS::Osc::CReceivedArg;
using CPNS::Osc::DecodeDatagram;

class CBridge;

inline constexpr std::size_t kMaxOscClients = 64;
inline constexpr std::size_t kMaxRegistered = 64;
inline constexpr std::size_t kMaxHelloAddresses = 64;
inline constexpr std::chrono::seconds kClientLease{60};
// The share of each source: clients per IP address, ports registered per registering socket, hello'd sockets
// per IP address.
inline constexpr std::size_t kClientsPerAddress = 16;
inline constexpr std::size_t kRegisteredPerSource = 8;
inline constexpr std::size_t kHelloPerAddress = 8;

class COscServer {
  public:
    COscServer(boost::asio::io_context& io, CBridge& bridge);
    bool Open(const CPNS::Osc::CNetAddress& address, std::string& error);
    void Close();
    CPNS::Osc::CNetAddress Local() const { return m_local; }

    // To every feedback destination: the datagrams of one change, each destination gathered once.
    void Feedback(std::span<const std::vector<std::uint8_t>> datagrams);
    void Feedback(const std::vector<std::uint8_t>& datagram) { Feedback({&datagram, 1}); }
    std::uint64_t Malformed() const { return m_malformed; }
    // Destinations dropped because the system said nobody was there.
    std::uint64_t Unreachables() const { return m_unreachable; }

  private:
    using Clock = std::chrono::steady_clock;
    using Endpoint = boost::asio::ip::udp::endpoint;

    void Receive();
    void OnDatagram(std::size_t size);
    void OnMessage(const CMessage& m, const Endpoint& from);
    void Reply(const Endpoint& to, const std::vector<std::uint8_t>& datagram);
    // Drops the clients and registered ports that the system reported unreachable.
    void Unreachable();
    // At most one error a datagram, never to a message that is itself an error, and to a client beyond
    // loopback that has not said hello from its socket, none larger than the datagram that caused it.
    void Error(const Endpoint& to, const std::string& address, const std::string& why);
    bool Authorised(const Endpoint& from) const;
    // Beyond loopback with a token: only a socket that said hello with the token gets replies and feedback
    // (a forged source address cannot draw them to another).
    bool Proven(const Endpoint& from) const;
    // Let in by --allow: by address alone, as the user chose (those surfaces cannot say hello).
    bool Allowed(const boost::asio::ip::address& address) const;
    // The bridge's own sockets and the hosts' endpoints: nothing is taken from them as a client's, and no
    // feedback goes to them (it would loop).
    bool Forbidden(const Endpoint& e) const;

    boost::asio::io_context& m_io;
    CBridge& m_bridge;
    boost::asio::ip::udp::socket m_socket;
    CPNS::Osc::CNetAddress m_local;
    std::vector<std::uint8_t> m_buffer;
    Endpoint m_from;
    CSharedTable m_clients{kMaxOscClients, kClientsPerAddress, kClientLease};       // last datagram of each
    CSharedTable m_registered{kMaxRegistered, kRegisteredPerSource, kClientLease};  // last registration
    CSharedTable m_proven{kMaxHelloAddresses, kHelloPerAddress, kClientLease};      // said hello from there
    std::vector<Endpoint> m_fixed;                                                  // --feedback
    std::set<boost::asio::ip::address> m_admitted;  // said hello with the token
    std::size_t m_datagramSize = 0;                 // of the datagram being handled
    bool m_errorSent = false;                       // for it
    std::uint64_t m_malformed = 0;
    std::uint64_t m_unreachable = 0;
    Clock::time_point m_lastLog{};
};

}  // namespace qvbridge
