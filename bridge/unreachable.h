// Feedback destinations that are gone: the system's word (ICMP port or host unreachable) that a datagram the
// bridge sent found nobody, so that a registration or a client whose socket closed is dropped at once rather
// than sent every change until its lease lapses. Linux: IP_RECVERR and the socket's error queue. Windows: none
// (the lease alone drops them). One implementation per platform (posix/, windows/).
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <vector>

namespace qvbridge {

// Asks the system to report, on `socket`, which destinations were unreachable.
void ReportUnreachable(boost::asio::ip::udp::socket& socket);
// The destinations reported unreachable since the last call (the socket's error queue emptied).
std::vector<boost::asio::ip::udp::endpoint> TakeUnreachable(boost::asio::ip::udp::socket& socket);

}  // namespace qvbridge
