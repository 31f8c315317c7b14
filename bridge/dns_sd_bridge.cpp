// Which services the bridge announces and where: the same on every platform, whichever API announces them.
#include <iostream>

#include "dns_sd.h"
#include "network/interfaces.h"
#include "network/served.h"

namespace qvbridge {

std::unique_ptr<CDnsSd> CDnsSd::ForBridge(const std::string& name, const boost::asio::ip::address& http,
                                          std::uint16_t httpPort, const boost::asio::ip::address& osc,
                                          std::uint16_t oscPort) {
    std::vector<CInterfaceAddress> interfaces = InterfaceAddresses();
    std::vector<CDnsSdService> services;
    // An IPv4 socket takes no IPv6 client; an IPv6 wildcard takes both.
    auto family = [](const boost::asio::ip::address& a) {
        return a.is_v4() ? 4 : a.is_unspecified() ? 0 : 6;
    };
    // txtvers: the TXT record's layout, as DNS-SD asks of every service's record.
    if (auto on = AnnouncedInterfaces(http, interfaces)) {
        services.push_back({"_oscjson._tcp", httpPort, *on, family(http), {"txtvers=1"}});
    }
    if (auto on = AnnouncedInterfaces(osc, interfaces)) {
        services.push_back({"_osc._udp", oscPort, *on, family(osc), {"txtvers=1"}});
    }
    if (services.empty()) {
        std::cerr << "bridge: DNS-SD not announced (no interface holds the served addresses)\n";
        return nullptr;
    }
    return std::make_unique<CDnsSd>(name, std::move(services));
}

}  // namespace qvbridge
