/*
 * Tells loopback addresses from all others and compares a given token with the expected one
 * through the crypto library, refusing every token when that library does not get ready.
 */
#include "access.h"

#include <span>

#include "chai/wire/crypto.h"

namespace qvbridge {

bool IsLoopback(const boost::asio::ip::address& a) {
    if (a.is_v4()) {
        return a.to_v4().is_loopback();
    }
    // An IPv4 loopback peer can arrive as a mapped IPv6 address, which the IPv6 loopback test
    // alone would refuse.
    const boost::asio::ip::address_v6 v6 = a.to_v6();
    return v6.is_loopback() ||
           (v6.is_v4_mapped() &&
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback());
}

bool TokenMatches(const std::string& given, const std::string& expected) {
    // The platform's own crypto library (libsodium; BCrypt on Windows), as the sessions use.
    std::string error;
    if (!CPNS::Osc::Crypto::Ready(error)) {
        return false;
    }
    const auto bytes = [](const std::string& text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    return CPNS::Osc::Crypto::Equal(bytes(given), bytes(expected));
}

}  // namespace qvbridge
