// Plain OSC over UDP: sets and queries on readable addresses, and feedback of every change to the clients
// that sent something in the last minute, to the fixed --feedback destinations and to registered ports.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chai/wire/address.h"
#include "chai/wire/received.h"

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

class COscServer {
  public:
    COscServer(boost::asio::io_context& io, CBridge& bridge);
    bool Open(const CPNS::Osc::CNetAddress& address, std::string& error);
    void Close();
    CPNS::Osc::CNetAddress Local() const { return m_local; }

    // To every feedback destination.
    void Feedback(const std::vector<std::uint8_t>& datagram);
    std::uint64_t Malformed() const { return m_malformed; }

  private:
    using Clock = std::chrono::steady_clock;
    using Endpoint = boost::asio::ip::udp::endpoint;

    void Receive();
    void OnDatagram(std::size_t size);
    void OnMessage(const CMessage& m, const Endpoint& from);
    void Reply(const Endpoint& to, const std::vector<std::uint8_t>& datagram);
    void Error(const Endpoint& to, const std::string& address, const std::string& why);
    bool Authorised(const Endpoint& from) const;
    // Adds or renews an entry of a bounded table, pushing out the one that has waited longest when full.
    static void Touch(std::map<Endpoint, Clock::time_point>& table, const Endpoint& e, std::size_t limit);

    boost::asio::io_context& m_io;
    CBridge& m_bridge;
    boost::asio::ip::udp::socket m_socket;
    CPNS::Osc::CNetAddress m_local;
    std::vector<std::uint8_t> m_buffer;
    Endpoint m_from;
    std::map<Endpoint, Clock::time_point> m_clients;     // last datagram from each
    std::map<Endpoint, Clock::time_point> m_registered;  // last registration of each
    std::vector<Endpoint> m_fixed;                       // --feedback
    std::set<boost::asio::ip::address> m_admitted;       // said hello with the token
    std::uint64_t m_malformed = 0;
    Clock::time_point m_lastLog{};
};

}  // namespace qvbridge
