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

// An HMAC-SHA256 key made ready once (the key's inner and outer blocks hashed), so that each MAC under it
// costs only the data's blocks: a session's datagrams are all authenticated under two keys. Copies are
// independent; the state is wiped when it goes.
class CMacKey {
  public:
    CMacKey() = default;
    CMacKey(const CMacKey&) = default;
    CMacKey& operator=(const CMacKey&) = default;
    ~CMacKey();

    // False when the library fails (the key then makes no MAC).
    bool Prepare(Bytes key);
    // HMAC-SHA256 of data under the key, as Hmac(key, {data}) would give it.
    bool Mac(Bytes data, Digest& out) const;

  private:
    // The library's HMAC state after the key, or the key itself where the library keeps no such state.
    alignas(16) std::array<std::uint8_t, 256> m_state{};
    bool m_ready = false;
};

// Fills out from the system's cryptographic random generator; false when it fails.
bool Random(std::span<std::uint8_t> out);

// Equal sizes and equal bytes, in time that depends on the size only.
bool Equal(Bytes a, Bytes b);

}  // namespace CPNS::Osc::Crypto
