// An OSC 1.0 message as the decoder gives it: its address and typed arguments, viewing the datagram's bytes.
// The views stay valid while the datagram does.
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

struct COscArg {
    char type = 0;
    std::int32_t i = 0;     // i, c, r, m; the bits of f
    std::uint64_t u64 = 0;  // h, t; the bits of d
    std::string_view s;     // s, S; the bytes of b
};

struct COscMessage {
    std::string_view address;
    std::string_view types;  // the type tags without the leading ','
    std::array<COscArg, kMaxArguments> args{};
    std::size_t count = 0;
};

}  // namespace CPNS::Osc
