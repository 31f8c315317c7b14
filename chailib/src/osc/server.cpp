#include "osc/server.h"

#include <vector>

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
    std::unique_ptr<CUdpSocket> socket = CUdpSocket::Open(config.bind, error);
    if (socket == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<COscServer>(new COscServer(std::move(socket), backend, std::move(config)));
}

COscServer::COscServer(std::unique_ptr<CUdpSocket> socket, IOscBackend& backend, COscConfig config)
    : m_socket(std::move(socket)) {
    CUdpSocket* raw = m_socket.get();
    m_core = std::make_unique<COscServerCore>(
        backend,
        [raw](const CNetAddress& to, std::span<const std::uint8_t> datagram) { raw->Send(datagram, to); },
        std::move(config.token), config.limits, std::move(config.clock));
    m_receiver = std::thread([this] { ReceiveLoop(); });
    m_dispatcher = std::thread([this] { DispatchLoop(); });
}

COscServer::~COscServer() {
    m_socket->Wake();
    m_core->Stop();
    m_receiver.join();
    m_dispatcher.join();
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
        m_core->HandleDatagram({buffer.data(), static_cast<std::size_t>(size)}, from);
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
