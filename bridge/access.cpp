/*
 * Two stateless checks, one on where a peer connects from and one on the token it gives.
 */
#include "access.h"

#include <sodium.h>

namespace qvbridge {

bool IsLoopback(const boost::asio::ip::address& a) {
    if (a.is_v4()) {
        return a.to_v4().is_loopback();
    }
    const boost::asio::ip::address_v6 v6 = a.to_v6();
    return v6.is_loopback() ||
           (v6.is_v4_mapped() &&
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback());
}

bool TokenMatches(const std::string& given, const std::string& expected) {
    if (sodium_init() < 0) {
        return false;
    }
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace qvbridge
