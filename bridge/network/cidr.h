// An address range in CIDR notation ("192.168.1.0/24", "fd00::/8", or one address), and whether an address
// falls in it. IPv4 senders seen as IPv4-mapped IPv6 addresses match IPv4 ranges.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qvbridge {

struct CCidr {
    boost::asio::ip::address network;
    unsigned prefix = 0;

    bool Contains(const boost::asio::ip::address& address) const;
    std::string ToString() const;
};

// None, with the reason in `why`, when the text is no range (bits set below the prefix are refused: they are
// most likely a mistake for another range).
std::optional<CCidr> ParseCidr(std::string_view text, std::string& why);

}  // namespace qvbridge
