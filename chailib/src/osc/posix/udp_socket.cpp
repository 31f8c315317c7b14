/*
 * Wraps one bound UDP socket for IPv4 or IPv6. One thread can block in Receive while others send,
 * since the sending calls pass MSG_DONTWAIT and give up on a datagram rather than wait for buffer
 * room. Wake sets a flag and shuts the socket down, which ends a blocked Receive for good; the
 * descriptor itself is closed by the destructor, so the receiving thread must have returned by
 * then.
 */
#include "osc/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "chai/wire/socket_address.h"

namespace CPNS::Osc {

std::unique_ptr<CUdpSocket> CUdpSocket::Open(const CNetAddress& bind, std::string& error) {
    int fd = ::socket(bind.family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot make a UDP socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Keeps an IPv6 socket to IPv6 traffic, whatever the system's default for mapped IPv4
    // addresses is.
    if (bind.family == 6) {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // Room for bursts of requests while the receive thread is busy.
    int buffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_storage address;
    socklen_t length = ToSystem(bind, address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // The text is made before close, which may change errno.
        error = "cannot bind " + bind.ToString() + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // Read back from the system because binding to port 0 lets it choose the port; the stored
    // address then names the real one.
    length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return std::unique_ptr<CUdpSocket>(new CUdpSocket(fd, FromSystem(address)));
}

CUdpSocket::~CUdpSocket() {
    ::close(static_cast<int>(m_handle));
}

// Returns the datagram's size, which may be 0, or -1 once woken or on a lasting error. from is
// written only with a size of 0 or more.
long CUdpSocket::Receive(std::uint8_t* buffer, std::size_t capacity, CNetAddress& from) {
    int fd = static_cast<int>(m_handle);
    while (!m_woken.load(std::memory_order_acquire)) {
        sockaddr_storage source;
        socklen_t length = sizeof source;
        ssize_t n = ::recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&source), &length);
        // Tested again after the call because a shutdown can make recvfrom return 0, which would
        // otherwise pass for an empty datagram.
        if (m_woken.load(std::memory_order_acquire)) {
            break;
        }
        if (n >= 0) {
            from = FromSystem(source);
            return static_cast<long>(n);
        }
        // An interrupted call, a refusal reported for an earlier send and a passing lack of memory
        // do not end the receiving.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNREFUSED && errno != ENOMEM &&
            errno != ENOBUFS) {
            break;
        }
    }
    return -1;
}

bool CUdpSocket::Send(std::span<const std::uint8_t> datagram, const CNetAddress& to) {
    sockaddr_storage address;
    socklen_t length = ToSystem(to, address);
    ssize_t n = ::sendto(static_cast<int>(m_handle), datagram.data(), datagram.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&address), length);
    return n == static_cast<ssize_t>(datagram.size());
}

std::size_t CUdpSocket::SendBatch(std::span<const CNetAddress> to, std::span<const std::uint8_t> datagram) {
#if defined(__linux__)
    constexpr std::size_t kChunk = 64;
    sockaddr_storage addresses[kChunk];
    mmsghdr messages[kChunk];
    // iovec has no const form; sending only reads the bytes, and all messages share this one
    // payload.
    iovec payload{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    std::size_t sent = 0;
    // Works in chunks so that the arrays stay on the stack: 130 addresses go as 64, 64 and 2.
    for (std::size_t first = 0; first < to.size(); first += kChunk) {
        const std::size_t count = std::min(kChunk, to.size() - first);
        for (std::size_t i = 0; i < count; ++i) {
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_name = &addresses[i];
            messages[i].msg_hdr.msg_namelen = ToSystem(to[first + i], addresses[i]);
            messages[i].msg_hdr.msg_iov = &payload;
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t done = 0;
        while (done < count) {
            int n = ::sendmmsg(static_cast<int>(m_handle), messages + done,
                               static_cast<unsigned>(count - done), MSG_DONTWAIT);
            // sendmmsg may take fewer than asked and reports an error only when the first message
            // offered fails, so the one at done is the one to skip. With 5 messages, results of 2,
            // -1 and 2 move done to 2, 3 and 5 and leave sent at 4.
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                ++done;  // the system refused this one (a full buffer, an unreachable peer): the next ones
                         // may go
                continue;
            }
            done += static_cast<std::size_t>(n);
            sent += static_cast<std::size_t>(n);
        }
    }
    return sent;
#else
    std::size_t sent = 0;
    for (const CNetAddress& address : to) {
        sent += Send(datagram, address) ? 1 : 0;
    }
    return sent;
#endif
}

void CUdpSocket::Wake() {
    // Set before the shutdown, so that the receiver finds the flag when its call returns.
    m_woken.store(true, std::memory_order_release);
    // On an unbound UDP socket this reports ENOTCONN but still wakes a blocked recvfrom.
    ::shutdown(static_cast<int>(m_handle), SHUT_RDWR);
}

}  // namespace CPNS::Osc
