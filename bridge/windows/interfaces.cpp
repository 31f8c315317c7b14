// The machine's addresses from the adapters' list (iphlpapi), behind the same function as getifaddrs elsewhere.
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the socket headers first.
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "network/interfaces.h"

namespace qvbridge {

namespace {

// Measures first, then converts into a buffer of that size; null or empty text gives an empty
// string.
std::string Utf8(const wchar_t* wide) {
    if (wide == nullptr || *wide == L'\0') {
        return {};
    }
    // The length -1 makes the count include the terminating zero: "Wi-Fi" gives 6. A failed
    // measure gives 0, and the buffer then holds a single zero byte.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
    // Drops the terminator, 6 bytes to 5 for "Wi-Fi"; after a failed conversion the string ends up
    // empty.
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

// One entry per IPv4 or IPv6 unicast address, so an adapter with several appears several times
// under the same name. A failed query gives an empty list.
std::vector<CInterfaceAddress> InterfaceAddresses() {
    std::vector<CInterfaceAddress> out;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list's size is known only by asking; it may grow between two calls, hence the few tries.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // Starting from the overflow code lets the first pass run; a call that overflows writes the
    // needed size into `size` for the next resize.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
        return out;
    }
    // The entries and what they point to lie inside `buffer`, which must stay unchanged during the
    // walk.
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) {
            continue;
        }
        const std::string name = Utf8(a->FriendlyName);
        const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr) {
                continue;
            }
            CInterfaceAddress entry;
            entry.name = name;
            entry.loopback = loopback;
            if (sa->sa_family == AF_INET) {
                sockaddr_in v4{};
                std::memcpy(&v4, sa, sizeof v4);
                boost::asio::ip::address_v4::bytes_type bytes{};
                // Both sides hold the bytes in network order, so nothing is swapped.
                std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
                entry.address = boost::asio::ip::address_v4(bytes);
                entry.index = a->IfIndex;
            } else if (sa->sa_family == AF_INET6) {
                sockaddr_in6 v6{};
                std::memcpy(&v6, sa, sizeof v6);
                boost::asio::ip::address_v6::bytes_type bytes{};
                std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
                // The scope id tells apart equal link-local addresses on different adapters.
                entry.address = boost::asio::ip::address_v6(bytes, v6.sin6_scope_id);
                // Windows numbers an adapter separately for IPv6, so IfIndex would not do here.
                entry.index = a->Ipv6IfIndex;
            } else {
                continue;
            }
            out.push_back(std::move(entry));
        }
    }
    return out;
}

}  // namespace qvbridge
