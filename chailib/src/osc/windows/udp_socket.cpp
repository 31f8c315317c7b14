#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "chai/wire/socket_address.h"
#include "osc/udp_socket.h"

namespace CPNS::Osc {

namespace {

// Winsock is started once for the process and left running: the transport may open sockets again after
// the last one closed.
bool StartWinsock(std::string& error) {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        error = "cannot start Winsock: error " + std::to_string(started);
        return false;
    }
    return true;
}

std::string LastError() {
    return "error " + std::to_string(WSAGetLastError());
}

// Where a datagram to this socket itself goes: its own port on loopback when it listens on every address.
CNetAddress SelfAddress(const CNetAddress& local) {
    CNetAddress self = local;
    const bool any = std::all_of(self.ip.begin(), self.ip.end(), [](std::uint8_t b) { return b == 0; });
    if (any) {
        if (self.family == 6) {
            self.ip[15] = 1;
        } else {
            self.ip[0] = 127;
            self.ip[3] = 1;
        }
    }
    return self;
}

}  // namespace

std::unique_ptr<CUdpSocket> CUdpSocket::Open(const CNetAddress& bind, std::string& error) {
    if (!StartWinsock(error)) {
        return nullptr;
    }
    SOCKET s = ::WSASocketW(bind.family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = "cannot make a UDP socket: " + LastError();
        return nullptr;
    }
    if (bind.family == 6) {
        DWORD only = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    }
    // Room for bursts of requests while the receive thread is busy.
    int buffer = 1 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
    sockaddr_storage address;
    int length = ToSystem(bind, address);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        error = "cannot bind " + bind.ToString() + ": " + LastError();
        ::closesocket(s);
        return nullptr;
    }
    length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return std::unique_ptr<CUdpSocket>(new CUdpSocket(static_cast<std::intptr_t>(s), FromSystem(address)));
}

CUdpSocket::~CUdpSocket() {
    ::closesocket(static_cast<SOCKET>(m_handle));
}

long CUdpSocket::Receive(std::uint8_t* buffer, std::size_t capacity, CNetAddress& from) {
    const SOCKET s = static_cast<SOCKET>(m_handle);
    while (!m_woken.load(std::memory_order_acquire)) {
        sockaddr_storage source;
        int length = sizeof source;
        int n = ::recvfrom(s, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                           reinterpret_cast<sockaddr*>(&source), &length);
        if (m_woken.load(std::memory_order_acquire)) {
            break;
        }
        if (n >= 0) {
            from = FromSystem(source);
            return n;
        }
        // A peer's port that was closed (reported back on the next receive), a datagram larger than the
        // buffer, or a moment without buffers: none of these ends the transport.
        const int error = WSAGetLastError();
        if (error != WSAECONNRESET && error != WSAEMSGSIZE && error != WSAENOBUFS && error != WSAEINTR &&
            error != WSAEWOULDBLOCK) {
            break;
        }
    }
    return -1;
}

bool CUdpSocket::Send(std::span<const std::uint8_t> datagram, const CNetAddress& to) {
    sockaddr_storage address;
    int length = ToSystem(to, address);
    int n =
        ::sendto(static_cast<SOCKET>(m_handle), reinterpret_cast<const char*>(datagram.data()),
                 static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&address), length);
    return n == static_cast<int>(datagram.size());
}

std::size_t CUdpSocket::SendBatch(std::span<const CNetAddress> to, std::span<const std::uint8_t> datagram) {
    // Winsock has no call that sends to several destinations at once.
    std::size_t sent = 0;
    for (const CNetAddress& address : to) {
        sent += Send(datagram, address) ? 1 : 0;
    }
    return sent;
}

void CUdpSocket::Wake() {
    m_woken.store(true, std::memory_order_release);
    // Winsock does not end a blocked recvfrom on shutdown: an empty datagram to the socket itself does.
    Send({}, SelfAddress(m_local));
}

}  // namespace CPNS::Osc
