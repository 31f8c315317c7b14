#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "chai/wire/socket_address.h"
#include "udp_port.h"

namespace qvctl {

namespace {

std::string SocketError(int code) {
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "socket error " + std::to_string(code) : message;
}

bool WinsockReady(std::string& error) {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        error = "cannot start Winsock: " + SocketError(started);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<CUdpPort> CUdpPort::Connect(const CPNS::Osc::CNetAddress& host, std::string& error) {
    if (!WinsockReady(error)) {
        return nullptr;
    }
    SOCKET s = ::socket(host.family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        error = "cannot make a UDP socket: " + SocketError(WSAGetLastError());
        return nullptr;
    }
    std::unique_ptr<CUdpPort> port(new CUdpPort());
    port->m_socket = static_cast<std::intptr_t>(s);
    sockaddr_storage to;
    const int length = static_cast<int>(CPNS::Osc::ToSystem(host, to));
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        error = SocketError(WSAGetLastError());
        return nullptr;
    }
    int room = 1 << 20;  // a tree listing or a burst of pushes arrives faster than it is printed
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&room), sizeof room);
    // Receives never block past the poll: a socket that only has an error to report (a closed port) may
    // otherwise wait in recv for a datagram that never comes (Wine does).
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    return port;
}

CUdpPort::~CUdpPort() {
    if (m_socket != -1) {
        ::closesocket(static_cast<SOCKET>(m_socket));
    }
}

CUdpPort::Result CUdpPort::Send(std::span<const std::uint8_t> datagram, std::string& error) {
    const SOCKET s = static_cast<SOCKET>(m_socket);
    while (::send(s, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0) ==
           SOCKET_ERROR) {
        const int code = WSAGetLastError();
        if (code == WSAECONNRESET || code == WSAECONNREFUSED) {
            return Result::Refused;  // an earlier datagram met a closed port
        }
        if (code == WSAENOBUFS || code == WSAEWOULDBLOCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        error = SocketError(code);
        return Result::Failed;
    }
    return Result::Done;
}

CUdpPort::Result CUdpPort::Receive(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& out,
                                   std::string& error) {
    const SOCKET s = static_cast<SOCKET>(m_socket);
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    const int ready = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
    if (ready == SOCKET_ERROR) {
        error = SocketError(WSAGetLastError());
        return Result::Failed;
    }
    if (ready == 0) {
        return Result::TimedOut;
    }
    // An error and nothing to read on a connected UDP socket: the host's port answered unreachable.
    if ((p.revents & (POLLERR | POLLHUP)) != 0 && (p.revents & POLLRDNORM) == 0) {
        return Result::Refused;
    }
    out.resize(65536);
    const int n = ::recv(s, reinterpret_cast<char*>(out.data()), static_cast<int>(out.size()), 0);
    if (n == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        // Windows reports the closed port of an earlier datagram (ICMP port unreachable) as a reset.
        if (code == WSAECONNRESET || code == WSAECONNREFUSED) {
            return Result::Refused;
        }
        if (code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAEMSGSIZE) {
            return Result::TimedOut;
        }
        error = SocketError(code);
        return Result::Failed;
    }
    out.resize(static_cast<std::size_t>(n));
    return Result::Done;
}

}  // namespace qvctl
