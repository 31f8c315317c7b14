// The few cryptographic primitives the transport's sessions need, from the platform's own library
// (posix/: libsodium, windows/: BCrypt): HMAC-SHA256, AES-256-GCM's tag as a MAC (GMAC), the system's
// random generator and a comparison whose time does not depend on where the inputs differ.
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

// Whether this machine's library offers AES-256-GCM (libsodium does only with the processor's AES and
// carry-less multiplication instructions; BCrypt always).
bool GmacAvailable();

using Tag = std::array<std::uint8_t, 16>;
using GcmNonce = std::array<std::uint8_t, 12>;

// A MAC key made ready once, so that each MAC under it costs only the data's own work: a session's
// datagrams are all authenticated under two keys. Either HMAC-SHA256 (the key's inner and outer blocks
// hashed once) or AES-256-GCM with no plaintext, the data as associated data (GMAC: the key expanded once),
// whose nonce must never repeat under one key. Copies are independent; the state is wiped when it goes.
class CMacKey {
  public:
    enum class Kind : std::uint8_t { HmacSha256, Gmac };

    CMacKey() = default;
    CMacKey(const CMacKey&) = default;
    CMacKey& operator=(const CMacKey&) = default;
    ~CMacKey();

    // False when the library fails (the key then makes no MAC); a GMAC key is 32 bytes.
    bool Prepare(Bytes key, Kind kind = Kind::HmacSha256);
    Kind KindOf() const { return m_kind; }
    // HMAC-SHA256 of data under the key, as Hmac(key, {data}) would give it; false for a GMAC key.
    bool Mac(Bytes data, Digest& out) const;
    // The 16-byte tag of data: HMAC-SHA256's first 16 bytes (the nonce unused), or GMAC's under the nonce.
    bool Tag16(const GcmNonce& nonce, Bytes data, Tag& out) const;

  private:
    // The library's keyed state, or the key itself where the library keeps no such state in memory.
    alignas(16) std::array<std::uint8_t, 512> m_state{};
    bool m_ready = false;
    Kind m_kind = Kind::HmacSha256;
};

// Fills out from the system's cryptographic random generator; false when it fails.
bool Random(std::span<std::uint8_t> out);

// Equal sizes and equal bytes, in time that depends on the size only.
bool Equal(Bytes a, Bytes b);

}  // namespace CPNS::Osc::Crypto
