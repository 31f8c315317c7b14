// The host link against a bare UDP peer standing in for a host: requests started together leave together in
// bundles no larger than asked, never more in flight than the window, and those that wait go by priority;
// replies that come together free their places together, so the requests that take them leave bundled too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>

#include "chai/wire/encoder.h"
#include "host_link.h"

namespace {

using namespace qvbridge;
using CPNS::Osc::COscWriter;

// A host that answers nothing until told to, and tells what came in each datagram.
class CFakeHost {
  public:
    CFakeHost() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size);
        m_port = ntohs(a.sin_port);
    }
    ~CFakeHost() { ::close(m_fd); }
    std::uint16_t Port() const { return m_port; }

    // The next datagram's messages and size; empty when none came in time.
    std::vector<CMessage> Receive(std::size_t& size, std::chrono::milliseconds timeout) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return {};
        }
        std::uint8_t buffer[65536];
        socklen_t length = sizeof m_from;
        ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&m_from), &length);
        size = n > 0 ? static_cast<std::size_t>(n) : 0;
        return DecodeDatagram({buffer, size});
    }
    void Reply(std::int32_t tag) {
        auto d = COscWriter("/chai/value/reply").Int(tag).Finish();
        ::sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&m_from), sizeof m_from);
    }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    sockaddr_in m_from{};
};

TEST(HostLink, BundlesWithinTheWindowAndByPriority) {
    CFakeHost host;
    boost::asio::io_context io;
    CLinkSettings settings;
    settings.window = 4;
    settings.bundleBytes = 100;  // three of these requests (28 bytes each in a bundle) and the header
    settings.replyTimeout = std::chrono::seconds(5);
    CHostLink link(io, FromEndpoint({boost::asio::ip::address_v4::loopback(), host.Port()}), settings,
                   nullptr);
    std::string error;
    ASSERT_TRUE(link.Open(error)) << error;

    // The first four take the window as they come; the rest wait, the odd ones at a lower priority number.
    std::vector<int> answered;
    for (int k = 0; k < 10; ++k) {
        link.Request([k](std::int32_t tag) { return COscWriter("/chai/value").Int(tag).Int(k).Finish(); },
                     [](const CMessage& m) { return m.address == "/chai/value/reply"; },
                     [&answered, k](CLinkResult&& r) {
                         EXPECT_EQ(r.error, 0);
                         answered.push_back(k);
                     },
                     k % 2 == 1 ? 1 : 5);
    }

    std::vector<int> order;
    std::vector<std::size_t> perDatagram;
    std::vector<std::int32_t> unanswered;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered.size() < 10 && std::chrono::steady_clock::now() < end) {
        io.poll();
        std::size_t size = 0;
        std::vector<CMessage> got = host.Receive(size, std::chrono::milliseconds(5));
        if (got.empty()) {
            continue;
        }
        EXPECT_LE(size, settings.bundleBytes);
        perDatagram.push_back(got.size());
        for (const CMessage& m : got) {
            order.push_back(m.Int(1));
            unanswered.push_back(m.Int(0));
        }
        EXPECT_LE(unanswered.size(), settings.window) << "more in flight than the window";
        // Nothing is answered before the whole first window is in, so that its requests left in one turn.
        if (order.size() >= 4) {
            for (std::int32_t tag : unanswered) {
                host.Reply(tag);
            }
            unanswered.clear();
        }
    }
    ASSERT_EQ(answered.size(), 10u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 5, 7, 9, 4, 6, 8}));
    ASSERT_GE(perDatagram.size(), 4u);
    EXPECT_EQ(perDatagram[0], 3u) << "the first turn's requests leave in bundles of what fits";
    EXPECT_EQ(perDatagram[1], 1u);
    // The four replies were sent at once: the four requests that follow them leave in one turn as well.
    EXPECT_EQ(perDatagram[2], 3u) << "a burst of replies was handled one datagram a turn";
    EXPECT_EQ(perDatagram[3], 1u);
}

}  // namespace
