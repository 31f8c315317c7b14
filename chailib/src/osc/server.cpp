/*
 * Ties the socket, the optional gate and the core together and runs the two threads that drive
 * them. A received datagram goes to the core directly, or through the gate when a token is set,
 * and answers take the same way back through the sending functions given to the core. Those
 * functions look at m_gate at the time of sending, so the gate can be made after the core but must
 * be in place before the threads start. Shutdown wakes both threads, joins them, and only then
 * takes the core apart.
 */
#include "osc/server.h"

#include <algorithm>
#include <vector>

#include "chai/wire/token_strength.h"
#include "osc/error_line.h"

namespace CPNS::Osc {

namespace {

// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagram = 65536;

}  // namespace

// Returns null with error filled in on a refusal or failure. Both token checks come before the
// socket is opened, so a refused configuration never binds its port. On loopback an empty token
// skips the strength check and the gate.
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
    // Started once the gate exists: no datagram may reach the core around it.
    server->m_receiver = std::thread([s = server.get()] { s->ReceiveLoop(); });
    server->m_housekeeper = std::thread([s = server.get()] { s->HousekeepingLoop(); });
    return server;
}

COscServer::COscServer(std::unique_ptr<CUdpSocket> socket, IOscBackend& backend, const COscConfig& config)
    : m_socket(std::move(socket)) {
    // The functions capture this, so the core must not outlive the server's socket and gate.
    m_core = std::make_unique<COscServerCore>(
        backend,
        [this](const CNetAddress& to, std::span<const std::uint8_t> datagram) {
            if (m_gate != nullptr) {
                m_gate->Send(to, datagram);
            } else {
                m_socket->Send(datagram, to);
            }
        },
        config.limits, config.clock,
        [this](std::span<const CNetAddress> to, std::span<const std::uint8_t> datagram) {
            if (m_gate != nullptr) {
                // Each session has its own key and counter: one sealed datagram per destination.
                for (const CNetAddress& peer : to) {
                    m_gate->Send(peer, datagram);
                }
            } else {
                m_socket->SendBatch(to, datagram);
            }
        });
}

bool COscServer::OpenGate(const COscConfig& config, std::string& error) {
    COscGate::Trace trace = config.trace;
    if (!trace) {
        trace = [](const std::string& line) { WriteErrorLine(line); };
    }
    // The gate sends through the socket and hands what it accepts to the core, so both must exist
    // before it and stay while it is in use.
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
    // Set before the wakes, because the housekeeping thread reads it after WaitForWork returns
    // true and would otherwise take the wake for ordinary work.
    m_stopping.store(true, std::memory_order_release);
    m_socket->Wake();
    m_core->Stop();
    // A thread is not joinable when OpenGate failed, since the server is then destroyed before
    // either was started.
    if (m_receiver.joinable()) {
        m_receiver.join();
    }
    if (m_housekeeper.joinable()) {
        m_housekeeper.join();
    }
    // Released by hand while the gate still exists: in member order the gate would go first, and
    // the core's sending functions refer to it.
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

void COscServer::HousekeepingLoop() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // A deadline already passed is clamped to a wait of 0. The result is false on a plain
        // timeout, which still leads to Housekeep.
        bool woken = m_core->WaitForWork(std::max(left, std::chrono::milliseconds(0)));
        // Woken either by a peer let go (its link to release) or by Stop; Housekeep tells which by the
        // links it finds, and WaitForWork keeps saying true once stopped.
        if (woken && m_stopping.load(std::memory_order_acquire)) {
            return;
        }
        m_core->Housekeep();
        // Checked against the clock because a wake for a released peer may come before the second
        // is up; the counts keep their own pace.
        if (Clock::now() >= next) {
            m_core->SendPushCounts();
            next += std::chrono::seconds(1);
            // Skips missed seconds instead of catching up in a burst: if next was 10 and the pass
            // runs at 13.5, adding one gives 11, so it becomes 14.5.
            if (next < Clock::now()) {
                next = Clock::now() + std::chrono::seconds(1);
            }
        }
    }
}

}  // namespace CPNS::Osc
