// How many round trips quorvantis-ctl takes to find a control: counted on the way, by a relay that holds
// each answer back long enough that every round of requests stands apart from the next.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands.h"
#include "ctl_run.h"
#include "link.h"
#include "mixer.h"
#include "options.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ctltest::CRun;
using ctltest::LoopbackSocket;

// Time for answers the relay holds back.
ctltest::CRun Ctl(const std::string& endpoint, std::vector<std::string> words) {
    return ctltest::Ctl(endpoint, std::move(words), nullptr, "2000");
}

// Between one controller and the host: requests pass at once, answers `delay` later. A round is a run of
// requests without a pause of half the delay: the next round can only start once answers came back.
class CDelayRelay {
  public:
    CDelayRelay(std::uint16_t host, std::chrono::milliseconds delay) : m_host(host), m_delay(delay) {
        m_front = LoopbackSocket(m_port);
        std::uint16_t ignored;
        m_back = LoopbackSocket(ignored);
        m_thread = std::thread([this] { Run(); });
    }
    ~CDelayRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_front);
        ::close(m_back);
    }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }
    int Rounds() {
        std::lock_guard lock(m_mutex);
        return m_rounds;
    }
    int Requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

  private:
    void Run() {
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in controller{};
        std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> held;
        std::optional<Clock::time_point> lastRequest;
        while (!m_stop) {
            int wait = 10;
            if (!held.empty()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first - Clock::now());
                wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 10));
            }
            pollfd p[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            ::poll(p, 2, wait);
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof controller;
                ssize_t n = ::recvfrom(m_front, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&controller), &len);
                if (n > 0) {
                    const auto now = Clock::now();
                    bool request = false;
                    for (const auto& m : CPNS::Osc::DecodeDatagram(
                             std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) {
                        request = request || m.address != "/chai/bye";
                    }
                    if (request) {
                        std::lock_guard lock(m_mutex);
                        ++m_requests;
                        if (!lastRequest || now - *lastRequest > m_delay / 2) {
                            ++m_rounds;
                        }
                        lastRequest = now;
                    }
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    to.sin_port = htons(m_host);
                    ::sendto(m_back, buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::recv(m_back, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    held.emplace_back(Clock::now() + m_delay,
                                      std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
                }
            }
            while (!held.empty() && held.front().first <= Clock::now()) {
                ::sendto(m_front, held.front().second.data(), held.front().second.size(), 0,
                         reinterpret_cast<sockaddr*>(&controller), sizeof controller);
                held.pop_front();
            }
        }
    }

    std::uint16_t m_host;
    std::chrono::milliseconds m_delay;
    std::uint16_t m_port = 0;
    int m_front = -1, m_back = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    int m_rounds = 0;
    int m_requests = 0;
    std::thread m_thread;
};

// A bank of closely numbered modifiers counting down from the top, as the module numbers parameters, with a
// selector among them.
std::vector<ctltest::CMixerControl> Bank(int modifiers) {
    std::vector<ctltest::CMixerControl> bank;
    for (int k = 0; k < modifiers; ++k) {
        bank.push_back({16, static_cast<unsigned short>(0xFFFD - k), "P " + std::to_string(k), 1000 * k, {}});
    }
    bank.push_back({32, 0x8000, "Shape", 1, {"Sine", "Saw"}});
    return bank;
}

// `get` is the path's resolution and one value request. Depth: the path's segments (the device list
// answers every device segment at once, the inputs the input's, the controls the last).
TEST(CtlRoundTrips, AControlIsFoundInAboutAsManyRoundTripsAsItsPathIsDeep) {
    struct Case {
        int bank;  // modifiers in the bank
        std::string path;
        std::string shown;  // in get's output
        int mostRounds;     // of the resolution
    };
    const Case cases[] = {
        // One control of each kind: devices, inputs, first of each kind, the next of each (the end).
        {0, "Strip 1/Main/Gain", "Strip 1/Main/Gain", 4},
        {0, "Desk/Strip 2/Main/Mode", "Strip 2/Main/Mode", 4},
        {0, "#D/#1/#m65533", "Strip 1/Main/Gain", 4},  // #D: Strip 1's network id
        // The search around known numbers doubles while it finds only controls, and the chain's next of
        // each found confirms the end. One request after another, the three sizes took 7, 17 and 46.
        {11, "Bank/Parameters/P 10", "Bank/Parameters/P 10", 6},
        {40, "Bank/Parameters/P 39", "Bank/Parameters/P 39", 8},
        {40, "Bank/Parameters/Shape", "Bank/Parameters/Shape", 8},
    };
    for (const Case& c : cases) {
        ctltest::CMixer mixer("", c.bank > 0 ? Bank(c.bank) : std::vector<ctltest::CMixerControl>{});
        std::string path = c.path;
        if (path.starts_with("#D")) {
            path.replace(0, 2, "#" + std::to_string(mixer.m_strip1->Dev()));
        }
        CDelayRelay relay(mixer.Address().port, 60ms);
        CRun run = Ctl(relay.Endpoint(), {"get", path});
        ASSERT_EQ(run.status, 0) << c.path << ": " << run.ErrorText();
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        // The last round is get's value request.
        EXPECT_LE(relay.Rounds() - 1, c.mostRounds) << c.path << " (" << relay.Requests() << " requests)";
    }
}

// Explored together, the controls come complete and in their table's order, and what is not there is said
// as before.
TEST(CtlRoundTrips, ControlsExploredTogetherAreCompleteAndErrorsNameWhatThereIs) {
    ctltest::CMixer mixer("", Bank(40));
    CDelayRelay relay(mixer.Address().port, 20ms);
    CRun tree = Ctl(relay.Endpoint(), {"tree", "Bank", "--no-values"});
    ASSERT_EQ(tree.status, 0) << tree.ErrorText();
    std::size_t last = 0;
    for (int k = 0; k < 40; ++k) {
        const std::size_t at = tree.out.find("\"P " + std::to_string(k) + "\"");
        ASSERT_NE(at, std::string::npos) << "P " << k << " missing:\n" << tree.out;
        EXPECT_GT(at, last) << "P " << k << " out of order";
        last = at;
    }
    EXPECT_NE(tree.out.find("Shape"), std::string::npos);

    CRun missing = Ctl(relay.Endpoint(), {"get", "Bank/Parameters/P 40"});
    EXPECT_EQ(missing.status, static_cast<int>(qvctl::CCtlError::Kind::Unknown));
    EXPECT_NE(missing.ErrorText().find("has no control \"P 40\""), std::string::npos) << missing.ErrorText();
    const std::size_t mean = missing.ErrorText().find("did you mean");
    ASSERT_NE(mean, std::string::npos) << missing.ErrorText();
    EXPECT_NE(missing.ErrorText().find("\"P 4\"", mean), std::string::npos) << missing.ErrorText();
}

}  // namespace
