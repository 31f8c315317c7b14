// Decoded copies of the datagrams a transport sent, for assertions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "chai/wire/address.h"
#include "chai/wire/decoder.h"
#include "chai/wire/validator.h"

namespace osc_test {

// One sent message: its address, its arguments as text ("7 3 s:busy N"), and where it went.
struct CSeen {
    std::string address;
    std::vector<std::string> args;
    CPNS::Osc::CNetAddress to;

    std::string Arg(std::size_t k) const { return k < args.size() ? args[k] : "(none)"; }
};

inline CSeen Describe(std::span<const std::uint8_t> datagram, const CPNS::Osc::CNetAddress& to) {
    CSeen seen;
    seen.to = to;
    if (CPNS::Osc::Validate(datagram) != CPNS::Osc::OscFault::None) {
        seen.address = "(malformed)";
        return seen;
    }
    CPNS::Osc::COscMessage m;
    CPNS::Osc::DecodeMessage(datagram, m);
    seen.address = std::string(m.address);
    for (std::size_t k = 0; k < m.count; ++k) {
        const CPNS::Osc::COscArg& a = m.args[k];
        if (a.type == 'i') {
            seen.args.push_back(std::to_string(a.i));
        } else if (a.type == 's') {
            seen.args.push_back("s:" + std::string(a.s()));
        } else {
            seen.args.push_back(std::string(1, a.type));
        }
    }
    return seen;
}

// Each message of a datagram, a bundle's in order.
inline std::vector<CSeen> DescribeEach(std::span<const std::uint8_t> datagram,
                                       const CPNS::Osc::CNetAddress& to) {
    if (CPNS::Osc::Validate(datagram) != CPNS::Osc::OscFault::None) {
        return {Describe(datagram, to)};
    }
    std::vector<CSeen> seen;
    CPNS::Osc::ForEachMessage(datagram,
                              [&](std::span<const std::uint8_t> m) { seen.push_back(Describe(m, to)); });
    return seen;
}

}  // namespace osc_test
