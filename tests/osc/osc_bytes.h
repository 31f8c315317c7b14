// Building raw datagrams byte by byte, for cases no well-behaved encoder makes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace osc_test {

using Bytes = std::vector<std::uint8_t>;

// A string with its NUL and padding to 4.
inline void PutPadded(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.resize(out.size() + 4 - text.size() % 4, 0);
}

inline void PutBE32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// address, type tags (with ','), then the raw argument bytes as given.
inline Bytes Raw(std::string_view address, std::string_view tags,
                 std::initializer_list<std::uint8_t> data = {}) {
    Bytes out;
    PutPadded(out, address);
    PutPadded(out, tags);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace osc_test
