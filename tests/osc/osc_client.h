// A UDP client on loopback with a receive time-out, for the endpoint's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "osc/encoder.h"
#include "osc_capture.h"

namespace osc_test {

class CClient {
  public:
    CClient() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    ~CClient() { ::close(m_fd); }

    void Send(const CPNS::Osc::Datagram& d, const CPNS::Osc::CNetAddress& to) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(to.port);
        std::memcpy(&s.sin_addr, to.ip.data(), 4);
        ::sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
    osc_test::CSeen Receive() {
        std::uint8_t buffer[65536];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            return {"(nothing)", {}, {}};
        }
        return osc_test::Describe({buffer, static_cast<std::size_t>(n)}, {});
    }

    // The next message that matches, skipping others; "(nothing)" after the time-out.
    osc_test::CSeen ReceiveMatching(const std::function<bool(const osc_test::CSeen&)>& match) {
        for (int k = 0; k < 64; ++k) {
            osc_test::CSeen seen = Receive();
            if (seen.address == "(nothing)" || match(seen)) {
                return seen;
            }
        }
        return {"(nothing)", {}, {}};
    }
    osc_test::CSeen ReceiveAddress(const std::string& address) {
        return ReceiveMatching([&](const osc_test::CSeen& s) { return s.address == address; });
    }
    int Fd() const { return m_fd; }
    std::uint16_t Port() const {
        sockaddr_in s{};
        socklen_t length = sizeof s;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&s), &length);
        return ntohs(s.sin_port);
    }

  private:
    int m_fd;
};

}  // namespace osc_test
