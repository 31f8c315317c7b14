#include "osc/server.h"

#include <vector>

#include "osc/error_line.h"
#include "osc/token.h"

namespace CPNS::Osc {

namespace {

// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagram = 65536;

}  // namespace

std::unique_ptr<COscServer> COscServer::Open(IOscBackend& backend, COscConfig config, std::string& error) {
    if (!config.bind.IsLoopback() && config.token.empty()) {
        error = "refusing to listen on " + config.bind.ToString() +
                ": beyond loopback a token is required (set CHAI_OSC_TOKEN)";
        return nullptr;
    }
    std::string why;
    if (!config.token.empty() && !TokenStrongEnough(config.token, why)) {
        error = "refusing the token set in CHAI_OSC_TOKEN: " + why;
        return nullptr;
    }
    std::unique_ptr<CUdpSocket> socket = CUdpSocket::Open(config.bind, error);
    if (socket == nullptr) {
        return nullptr;
    }
    std::unique_ptr<COscServer> server(new COscServer(std::move(socket), backend, config));
    if (!config.token.empty() && !server->OpenGate(config, error)) {
        return nullptr;
    }
    server->m_receiver = std::thread([s = server.get()] { s->ReceiveLoop(); });
    server->m_dispatcher = std::thread([s = server.get()] { s->DispatchLoop(); });
    return server;
}

COscServer::COscServer(std::unique_ptr<CUdpSocket> socket, IOscBackend& backend, COscConfig config)
    : m_socket(std::move(socket)) {
    m_core = std::make_unique<COscServerCore>(
        backend,
        [this](const CNetAddress& to, std::span<const std::uint8_t> datagram) {
            if (m_gate != nullptr) {
                m_gate->Send(to, datagram);
            } else {
                m_socket->Send(datagram, to);
            }
        },
        config.limits, config.clock);
}

bool COscServer::OpenGate(const COscConfig& config, std::string& error) {
    COscGate::Trace trace = config.trace;
    if (!trace) {
        trace = [](const std::string& line) { WriteErrorLine(line); };
    }
    CUdpSocket* raw = m_socket.get();
    m_gate = COscGate::Make(
        config.token,
        [raw](const CNetAddress& to, std::span<const std::uint8_t> datagram) { raw->Send(datagram, to); },
        [this](const CNetAddress& peer, std::span<const std::uint8_t> packet) {
            m_core->HandleDatagram(packet, peer);
        },
        std::move(trace), config.gateLimits, config.clock, error);
    return m_gate != nullptr;
}

COscServer::~COscServer() {
    m_socket->Wake();
    m_core->Stop();
    if (m_receiver.joinable()) {
        m_receiver.join();
    }
    if (m_dispatcher.joinable()) {
        m_dispatcher.join();
    }
    m_core.reset();
}

void COscServer::ReceiveLoop() {
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    CNetAddress from;
    for (;;) {
        long size = m_socket->Receive(buffer.data(), buffer.size(), from);
        if (size < 0) {
            return;
        }
        const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(size));
        if (m_gate != nullptr) {
            m_gate->Receive(datagram, from);
        } else {
            m_core->HandleDatagram(datagram, from);
        }
    }
}

void COscServer::DispatchLoop() {
    auto housekept = std::chrono::steady_clock::now();
    for (;;) {
        bool work = m_core->WaitForWork(std::chrono::milliseconds(500));
        if (work && m_core->DispatchPending() == 0) {
            return;  // woken with nothing queued: stopped
        }
        auto now = std::chrono::steady_clock::now();
        if (now - housekept >= std::chrono::seconds(1)) {
            m_core->Housekeep();
            housekept = now;
        }
    }
}

}  // namespace CPNS::Osc
