// Network addresses of the transport: where it listens and where its peers are. Plain values; the socket
// layer converts them to and from the system's own.
//
// Threads: plain values and pure functions; any thread, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CPNS::Osc {

struct CNetAddress {
    std::uint8_t family = 0;            // 4 or 6; 0 for none
    std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
    std::uint16_t port = 0;

    // 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
    bool IsLoopback() const;
    bool SameHost(const CNetAddress& other) const { return family == other.family && ip == other.ip; }
    // "127.0.0.1:9000", "[::1]:9000".
    std::string ToString() const;

    friend bool operator==(const CNetAddress&, const CNetAddress&) = default;
};

struct CNetAddressHash {
    std::size_t operator()(const CNetAddress& a) const;
};

// Parses "ADDRESS:PORT": a dotted IPv4 address, an IPv6 address in brackets, or "localhost" (127.0.0.1).
// Names are not resolved. Empty with the reason when the text is not one of those.
std::optional<CNetAddress> ParseEndpoint(std::string_view text, std::string& error);

}  // namespace CPNS::Osc
