// Addresses on loopback and small datagrams of ints, as the transport's tests send them.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "chai/wire/address.h"
#include "chai/wire/encoder.h"

namespace osc_test {

// 127.0.0.host:port.
inline CPNS::Osc::CNetAddress Peer(std::uint8_t host, std::uint16_t port) {
    CPNS::Osc::CNetAddress a;
    a.family = 4;
    a.ip = {127, 0, 0, host};
    a.port = port;
    return a;
}

// 127.0.0.1:port; port 0 lets the system choose.
inline CPNS::Osc::CNetAddress Loopback(std::uint16_t port = 0) {
    return Peer(1, port);
}

// A message whose arguments are all int32.
inline CPNS::Osc::Datagram Ints(const char* address, std::initializer_list<std::int32_t> values) {
    CPNS::Osc::COscWriter w(address);
    for (std::int32_t v : values) {
        w.Int(v);
    }
    return w.Finish();
}

}  // namespace osc_test
