// The few cryptographic primitives the transport's sessions need, from the platform's own library
// (posix/: libsodium, windows/: BCrypt): HMAC-SHA256, the system's random generator and a comparison whose
// time does not depend on where the inputs differ.
//
// Threads: any thread, no lock (Ready may be called from several; it readies the library once).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace CPNS::Osc::Crypto {

using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

// Readies the library once for the process; false with the reason when it cannot be used.
bool Ready(std::string& error);

// HMAC-SHA256 under key of the parts, concatenated. False (out untouched) when the library fails.
bool Hmac(Bytes key, std::initializer_list<Bytes> parts, Digest& out);

// Fills out from the system's cryptographic random generator; false when it fails.
bool Random(std::span<std::uint8_t> out);

// Equal sizes and equal bytes, in time that depends on the size only.
bool Equal(Bytes a, Bytes b);

}  // namespace CPNS::Osc::Crypto
