/*
 * Has the Linux kernel queue the errors a UDP socket's datagrams draw, then drains that queue into
 * a list of destinations that could not be reached. ReportUnreachable must have run on a socket
 * before TakeUnreachable can find such errors there. On other systems the first does nothing and
 * the second returns an empty list.
 */
#include "unreachable.h"

#ifdef __linux__
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

namespace qvbridge {

namespace asio = boost::asio;
using asio::ip::udp;

void ReportUnreachable(udp::socket& socket) {
#ifdef __linux__
    int on = 1;
    // The option belongs to the address family, so the socket must be open by now:
    // local_endpoint() throws otherwise.
    if (socket.local_endpoint().address().is_v6()) {
        ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
#else
    (void)socket;
#endif
}

std::vector<udp::endpoint> TakeUnreachable(udp::socket& socket) {
    std::vector<udp::endpoint> gone;
#ifdef __linux__
    // Each entry of the error queue names the destination of the datagram that drew the error.
    for (int k = 0; k < 1024; ++k) {
        sockaddr_storage to{};
        std::uint8_t data[64];
        alignas(cmsghdr) std::uint8_t control[512];
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Each successful call removes one entry, and MSG_DONTWAIT makes an empty queue fail
        // instead of block. After 1024 entries the rest stay queued for the next call.
        if (::recvmsg(socket.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            break;  // empty
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6) {
                continue;
            }
            sock_extended_err e{};
            // Copied out because CMSG_DATA is not guaranteed to be aligned for the struct.
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            const bool icmp = e.ee_origin == SO_EE_ORIGIN_ICMP || e.ee_origin == SO_EE_ORIGIN_ICMP6;
            const bool nobody =
                e.ee_errno == ECONNREFUSED || e.ee_errno == EHOSTUNREACH || e.ee_errno == ENETUNREACH;
            if (!icmp || !nobody) {
                continue;
            }
            udp::endpoint endpoint;
            // The length the kernel wrote back must cover the whole address before it is copied.
            if (to.ss_family == AF_INET && msg.msg_namelen >= sizeof(sockaddr_in)) {
                std::memcpy(endpoint.data(), &to, sizeof(sockaddr_in));
                gone.push_back(endpoint);
            } else if (to.ss_family == AF_INET6 && msg.msg_namelen >= sizeof(sockaddr_in6)) {
                std::memcpy(endpoint.data(), &to, sizeof(sockaddr_in6));
                gone.push_back(endpoint);
            }
        }
    }
#else
    (void)socket;
#endif
    // An endpoint appears once for each error it drew, so the list can hold duplicates.
    return gone;
}

}  // namespace qvbridge
