#include <sodium.h>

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
