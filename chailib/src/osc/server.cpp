#include "osc/server.h"

#include <algorithm>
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
        std::move(config.token), config.limits, std::move(config.clock),
        [raw](std::span<const CNetAddress> to, std::span<const std::uint8_t> datagram) {
            raw->SendBatch(to, datagram);
        });
    m_receiver = std::thread([this] { ReceiveLoop(); });
    m_housekeeper = std::thread([this] { HousekeepingLoop(); });
}

COscServer::~COscServer() {
    m_stopping.store(true, std::memory_order_release);
    m_socket->Wake();
    m_core->Stop();
    m_receiver.join();
    m_housekeeper.join();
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

void COscServer::HousekeepingLoop() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        bool woken = m_core->WaitForWork(std::max(left, std::chrono::milliseconds(0)));
        // Woken either by a peer let go (its link to release) or by Stop; Housekeep tells which by the
        // links it finds, and WaitForWork keeps saying true once stopped.
        if (woken && m_stopping.load(std::memory_order_acquire)) {
            return;
        }
        m_core->Housekeep();
        if (Clock::now() >= next) {
            m_core->SendPushCounts();
            next += std::chrono::seconds(1);
            if (next < Clock::now()) {
                next = Clock::now() + std::chrono::seconds(1);
            }
        }
    }
}

}  // namespace CPNS::Osc
