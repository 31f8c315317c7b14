/*
 * Walks the system's linked list of interface addresses and copies each IPv4 or IPv6 one into an
 * entry of its own. A failed query gives an empty list, just as a machine without addresses does.
 */
#include "interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace qvbridge {

std::vector<CInterfaceAddress> InterfaceAddresses() {
    std::vector<CInterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // The system may list an interface without an address, so the pointer is tested before the
        // family is read.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        CInterfaceAddress entry;
        entry.name = i->ifa_name;
        entry.index = if_nametoindex(i->ifa_name);
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            // The bytes stay in network order, which is the order address_v4 expects.
            sockaddr_in v4{};
            std::memcpy(&v4, i->ifa_addr, sizeof v4);
            boost::asio::ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
            entry.address = boost::asio::ip::address_v4(bytes);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 v6{};
            std::memcpy(&v6, i->ifa_addr, sizeof v6);
            boost::asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
            // The scope id ties a link-local address to its interface.
            entry.address = boost::asio::ip::address_v6(bytes, v6.sin6_scope_id);
        } else {
            continue;
        }
        out.push_back(std::move(entry));
    }
    // The entries own their names and addresses, so nothing points into the list once it is freed.
    freeifaddrs(list);
    return out;
}

}  // namespace qvbridge
