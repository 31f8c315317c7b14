/*
 * Sends and receives datagrams over one connected UDP socket and reduces system errors to a few
 * results. Connect fixes the peer, so later calls name no address, and the kernel delivers only
 * that peer's datagrams and can report its closed port as ECONNREFUSED. The object owns the
 * descriptor and closes it when destroyed.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "chai/wire/socket_address.h"
#include "udp_port.h"

namespace qvctl {

std::unique_ptr<CUdpPort> CUdpPort::Connect(const CPNS::Osc::CNetAddress& host, std::string& error) {
    const int fd = ::socket(host.family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot make a UDP socket: ") + std::strerror(errno);
        return nullptr;
    }
    // The port owns the socket from here on, so the early return after a failed connect closes it
    // too.
    std::unique_ptr<CUdpPort> port(new CUdpPort());
    port->m_socket = fd;
    sockaddr_storage to;
    socklen_t length = CPNS::Osc::ToSystem(host, to);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    int room = 1 << 20;  // a tree listing or a burst of pushes arrives faster than it is printed
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return port;
}

CUdpPort::~CUdpPort() {
    if (m_socket >= 0) {
        ::close(static_cast<int>(m_socket));
    }
}

CUdpPort::Result CUdpPort::Send(std::span<const std::uint8_t> datagram, std::string& error) {
    const int fd = static_cast<int>(m_socket);
    while (::send(fd, datagram.data(), datagram.size(), 0) < 0) {
        if (errno == EINTR) {
            continue;
        }
        // The refusal usually answers an earlier datagram, since UDP learns of a closed port only
        // afterwards.
        if (errno == ECONNREFUSED) {
            return Result::Refused;
        }
        if (errno == ENOBUFS || errno == EAGAIN) {
            // The system's queue is full: wait for it, as the peer would be flooded anyway.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        error = std::strerror(errno);
        return Result::Failed;
    }
    return Result::Done;
}

CUdpPort::Result CUdpPort::Receive(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& out,
                                   std::string& error) {
    const int fd = static_cast<int>(m_socket);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        // A signal ends the wait early and counts as a timeout, which hands control back to the
        // caller before the time is up.
        if (errno == EINTR) {
            return Result::TimedOut;
        }
        error = std::strerror(errno);
        return Result::Failed;
    }
    if (ready == 0) {
        return Result::TimedOut;
    }
    // No UDP payload reaches 65536 bytes, so none is cut; the size is then trimmed to what
    // arrived, and an empty datagram is still Done.
    out.resize(65536);
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n < 0) {
        if (errno == ECONNREFUSED) {
            return Result::Refused;
        }
        if (errno == EINTR || errno == EAGAIN) {
            return Result::TimedOut;
        }
        error = std::strerror(errno);
        return Result::Failed;
    }
    out.resize(static_cast<std::size_t>(n));
    return Result::Done;
}

}  // namespace qvctl
