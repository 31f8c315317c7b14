// The programs of the bridge's tests together: quorvantis-host with the built module on a free port of
// loopback, quorvantis-bridge in front of it, and clients of HTTP, WebSocket and plain OSC that wait with
// bounded time-outs; a relay that loses datagrams between the bridge and the host.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "bridge.h"
#include "bridge_clients.h"
#include "chai/wire/received.h"
#include "child.h"
#include "host_data.h"
#include "model_json.h"

namespace qvbridgetest {

using namespace std::chrono_literals;
using nlohmann::json;
using qvtest::CChild;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// A WebSocket client whose reads wait at most a given time.
class CWsClient {
  public:
    // host: the Host header, as a browser sends it (with the port); empty: "127.0.0.1:PORT". target: the
    // upgrade's path and query.
    explicit CWsClient(std::uint16_t port, const std::string& origin = "", std::string host = "",
                       const std::string& target = "/")
        : m_ws(m_io) {
        beast::error_code ec;
        m_ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!origin.empty()) {
            m_ws.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
        }
        if (!ec) {
            m_ws.handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, target, ec);
        }
        m_ok = !ec;
    }
    bool Ok() const { return m_ok; }
    void Text(const json& message) {
        m_ws.text(true);
        m_ws.write(asio::buffer(message.dump()));
    }
    void Binary(const std::vector<std::uint8_t>& bytes) {
        m_ws.binary(true);
        m_ws.write(asio::buffer(bytes));
    }
    struct CFrame {
        bool text = false;
        std::string data;
    };
    // The next frame, waiting at most `timeout`.
    std::optional<CFrame> Next(std::chrono::milliseconds timeout) {
        if (!m_reading) {
            m_reading = true;
            m_done = false;
            m_ws.async_read(m_buffer, [this](beast::error_code ec, std::size_t) {
                m_done = true;
                m_failed = static_cast<bool>(ec);
            });
        }
        m_io.restart();
        m_io.run_for(timeout);
        if (!m_done || m_failed) {
            return std::nullopt;
        }
        m_reading = false;
        CFrame f{m_ws.got_text(), beast::buffers_to_string(m_buffer.data())};
        m_buffer.consume(m_buffer.size());
        return f;
    }
    // Frames until one satisfies `want`, at most `timeout` in all.
    std::optional<CFrame> Until(const std::function<bool(const CFrame&)>& want,
                                std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto f = Next(left);
            if (f && want(*f)) {
                return f;
            }
            if (m_failed) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

  private:
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
    beast::flat_buffer m_buffer;
    bool m_ok = false, m_reading = false, m_done = false, m_failed = false;
};

// A plain OSC client on a UDP socket of its own.
class COscClient {
  public:
    // From a loopback address of its own when given (127.0.0.1 by default).
    explicit COscClient(std::uint32_t loopback = INADDR_LOOPBACK) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(loopback);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    // In the network namespace `netns` (an open /run/netns file), from `address` of it, to servers on it.
    COscClient(int netns, std::uint32_t address) : m_to(address) {
        std::thread([&] {
            if (::setns(netns, CLONE_NEWNET) == 0) {  // this thread only; the socket stays in the namespace
                m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            }
        }).join();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~COscClient() { ::close(m_fd); }
    std::uint16_t Port() const { return m_port; }
    // Bytes of the datagrams read so far.
    std::size_t Received() const { return m_received; }
    void Send(std::uint16_t port, const std::vector<std::uint8_t>& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(m_to);
        to.sin_port = htons(port);
        ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Messages until one whose address is `address` comes (true), at most `timeout`; `each` sees them all.
    std::optional<qvbridge::CMessage> Until(const std::string& address, std::chrono::milliseconds timeout,
                                            const std::function<void(const qvbridge::CMessage&)>& each = {}) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) {
                continue;
            }
            std::uint8_t buffer[65536];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                continue;
            }
            m_received += static_cast<std::size_t>(n);
            for (auto& m : qvbridge::DecodeDatagram(
                     std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
                if (each) {
                    each(m);
                }
                if (m.address == address) {
                    return m;
                }
            }
        }
        return std::nullopt;
    }

    // Every datagram that comes within `window`, decoded (an empty list for one that is not OSC).
    std::vector<std::vector<qvbridge::CMessage>> During(std::chrono::milliseconds window) {
        std::vector<std::vector<qvbridge::CMessage>> out;
        auto end = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) {
                continue;
            }
            std::uint8_t buffer[65536];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_received += static_cast<std::size_t>(n);
                out.push_back(qvbridge::DecodeDatagram(
                    std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))));
            }
        }
        return out;
    }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::uint32_t m_to = INADDR_LOOPBACK;
    std::size_t m_received = 0;
};

