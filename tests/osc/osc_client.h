// A UDP client on loopback with a receive time-out, for the endpoint's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "chai/wire/encoder.h"
#include "osc_capture.h"

namespace osc_test {

class CClient {
  public:
    // Bound to 127.0.0.1, or to the loopback address given in host order.
    explicit CClient(std::uint32_t host = INADDR_LOOPBACK) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        SetTimeout(2000);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(host);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    void SetTimeout(long ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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
        ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        if (n < 0) {
            return {"(nothing)", {}, {}};
        }
        return osc_test::Describe({m_buffer.data(), static_cast<std::size_t>(n)}, {});
    }
    // One datagram as it came; false after the time-out. Received into the one buffer, never a fresh 64 KB
    // each time: a client that reads slowly under pushes loses datagrams to a full socket buffer.
    bool ReceiveRaw(CPNS::Osc::Datagram& out) {
        ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        out.assign(m_buffer.begin(), m_buffer.begin() + (n < 0 ? 0 : n));
        return n >= 0;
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
    std::vector<std::uint8_t> m_buffer = std::vector<std::uint8_t>(65536);
};

}  // namespace osc_test
