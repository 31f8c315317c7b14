// What the address space's files share: the digest that keys and layouts are hashed with, and which nodes
// name a control.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "address_space.h"

namespace qvbridge {

// A digest of what a layout compares, each piece mixed in whole (the standard library's string hash for
// texts), so that a host's worth of controls is digested in a few milliseconds.
struct CDigest {
    std::uint64_t h = 0x84222325cbf29ce4ull;
    void Bytes(std::string_view b) { Int(static_cast<std::int64_t>(std::hash<std::string_view>{}(b))); }
    void Int(std::int64_t v) {
        h ^= static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
};

inline bool NamesControl(const CNode& n) {
    return n.kind == CNode::Kind::Control && n.sub == Sub::Own;
}

// The first letter of a shape: the OSC type of a sub-address (the same for every control).
inline char TypeLetter(Sub sub) {
    static const CMirrorControl none;
    return TypeOf(none, sub)[0];
}

}  // namespace qvbridge
