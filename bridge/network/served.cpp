/*
 * Works out from the bound address and the interface list which addresses, page URLs and interface
 * indexes stand for the server. A specific bound address stands for itself, while a wildcard is
 * resolved through the interfaces. PageUrls and UsableAddress both build on ServedAddresses, so
 * its order decides which address comes first.
 */
#include "served.h"

#include <algorithm>

namespace qvbridge {

namespace ip = boost::asio::ip;

namespace {

ip::address Plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    return a;
}

bool IsLoopbackAddress(const ip::address& a) {
    ip::address p = Plain(a);
    return p.is_v4() ? p.to_v4().is_loopback() : p.to_v6().is_loopback();
}

// Whether a socket bound to `bound` answers on `a`.
bool Takes(const ip::address& bound, const ip::address& a) {
    if (!bound.is_unspecified()) {
        return Plain(bound) == Plain(a);
    }
    return bound.is_v6() || a.is_v4();  // an IPv6 wildcard takes both families
}

}  // namespace

std::vector<ip::address> ServedAddresses(const ip::address& bound,
                                         const std::vector<CInterfaceAddress>& interfaces) {
    if (!bound.is_unspecified()) {
        return {Plain(bound)};
    }
    std::vector<ip::address> out;
    for (const CInterfaceAddress& i : interfaces) {
        ip::address a = Plain(i.address);
        // Link-local IPv6 addresses are left out because they need a scope id that has meaning
        // only on one machine.
        if (!Takes(bound, a) || (a.is_v6() && a.to_v6().is_link_local()) ||
            std::find(out.begin(), out.end(), a) != out.end()) {
            continue;
        }
        out.push_back(a);
    }
    // Ranks are 0 for IPv4, 1 for IPv6, 2 and 3 for their loopbacks, so addresses other machines
    // can reach come first. The stable sort keeps the interface order within a rank.
    std::stable_sort(out.begin(), out.end(), [](const ip::address& x, const ip::address& y) {
        auto rank = [](const ip::address& a) { return (IsLoopbackAddress(a) ? 2 : 0) + (a.is_v6() ? 1 : 0); };
        return rank(x) < rank(y);
    });
    return out;
}

std::string UrlHost(const ip::address& address) {
    ip::address a = Plain(address);
    if (a.is_v6()) {
        ip::address_v6 v6 = a.to_v6();
        // With a scope id, to_string would append a "%" part that names an interface of this
        // machine.
        v6.scope_id(0);
        return "[" + v6.to_string() + "]";
    }
    return a.to_string();
}

std::vector<std::string> PageUrls(const ip::address& bound, std::uint16_t port,
                                  const std::vector<CInterfaceAddress>& interfaces) {
    std::vector<std::string> out;
    for (const ip::address& a : ServedAddresses(bound, interfaces)) {
        out.push_back("http://" + UrlHost(a) + ":" + std::to_string(port) + "/ui/");
    }
    return out;
}

// An empty list comes back only for a wildcard; nullopt means that no interface holds the bound
// address. Callers must keep the two apart.
std::optional<std::vector<unsigned>> AnnouncedInterfaces(const ip::address& bound,
                                                         const std::vector<CInterfaceAddress>& interfaces) {
    if (bound.is_unspecified()) {
        return std::vector<unsigned>{};
    }
    bool loopback = IsLoopbackAddress(bound);
    std::vector<unsigned> out;
    for (const CInterfaceAddress& i : interfaces) {
        bool holds = loopback ? i.loopback : Plain(i.address) == Plain(bound);
        if (holds && std::find(out.begin(), out.end(), i.index) == out.end()) {
            out.push_back(i.index);
        }
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

ip::address UsableAddress(const ip::address& bound, const ip::address& via,
                          const std::vector<CInterfaceAddress>& interfaces) {
    if (!bound.is_unspecified()) {
        return Plain(bound);
    }
    ip::address v = Plain(via);
    // `via` is kept only if the bound socket answers on its family.
    if (!v.is_unspecified() && Takes(bound, v)) {
        return v;
    }
    std::vector<ip::address> served = ServedAddresses(bound, interfaces);
    bool wantLoopback = !v.is_unspecified() && IsLoopbackAddress(v);
    for (const ip::address& a : served) {
        if (IsLoopbackAddress(a) == wantLoopback) {
            return a;
        }
    }
    if (!served.empty()) {
        return served.front();
    }
    // Reached when no interface address is served, so the result is still a concrete address of
    // the bound family.
    return bound.is_v6() ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v4::loopback());
}

}  // namespace qvbridge
