// A UDP socket connected to the host's endpoint: only the host's datagrams arrive, and a closed port on this
// machine is reported. One implementation per platform (posix/, windows/).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chai/wire/address.h"

namespace qvctl {

class CUdpPort {
  public:
    enum class Result { Done, TimedOut, Refused, Failed };

    // Null, with the reason, when the socket cannot be made or connected.
    static std::unique_ptr<CUdpPort> Connect(const CPNS::Osc::CNetAddress& host, std::string& error);
    ~CUdpPort();
    CUdpPort(const CUdpPort&) = delete;
    CUdpPort& operator=(const CUdpPort&) = delete;

    // Done once sent (a full system queue is waited for); Refused when the port is closed.
    Result Send(std::span<const std::uint8_t> datagram, std::string& error);
    // One datagram into `out`, waiting at most `timeout`: Done, TimedOut (also when interrupted), Refused
    // when the port is closed.
    Result Receive(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& out, std::string& error);

  private:
    CUdpPort() = default;
    std::intptr_t m_socket = -1;
};

}  // namespace qvctl
