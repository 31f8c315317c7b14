// What quorvantis-ctl receives: one OSC message, validated and decoded, its arguments copied out of the
// datagram so that it outlives it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvctl {

struct CArg {
    char type = 0;  // 'i', 's', 'N' (nil); any other tag is kept with its type only
    std::int32_t i = 0;
    std::string s;
};

struct CReply {
    std::string address;
    std::vector<CArg> args;

    std::size_t Count() const { return args.size(); }
    // The int at k, or 0 when there is none there.
    std::int32_t Int(std::size_t k) const { return k < args.size() && args[k].type == 'i' ? args[k].i : 0; }
    bool IsInt(std::size_t k) const { return k < args.size() && args[k].type == 'i'; }
    // The text at k; empty for nil or none.
    std::optional<std::string> Text(std::size_t k) const;
    // Exactly these type tags, e.g. "iiisii" ('T' stands for a text: 's' or 'N').
    bool Shaped(std::string_view tags) const;
};

// Every message of a datagram, bundles flattened; nothing when the datagram is not well-formed OSC.
std::vector<CReply> DecodeDatagram(std::span<const std::uint8_t> datagram);

}  // namespace qvctl
