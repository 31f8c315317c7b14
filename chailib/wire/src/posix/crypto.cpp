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

static_assert(sizeof(crypto_auth_hmacsha256_state) <= 256, "CMacKey's room holds libsodium's state");

CMacKey::~CMacKey() {
    sodium_memzero(m_state.data(), m_state.size());
}

bool CMacKey::Prepare(Bytes key) {
    crypto_auth_hmacsha256_state state;
    m_ready = crypto_auth_hmacsha256_init(&state, key.data(), key.size()) == 0;
    std::memcpy(m_state.data(), &state, sizeof state);
    sodium_memzero(&state, sizeof state);
    return m_ready;
}

bool CMacKey::Mac(Bytes data, Digest& out) const {
    if (!m_ready) {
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

bool Random(std::span<std::uint8_t> out) {
    std::string error;
    if (!Ready(error)) {
        return false;
    }
    randombytes_buf(out.data(), out.size());
    return true;
}

bool Equal(Bytes a, Bytes b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace CPNS::Osc::Crypto
