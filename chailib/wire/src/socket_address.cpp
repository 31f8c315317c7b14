/*
 * Converts between CNetAddress and the system's sockaddr_storage, in both directions. Ports change
 * byte order on the way, while address bytes are copied as they are, so CNetAddress::ip holds them
 * in network order, with IPv4 in the first four.
 */
#include "chai/wire/socket_address.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

namespace CPNS::Osc {

SocketLength ToSystem(const CNetAddress& a, sockaddr_storage& out) {
    // Clears the fields not set below, among them the IPv6 flow label and scope id.
    std::memset(&out, 0, sizeof out);
    if (a.family == 6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&out);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(a.port);
        std::memcpy(&s->sin6_addr, a.ip.data(), 16);
        return sizeof *s;
    }
    // Any family other than 6 is written as IPv4.
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    return sizeof *s;
}

CNetAddress FromSystem(const sockaddr_storage& in) {
    CNetAddress a;
    if (in.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
        a.family = 6;
        a.port = ntohs(s->sin6_port);
        std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    } else if (in.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
        a.family = 4;
        a.port = ntohs(s->sin_port);
        std::memcpy(a.ip.data(), &s->sin_addr, 4);
    }
    return a;
}

}  // namespace CPNS::Osc