inline std::vector<std::uint8_t> Osc(const std::string& address, float f) {
    return qvbridge::EncodeValue(address, qvbridge::CValue{'f', f, 0, {}});
}
inline std::vector<std::uint8_t> Osc(const std::string& address, const std::string& s) {
    return qvbridge::EncodeValue(address, qvbridge::CValue{'s', 0, 0, s});
}

// The host with the demo model and the bridge in front of it.
class BridgeE2e : public ::testing::Test {
  protected:
    void StartHost(const std::string& osc = "127.0.0.1:0", const std::string& model = "") {
        std::vector<std::string> argv{QV_HOST, "--osc", osc, "--trace-mask", "none", "--quiet-notices"};
        if (!model.empty()) {
            argv.insert(argv.end(), {"--model", model});
        }
        argv.push_back(Module());
        m_host = std::make_unique<CChild>(argv);
        ASSERT_TRUE(m_host->ReadUntil("\nosc: listening on ", 10s)) << m_host->Output();
        ASSERT_TRUE(m_host->ReadUntil("ready for commands", 10s)) << m_host->Output();
        m_hostPort = PortAfter(m_host->Output(), "\nosc: listening on ");
    }
    // A host again on the port of one that was killed. Killing a program run through a wrapper (Wine's) waits
    // for the wrapper only: the program and its socket go a moment later, longer under load. Until then a new
    // host could not have the port.
    void StartHostAgain(std::uint16_t port, const std::string& model = "") {
        bool free = false;
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !free && std::chrono::steady_clock::now() < end;) {
            int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            free = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (probe >= 0) {
                ::close(probe);
            }
            if (!free) {
                std::this_thread::sleep_for(50ms);
            }
        }
        ASSERT_TRUE(free) << "port " << port << " still taken";
        StartHost("127.0.0.1:" + std::to_string(port), model);
    }
    void StartBridge(std::vector<std::string> extra = {}, std::uint16_t hostPort = 0) {
        // The bridge serves while it still reads the host: wait until it holds a late control of every track.
        StartBridgeFor({"/Keys/Synth/Parameters/Cutoff", "/Keys/Delay/Parameters/Sync",
                        "/Bass/Compressor/Parameters/Knee", "/Drums/Compressor/Parameters/Knee"},
                       std::move(extra), hostPort);
    }
    // The bridge, once it serves each of `paths`.
    void StartBridgeFor(const std::vector<std::string>& paths, std::vector<std::string> extra = {},
                        std::uint16_t hostPort = 0) {
        std::vector<std::string> argv{
            QV_BRIDGE,     "--host",      "127.0.0.1:" + std::to_string(hostPort ? hostPort : m_hostPort),
            "--http",      "127.0.0.1:0", "--osc",
            "127.0.0.1:0", "--no-dns-sd"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_bridge = std::make_unique<CChild>(argv);
        ASSERT_TRUE(m_bridge->ReadUntil("osc: listening on ", 10s)) << m_bridge->Output();
        m_http = PortAfter(m_bridge->Output(), "oscquery: http://");
        m_osc = PortAfter(m_bridge->Output(), "osc: listening on ");
        for (const std::string& path : paths) {
            ASSERT_TRUE(WaitFor(path)) << path << "\n"
                                       << m_bridge->Output() << Request(m_http, "/?DEPTH=2").body;
        }
    }
    void SetUp() override {
        StartHost();
        StartBridge();
    }
    // The bridge ends cleanly on SIGTERM, and said nothing of a sanitizer's on the way.
    void TearDown() override {
        if (m_bridge) {
            EXPECT_EQ(m_bridge->Stop(SIGTERM), 0) << m_bridge->Output();
            for (const char* bad : {"Sanitizer", "runtime error", "WARNING: ThreadSanitizer"}) {
                EXPECT_EQ(m_bridge->Output().find(bad), std::string::npos) << m_bridge->Output();
            }
        }
    }
    // Until the node answers, at most 10 s.
    bool WaitFor(const std::string& path, std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Request(m_http, path).status == 200) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    json Value(const std::string& path) {
        json j = Request(m_http, path + "?VALUE").Json();
        return j.is_object() && j.contains("VALUE") ? j["VALUE"][0] : json();
    }
    // Until the node's value satisfies `want`, at most `timeout`.
    bool ValueBecomes(const std::string& path, const std::function<bool(const json&)>& want,
                      std::chrono::milliseconds timeout = 5s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            json v = Value(path);
            if (!v.is_null() && want(v)) {
                return true;
            }
            std::this_thread::sleep_for(30ms);
        }
        return false;
    }

    std::unique_ptr<CChild> m_host, m_bridge;
    std::uint16_t m_hostPort = 0, m_http = 0, m_osc = 0;
};

