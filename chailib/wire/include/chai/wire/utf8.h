// The one UTF-8 check of the library and the transport: complete, well-formed sequences only (no overlong
// forms, surrogates or values past U+10FFFF). Whether a NUL is text is the caller's rule: on the wire an
// OSC string cannot hold one, so the validator does not care; a text handed to a device through the
// controller API must not hold one, since the device keeps it as a C string.
//
// Threads: a pure function; any thread, no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace CPNS::Osc {

enum class Nul : std::uint8_t { Allowed, Refused };

bool IsUtf8(std::span<const std::uint8_t> text, Nul nul);
inline bool IsUtf8(std::string_view text, Nul nul) {
    return IsUtf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), nul);
}

}  // namespace CPNS::Osc
