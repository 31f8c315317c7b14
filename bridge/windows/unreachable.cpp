#include "unreachable.h"

namespace qvbridge {

// Windows reports an unreachable destination only as a failed receive, without saying which: the lease drops
// such destinations.
void ReportUnreachable(boost::asio::ip::udp::socket&) {}

std::vector<boost::asio::ip::udp::endpoint> TakeUnreachable(boost::asio::ip::udp::socket&) {
    return {};
}

}  // namespace qvbridge
