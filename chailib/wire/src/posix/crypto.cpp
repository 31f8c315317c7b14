#include <sodium.h>

#include <cstring>

#include "chai/wire/crypto.h"

namespace CPNS::Osc::Crypto {

bool Ready(std::string& error) {
    // sodium_init is safe to call from several threads and answers 1 once done.
    if (sodium_init() < 0) {
        error = "cannot start libsodium";
        return false;
    }
    return true;
}

bool Hmac(Bytes key, std::initializer_list<Bytes> parts, Digest& out) {
    crypto_auth_hmacsha256_state state;
    if (crypto_auth_hmacsha256_init(&state, key.data(), key.size()) != 0) {
        return false;
    }
    for (Bytes part : parts) {
        if (crypto_auth_hmacsha256_update(&state, part.data(), part.size()) != 0) {
            return false;
        }
    }
    const bool done = crypto_auth_hmacsha256_final(&state, out.data()) == 0;
    sodium_memzero(&state, sizeof state);
    return done;
}

static_assert(sizeof(crypto_auth_hmacsha256_state) <= 512 && sizeof(crypto_aead_aes256gcm_state) <= 512,
              "CMacKey's room holds libsodium's states");

bool GmacAvailable() {
    std::string error;
    return Ready(error) && crypto_aead_aes256gcm_is_available() == 1;
}

CMacKey::~CMacKey() {
    sodium_memzero(m_state.data(), m_state.size());
}

bool CMacKey::Prepare(Bytes key, Kind kind) {
    m_kind = kind;
    if (kind == Kind::Gmac) {
        // The expanded key is kept in place: libsodium's state wants 16-byte alignment, which m_state has.
        m_ready = key.size() == crypto_aead_aes256gcm_KEYBYTES && GmacAvailable() &&
                  crypto_aead_aes256gcm_beforenm(
                      reinterpret_cast<crypto_aead_aes256gcm_state*>(m_state.data()), key.data()) == 0;
        return m_ready;
    }
    crypto_auth_hmacsha256_state state;
    m_ready = crypto_auth_hmacsha256_init(&state, key.data(), key.size()) == 0;
    std::memcpy(m_state.data(), &state, sizeof state);
    sodium_memzero(&state, sizeof state);
    return m_ready;
}

bool CMacKey::Mac(Bytes data, Digest& out) const {
    if (!m_ready || m_kind != Kind::HmacSha256) {
        return false;
    }
    // A copy of the keyed state takes the data: the key's blocks are not hashed again.
    crypto_auth_hmacsha256_state state;
    std::memcpy(&state, m_state.data(), sizeof state);
    const bool done = crypto_auth_hmacsha256_update(&state, data.data(), data.size()) == 0 &&
                      crypto_auth_hmacsha256_final(&state, out.data()) == 0;
    sodium_memzero(&state, sizeof state);
    return done;
}

bool CMacKey::Tag16(const GcmNonce& nonce, Bytes data, Tag& out) const {
    if (!m_ready) {
        return false;
    }
    if (m_kind == Kind::HmacSha256) {
        Digest full;
        if (!Mac(data, full)) {
            return false;
        }
        std::memcpy(out.data(), full.data(), out.size());
        return true;
    }
    // No plaintext: the tag covers the data as associated data alone.
    unsigned char none[1];
    unsigned long long tagSize = 0;
    return crypto_aead_aes256gcm_encrypt_detached_afternm(
               none, out.data(), &tagSize, nullptr, 0, data.data(), data.size(), nullptr, nonce.data(),
               reinterpret_cast<const crypto_aead_aes256gcm_state*>(m_state.data())) == 0 &&
           tagSize == out.size();
}

bool Random(std::span<std::uint8_t> out) {
    std::string error;
    if (!Ready(error)) {
        return false;
    }
    randombytes_buf(out.data(), out.size());
    return true;
}

bool Equal(Bytes a, Bytes b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Tags and proofs have comparisons of their own, faster than the general one.
    if (a.size() == crypto_verify_16_BYTES) {
        return crypto_verify_16(a.data(), b.data()) == 0;
    }
    if (a.size() == crypto_verify_32_BYTES) {
        return crypto_verify_32(a.data(), b.data()) == 0;
    }
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace CPNS::Osc::Crypto
