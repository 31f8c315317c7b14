// An OSC 1.0 message as the decoder gives it: its address and typed arguments, viewing the datagram's bytes.
// The views stay valid while the datagram does.
//
// Threads: plain values; any thread, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace CPNS::Osc {

// More arguments than any request of ours carries; the validator refuses messages with more.
inline constexpr std::size_t kMaxArguments = 32;
// Bundles inside bundles, counting the outermost.
inline constexpr int kMaxBundleDepth = 8;
// Messages in one datagram, all bundles together.
inline constexpr std::size_t kMaxMessagesPerDatagram = 64;

// The decoder sets every field of the arguments it gives and leaves those past the count alone, so that a
// message value costs nothing to make.
struct COscArg {
    char type;
    std::int32_t i;     // i, c, r, m; the bits of f
    std::uint64_t u64;  // h, t; the bits of d
    const char* bytes;  // s, S, b
    std::size_t size;

    std::string_view s() const { return {bytes, size}; }
};

struct COscMessage {
    std::string_view address;
    std::string_view types;  // the type tags without the leading ','
    std::array<COscArg, kMaxArguments> args;
    std::size_t count = 0;
};

}  // namespace CPNS::Osc
