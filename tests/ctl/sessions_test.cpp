// quorvantis-ctl's watch over a lossy path and across an ended session: the host's push counts make it read
// what was lost, and a session that the host let go is opened again rather than given up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "chai/wire/client_session.h"
#include "chai/wire/encoder.h"
#include "commands.h"
#include "ctl_run.h"
#include "link.h"
#include "mixer.h"
#include "options.h"

namespace {

using namespace std::chrono_literals;
using ctltest::CRun;
using ctltest::Ctl;
using ctltest::Loopback;
using ctltest::LoopbackSocket;

// Between one controller and the host: passes everything but every third refresh the host pushes (or
// none, `lossy` false); Rebind sends on from a new port from then on, as a router may.
class CLossyRelay {
  public:
    explicit CLossyRelay(std::uint16_t host, bool lossy = true) : m_host(host), m_lossy(lossy) {
        m_front = LoopbackSocket(m_port);
        std::uint16_t ignored;
        m_back = LoopbackSocket(ignored);
        m_thread = std::thread([this] { Run(); });
    }
    ~CLossyRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_front);
        ::close(m_back);
    }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }
    int Dropped() const { return m_dropped; }
    // The next refresh is lost too, whatever its place.
    void DropNext() { m_dropNext = true; }
    void Rebind() { m_rebind = true; }

  private:
    void Run() {
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in controller{};
        bool known = false;
        while (!m_stop) {
            if (m_rebind.exchange(false)) {
                ::close(m_back);  // what the host sends to the old port is lost
                std::uint16_t ignored;
                m_back = LoopbackSocket(ignored);
            }
            pollfd p[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) {
                continue;
            }
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof controller;
                ssize_t n = ::recvfrom(m_front, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&controller), &len);
                known = n >= 0;
                sockaddr_in to = Loopback(m_host);
                if (n > 0) {
                    ::sendto(m_back, buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::recv(m_back, buffer.data(), buffer.size(), 0);
                const bool refresh = n > 13 && std::memcmp(buffer.data(), "/chai/refresh", 13) == 0;
                const bool drop =
                    refresh && ((m_lossy && ++m_refreshes % 3 == 0) || m_dropNext.exchange(false));
                m_dropped += drop ? 1 : 0;
                if (n > 0 && known && !drop) {
                    ::sendto(m_front, buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&controller), sizeof controller);
                }
            }
        }
    }

    std::uint16_t m_host;
    std::uint16_t m_port = 0;
    int m_front = -1, m_back = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dropNext{false};
    std::atomic<bool> m_rebind{false};
    const bool m_lossy;
    std::atomic<int> m_dropped{0};
    int m_refreshes = 0;
    std::thread m_thread;
};

// Turns a strip's gain from a controller of its own, straight at the host.
class CTurner {
  public:
    explicit CTurner(ctltest::CMixer& mixer, const char* token = nullptr) : m_link(Settings(mixer)) {
        if (token != nullptr) {
            m_link.Authenticate(token);
        }
    }
    void Turn(ctltest::CMixerDevice& strip, int raw) {
        m_link.Send(CPNS::Osc::COscWriter("/chai/modifier")
                        .Int(strip.Dev())
                        .Int(strip.m_input->GetInputNumber())
                        .Int(0xFFFD)
                        .Int(0)
                        .Int(raw)
                        .Int(0)
                        .Finish());
    }

  private:
    static qvctl::CLinkSettings Settings(ctltest::CMixer& mixer) {
        qvctl::CLinkSettings s;
        s.host = mixer.Address();
        return s;
    }
    qvctl::CLink m_link;
};

// The raw value in the last line that shows the gain of Strip 1.
int LastGain(const std::string& out) {
    const std::string head = "refresh Strip 1/Main/Gain = ";
    const std::size_t line = out.rfind(head);
    if (line == std::string::npos) {
        return -1;
    }
    const std::size_t raw = out.find("(raw ", line);
    return raw == std::string::npos ? -1 : std::atoi(out.c_str() + raw + 5);
}

