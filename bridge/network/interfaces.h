// The machine's network addresses, one entry per address of an interface that is up. The one place that asks
// the system (POSIX getifaddrs here; another system lists its adapters behind the same function).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace qvbridge {

struct CInterfaceAddress {
    std::string name;    // "eth0"
    unsigned index = 0;  // the system's interface index
    boost::asio::ip::address address;
    bool loopback = false;
};

std::vector<CInterfaceAddress> InterfaceAddresses();

}  // namespace qvbridge
