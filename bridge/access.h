// Who may use the bridge: loopback always; beyond it, only with the token.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace qvbridge {

bool IsLoopback(const boost::asio::ip::address& address);
// Compares in a time that does not depend on where the texts differ.
bool TokenMatches(const std::string& given, const std::string& expected);

}  // namespace qvbridge
