// How the bridge's HTTP listener claims its port. POSIX: SO_REUSEADDR, so that a restarted bridge gets its port
// back while old connections linger in TIME_WAIT (another listener still cannot take it). Windows: exclusive
// use, since there SO_REUSEADDR would let a second bridge bind the same port beside the first. One
// implementation per platform (posix/, windows/).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qvbridge {

void ClaimListenPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace qvbridge
