// A received OSC message with its arguments copied out of the datagram: host replies and pushes, and what
// plain OSC clients send. Only datagrams that the transport's validator passes are decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvbridge {

struct CArg {
    char type = 0;       // the OSC type tag; 'S' is kept as 's'
    std::int64_t i = 0;  // i, h, c, r, m; T 1 and F 0
    double f = 0;        // f, d
    std::string s;       // s
};

struct CMessage {
    std::string address;
    std::vector<CArg> args;

    std::size_t Count() const { return args.size(); }
    std::int32_t Int(std::size_t k) const {
        return k < args.size() && args[k].type == 'i' ? static_cast<std::int32_t>(args[k].i) : 0;
    }
    std::optional<std::string> Text(std::size_t k) const {
        return k < args.size() && args[k].type == 's' ? std::optional<std::string>(args[k].s) : std::nullopt;
    }
    // Exactly these type tags ('T' stands for a text: 's' or 'N').
    bool Shaped(std::string_view tags) const;
};

// Every message of the datagram, bundles flattened; empty with the reason in `fault` when it is not
// well-formed OSC.
std::vector<CMessage> DecodeDatagram(std::span<const std::uint8_t> datagram, const char** fault = nullptr);

}  // namespace qvbridge