inline auto Near(double x) {
    return [x](const json& v) { return v.is_number() && std::fabs(v.get<double>() - x) < 1e-3; };
}

// Between the bridge and the host: drops every fourth datagram each way.
class CDroppingRelay {
  public:
    CDroppingRelay(std::uint16_t hostPort) : m_hostPort(hostPort) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::bind(m_up, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CDroppingRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        ::close(m_up);
    }
    std::uint16_t Port() const { return m_port; }
    std::uint64_t Dropped() const { return m_dropped; }

  private:
    void Run() {
        sockaddr_in host{};
        host.sin_family = AF_INET;
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        host.sin_port = htons(m_hostPort);
        sockaddr_in client{};
        bool haveClient = false;
        std::uint64_t count = 0;
        // Bounded: the test ends it, and it never outlives two minutes.
        auto end = std::chrono::steady_clock::now() + 120s;
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_up, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) {
                continue;
            }
            std::uint8_t buffer[65536];
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof client;
                ssize_t n =
                    ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &len);
                haveClient = true;
                if (n > 0 && ++count % 4 != 0) {
                    ::sendto(m_up, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&host),
                             sizeof host);
                } else {
                    ++m_dropped;
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::recv(m_up, buffer, sizeof buffer, 0);
                if (n > 0 && haveClient && ++count % 4 != 0) {
                    ::sendto(m_fd, buffer, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&client), sizeof client);
                } else {
                    ++m_dropped;
                }
            }
        }
    }

    std::uint16_t m_hostPort, m_port = 0;
    int m_fd = -1, m_up = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_dropped{0};
    std::thread m_thread;
};

// Every value the bridge shows, by its wire identity (dev, in, kind, number), from its namespace.
inline void Collect(const json& node, std::map<std::string, json>& out) {
    if (node.contains("QV_ID") && node.contains("VALUE") && node.value("QV_ROLE", "") != "raw" &&
        node.contains("CONTENTS")) {
        out[node["QV_ID"].dump()] =
            node["CONTENTS"].contains("raw") ? node["CONTENTS"]["raw"]["VALUE"][0] : node["VALUE"][0];
    }
    if (node.contains("CONTENTS")) {
        for (const auto& [k, child] : node["CONTENTS"].items()) {
            Collect(child, out);
        }
    }
}

// Whether a program is on the PATH.
inline bool Have(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace qvbridgetest
