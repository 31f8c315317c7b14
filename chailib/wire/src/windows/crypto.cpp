#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstring>

#include "chai/wire/crypto.h"

namespace CPNS::Osc::Crypto {

namespace {

// The HMAC-SHA256 provider, opened once for the process and kept (BCrypt handles are thread-safe).
BCRYPT_ALG_HANDLE HmacProvider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                        BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) {
            return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
        }
        return handle;
    }();
    return provider;
}

// AES in GCM, opened once for the process and kept, like the HMAC provider.
BCRYPT_ALG_HANDLE GcmProvider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_AES_ALGORITHM, nullptr, 0) < 0) {
            return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
        }
        if (BCryptSetProperty(handle, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0) < 0) {
            BCryptCloseAlgorithmProvider(handle, 0);
            return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
        }
        return handle;
    }();
    return provider;
}

constexpr std::size_t kGmacKeySize = 32;

}  // namespace

bool Ready(std::string& error) {
    if (HmacProvider() == nullptr) {
        error = "cannot open the system's HMAC-SHA256 provider";
        return false;
    }
    return true;
}

bool Hmac(Bytes key, std::initializer_list<Bytes> parts, Digest& out) {
    BCRYPT_ALG_HANDLE provider = HmacProvider();
    if (provider == nullptr) {
        return false;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(provider, &hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                         static_cast<ULONG>(key.size()), 0) < 0) {
        return false;
    }
    bool done = true;
    for (Bytes part : parts) {
        if (BCryptHashData(hash, const_cast<PUCHAR>(part.data()), static_cast<ULONG>(part.size()), 0) < 0) {
            done = false;
            break;
        }
    }
    done = done && BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
    BCryptDestroyHash(hash);
    return done;
}

bool GmacAvailable() {
    return GcmProvider() != nullptr;
}

CMacKey::~CMacKey() {
    SecureZeroMemory(m_state.data(), m_state.size());
}

// BCrypt keeps a keyed state only in a hash or key object, a handle this copyable value cannot own: the key
// is kept and each MAC keys an object of its own.
bool CMacKey::Prepare(Bytes key, Kind kind) {
    m_kind = kind;
    m_ready = key.size() <= m_state.size() - 1 && key.size() <= 255 &&
              (kind == Kind::HmacSha256 || (key.size() == kGmacKeySize && GmacAvailable()));
    if (m_ready) {
        m_state[0] = static_cast<std::uint8_t>(key.size());
        std::memcpy(m_state.data() + 1, key.data(), key.size());
    }
    return m_ready;
}

bool CMacKey::Mac(Bytes data, Digest& out) const {
    return m_ready && m_kind == Kind::HmacSha256 && Hmac(Bytes(m_state).subspan(1, m_state[0]), {data}, out);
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
    BCRYPT_KEY_HANDLE key = nullptr;
    if (BCryptGenerateSymmetricKey(GcmProvider(), &key, nullptr, 0, const_cast<PUCHAR>(m_state.data() + 1),
                                   static_cast<ULONG>(kGmacKeySize), 0) < 0) {
        return false;
    }
    // No plaintext: the tag covers the data as associated data alone.
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = const_cast<PUCHAR>(data.data());
    info.cbAuthData = static_cast<ULONG>(data.size());
    info.pbTag = out.data();
    info.cbTag = static_cast<ULONG>(out.size());
    ULONG written = 0;
    const bool done = BCryptEncrypt(key, nullptr, 0, &info, nullptr, 0, nullptr, 0, &written, 0) >= 0;
    BCryptDestroyKey(key);
    return done;
}

bool Random(std::span<std::uint8_t> out) {
    return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

bool Equal(Bytes a, Bytes b) {
    // BCrypt has no comparison of its own; every byte is looked at whatever the earlier ones were.
    if (a.size() != b.size()) {
        return false;
    }
    volatile std::uint8_t difference = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        difference = difference | static_cast<std::uint8_t>(a[k] ^ b[k]);
    }
    return difference == 0;
}

}  // namespace CPNS::Osc::Crypto