TEST(CtlWatch, LostPushesAreReadAgainSoTheWatchEndsOnTheHostsValue) {
    ctltest::CMixer mixer;
    CLossyRelay relay(mixer.Address().port);
    CRun watched;
    std::thread watcher([&] { watched = Ctl(relay.Endpoint(), {"watch", "Strip 1", "--timeout", "6"}); });
    std::this_thread::sleep_for(1s);  // subscribed by then; the turns below only need to come after it
    CTurner turner(mixer);
    for (int k = 1; k <= 50; ++k) {
        if (k == 50) {
            relay.DropNext();  // the last change is among those lost
        }
        turner.Turn(*mixer.m_strip1, 1000 * k);
        std::this_thread::sleep_for(40ms);
    }
    watcher.join();
    ASSERT_EQ(watched.status, 0) << watched.ErrorText();
    EXPECT_GT(relay.Dropped(), 5);
    // The host's counts came in after the last turn: what was lost was read again.
    EXPECT_EQ(mixer.m_strip1->Raw(0xFFFD), 50000);
    EXPECT_EQ(LastGain(watched.out), 50000) << watched.out;
}

// A session of its own with the host that is never ended: what crowds out those that are silent longest.
void OpenSessionAndLeaveIt(std::uint16_t host, const char* token) {
    std::uint16_t port;
    int fd = LoopbackSocket(port);
    sockaddr_in to = Loopback(host);
    CPNS::Osc::COscClientSession session(token);
    std::vector<std::uint8_t> buffer(65536);
    auto exchange = [&](const CPNS::Osc::Datagram& d) -> std::optional<CPNS::Osc::Datagram> {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) {
            return std::nullopt;
        }
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        return n > 0 ? std::optional(CPNS::Osc::Datagram(buffer.begin(), buffer.begin() + n)) : std::nullopt;
    };
    if (auto challenge = exchange(session.Hello(1))) {
        if (auto answer = session.Answer(*challenge)) {
            if (auto welcome = exchange(*answer)) {
                EXPECT_TRUE(session.Accept(*welcome));
            }
        }
    }
    ::close(fd);
}

TEST(CtlWatch, AWatchWhoseSessionTheHostLetGoOpensANewOne) {
    const char* token = "open sesame, 7 times over";
    ctltest::CMixer mixer(token);
    CRun watched;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        watched = Ctl(mixer.Endpoint(), {"watch", "Strip 1", "--count", "2", "--timeout", "40"}, token);
        done = true;
    });
    std::this_thread::sleep_for(1s);
    // Short runs that say goodbye leave the watcher alone.
    for (int k = 0; k < 70; ++k) {
        CRun get = Ctl(mixer.Endpoint(), {"get", "Strip 2/Main/Gain"}, token);
        ASSERT_EQ(get.status, 0) << get.ErrorText();
    }
    CTurner turner(mixer, token);
    turner.Turn(*mixer.m_strip1, 11000);
    // 64 sessions left open crowd the watcher's out (and the first turner's): it must notice and come back.
    for (int k = 0; k < 64; ++k) {
        OpenSessionAndLeaveIt(mixer.Address().port, token);
    }
    CTurner again(mixer, token);
    for (int k = 0; k < 120 && !done; ++k) {
        again.Turn(*mixer.m_strip1, 22000);
        std::this_thread::sleep_for(250ms);
    }
    watcher.join();
    ASSERT_EQ(watched.status, 0) << watched.ErrorText();
    EXPECT_NE(watched.out.find("(raw 11000"), std::string::npos) << watched.out;
    EXPECT_EQ(LastGain(watched.out), 22000) << watched.out;
}

TEST(CtlSession, AControllerWhosePortChangesOnTheWayIsAnsweredThereOnceItEchoedTheProbe) {
    const char* token = "open sesame, 7 times over";
    ctltest::CMixer mixer(token);
    CLossyRelay relay(mixer.Address().port, false);
    qvctl::CLinkSettings settings;
    std::string error;
    settings.host = *CPNS::Osc::ParseEndpoint(relay.Endpoint(), error);
    settings.replyTimeout = 500ms;
    qvctl::CLink link(settings);
    link.Authenticate(token);
    const int sessions = link.Sessions();
    auto devices = [&] {
        return link.Exchange(
            [](std::int32_t tag) { return CPNS::Osc::Encode(CPNS::Osc::MessageId::Devices, {tag}); },
            [](const qvctl::CReply& r) { return r.HasAddress(CPNS::Osc::MessageId::DevicesEnd); });
    };
    EXPECT_EQ(devices().size(), 4u);
    relay.Rebind();
    // The first answer goes to the old port; the probe to the new one is echoed, and the request sent again
    // is answered at the new port, in the same session.
    EXPECT_EQ(devices().size(), 4u);
    EXPECT_EQ(devices().size(), 4u);
    EXPECT_EQ(link.Sessions(), sessions);
}

}  // namespace
