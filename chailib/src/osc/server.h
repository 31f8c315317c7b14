// The transport's endpoint: its own UDP socket, a receive thread that drains it with plain receives and
// handles every datagram to its answer where it can (docs/threads.md), and a housekeeping thread that lapses
// leases, lets idle peers go, releases their links and sends the subscribers their push counts. With a token
// every datagram in and out passes the gate (osc/gate.h) between the socket and the core, on the same
// threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "chai/wire/address.h"
#include "osc/gate.h"
#include "osc/server_core.h"
#include "osc/udp_socket.h"

namespace CPNS::Osc {

struct COscConfig {
    CNetAddress bind;
    std::string token;  // empty: none; then only a loopback address is served
    COscLimits limits;
    CGateLimits gateLimits;
    COscServerCore::Clock clock;
    // Where the gate's lines go (wrong tokens, the ceiling); default: standard error, never waited on.
    COscGate::Trace trace;
};

class COscServer {
  public:
    // Opens the endpoint, or says why not (a non-loopback address without a token, a weak token, a bind
    // failure).
    static std::unique_ptr<COscServer> Open(IOscBackend& backend, COscConfig config, std::string& error);
    // Stops both threads, then releases every link and closes the socket.
    ~COscServer();
    COscServer(const COscServer&) = delete;
    COscServer& operator=(const COscServer&) = delete;

    const CNetAddress& Address() const { return m_socket->LocalAddress(); }
    COscServerCore& Core() { return *m_core; }

  private:
    COscServer(std::unique_ptr<CUdpSocket> socket, IOscBackend& backend, const COscConfig& config);
    bool OpenGate(const COscConfig& config, std::string& error);
    void ReceiveLoop();
    void HousekeepingLoop();

    std::unique_ptr<CUdpSocket> m_socket;
    std::unique_ptr<COscServerCore> m_core;
    std::unique_ptr<COscGate> m_gate;  // with a token only
    std::atomic<bool> m_stopping{false};
    std::thread m_receiver;
    std::thread m_housekeeper;
};

}  // namespace CPNS::Osc
