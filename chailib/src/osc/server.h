// The transport's endpoint: its own UDP socket, a receive thread that drains it with plain receives and
// checks every datagram, and a dispatch thread that hands requests to the library and keeps house.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "osc/address.h"
#include "osc/server_core.h"
#include "osc/udp_socket.h"

namespace CPNS::Osc {

struct COscConfig {
    CNetAddress bind;
    std::string token;  // empty: none; then only a loopback address is served
    COscLimits limits;
    COscServerCore::Clock clock;
};

class COscServer {
  public:
    // Opens the endpoint, or says why not (a non-loopback address without a token, a bind failure).
    static std::unique_ptr<COscServer> Open(IOscBackend& backend, COscConfig config, std::string& error);
    // Stops both threads, then releases every link and closes the socket.
    ~COscServer();
    COscServer(const COscServer&) = delete;
    COscServer& operator=(const COscServer&) = delete;

    const CNetAddress& Address() const { return m_socket->LocalAddress(); }
    COscServerCore& Core() { return *m_core; }

  private:
    COscServer(std::unique_ptr<CUdpSocket> socket, IOscBackend& backend, COscConfig config);
    void ReceiveLoop();
    void DispatchLoop();

    std::unique_ptr<CUdpSocket> m_socket;
    std::unique_ptr<COscServerCore> m_core;
    std::thread m_receiver;
    std::thread m_dispatcher;
};

}  // namespace CPNS::Osc
