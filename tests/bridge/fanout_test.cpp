// The bridge's fan-out under clients that misbehave: the bound of WebSocket clients, a client that stops reading
// beside one that reads, a client that answers nothing, and a feedback port whose socket closed; and the
// clients' order of frames whichever writer thread serves them.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "bridge_fixture.h"
#include "oscquery_server.h"

namespace {

using namespace qvbridgetest;

// Two WebSocket clients at most, so that the bound is reached with few.
class BridgeFanOut : public BridgeE2e {
  protected:
    void SetUp() override {
        StartHost();
        StartBridge({"--ws-clients", "2"});
    }
    // Learning switched to `on`: one change of /bridge/learning, fanned out to every listener.
    void Learning(COscClient& client, bool on) {
        client.Send(m_osc, qvbridge::EncodeValue("/bridge/learning", {'i', 0, on ? 1 : 0, {}}));
    }
};

// An upgrade's answer: its status and body (101 and nothing when it was taken).
std::pair<int, std::string> Upgrade(tcp::socket& socket, std::uint16_t port) {
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    beast::error_code ec;
    http::write(socket, req, ec);
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(false);
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
        return {0, ec.message()};
    }
    if (parser.get().result_int() != 101) {
        http::read(socket, buffer, parser, ec);
    }
    return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// A WebSocket client that reads nothing once it has said what it listens to (and so answers no ping), with
// the smallest receive buffer, so that what the bridge sends it waits at the bridge.
class CStaleClient {
  public:
    explicit CStaleClient(std::uint16_t port, const std::string& listen) : m_ws(m_io) {
        beast::error_code ec;
        tcp::socket& s = m_ws.next_layer();
        s.open(tcp::v4(), ec);
        s.set_option(asio::socket_base::receive_buffer_size(1024), ec);
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) {
            m_ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
        }
        if (!ec) {
            m_ws.text(true);
            m_ws.write(asio::buffer(json{{"COMMAND", "LISTEN"}, {"DATA", listen}}.dump()), ec);
        }
        m_ok = !ec;
    }
    bool Ok() const { return m_ok; }
    // Reads everything until the connection ends (at most `timeout`): true when it ended; `reason` is the close
    // frame's reason, when one came.
    bool ReadToTheEnd(std::chrono::milliseconds timeout, std::string& reason) {
        timeval tv{static_cast<time_t>(timeout.count() / 1000), 0};
        ::setsockopt(m_ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            m_ws.read(buffer, ec);
            buffer.consume(buffer.size());
            if (ec == websocket::error::closed) {
                reason = std::string(m_ws.reason().reason.c_str());
                return true;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again ||
                ec == asio::error::timed_out) {
                return false;  // still open
            }
            if (ec) {
                return true;  // cut
            }
        }
    }

  private:
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
    bool m_ok = false;
};

TEST(WsThreadsOption, TakesACountFromNoneAndRefusesTheRest) {
    qvbridge::COptions options;
    std::string error;
    ASSERT_TRUE(qvbridge::ParseOptions({}, options, error)) << error;
    EXPECT_EQ(options.wsThreads, qvbridge::kDefaultWsThreads);
    for (const char* good : {"0", "1", "64"}) {
        ASSERT_TRUE(qvbridge::ParseOptions({"--ws-threads", good}, options, error)) << good << ": " << error;
        EXPECT_EQ(options.wsThreads, std::stoul(good));
    }
    for (const char* bad : {"65", "-1", "", "2x", "100"}) {
        qvbridge::COptions refused;
        EXPECT_FALSE(qvbridge::ParseOptions({"--ws-threads", bad}, refused, error)) << bad;
        EXPECT_NE(error.find("--ws-threads takes"), std::string::npos) << bad << ": " << error;
    }
    EXPECT_NE(std::string(qvbridge::Usage()).find("--ws-threads N"), std::string::npos);
}

TEST(WsClientsOption, TakesACountAndRefusesWhatIsNone) {
    qvbridge::COptions options;
    std::string error;
    ASSERT_TRUE(qvbridge::ParseOptions({}, options, error)) << error;
    EXPECT_EQ(options.wsClients, 1000u);
    ASSERT_TRUE(qvbridge::ParseOptions({"--ws-clients", "5000"}, options, error)) << error;
    EXPECT_EQ(options.wsClients, 5000u);
    for (const char* bad : {"0", "-1", "1e3", "", "100001", "99999999999", "12x"}) {
        qvbridge::COptions refused;
        EXPECT_FALSE(qvbridge::ParseOptions({"--ws-clients", bad}, refused, error)) << bad;
        EXPECT_NE(error.find("--ws-clients takes"), std::string::npos) << bad << ": " << error;
    }
    EXPECT_NE(std::string(qvbridge::Usage()).find("--ws-clients N"), std::string::npos);
}

TEST_F(BridgeFanOut, TheClientPastTheBoundIsRefusedWithTheReasonAndADeadOneMakesRoom) {
    CStaleClient dead(m_http, "/bridge/learning");  // a tablet gone to sleep: connected, answering nothing
    ASSERT_TRUE(dead.Ok());
    CWsClient live(m_http);
    ASSERT_TRUE(live.Ok());
    live.Text({{"COMMAND", "LISTEN"}, {"DATA", "/bridge/learning"}});

    asio::io_context io;
    tcp::socket third(io);
    third.connect({asio::ip::make_address("127.0.0.1"), m_http});
    auto [status, body] = Upgrade(third, m_http);
    EXPECT_EQ(status, 503);
    EXPECT_NE(body.find("too many WebSocket clients"), std::string::npos) << body;
    EXPECT_NE(body.find("--ws-clients"), std::string::npos) << body;

    // The silent one is let go within the idle time (a ping unanswered), and its place is free again; the
    // live one answers the pings as it reads.
    bool letGo = false;
    for (auto end = std::chrono::steady_clock::now() + qvbridge::kWsIdleTimeout + 15s;
         !letGo && std::chrono::steady_clock::now() < end;) {
        live.Next(100ms);
        letGo = m_bridge->ReadUntil("answered nothing for", 10ms);
    }
    ASSERT_TRUE(letGo) << m_bridge->Output();
    bool admitted = false;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !admitted && std::chrono::steady_clock::now() < end;) {
        tcp::socket again(io);
        again.connect({asio::ip::make_address("127.0.0.1"), m_http});
        admitted = Upgrade(again, m_http).first == 101;
        if (!admitted) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(admitted);
    // The live one was never dropped.
    COscClient osc;
    Learning(osc, true);
    EXPECT_TRUE(live.Until([](const CWsClient::CFrame& f) { return !f.text; }, 5s));
}

TEST_F(BridgeFanOut, AClientThatStopsReadingIsClosedWithTheReasonAndNeverHoldsUpOneThatReads) {
    CStaleClient slow(m_http, "/bridge/learning");
    ASSERT_TRUE(slow.Ok());
    CWsClient fast(m_http);
    ASSERT_TRUE(fast.Ok());
    fast.Text({{"COMMAND", "LISTEN"}, {"DATA", "/bridge/learning"}});
    std::this_thread::sleep_for(200ms);  // both LISTENs taken before the changes

    // The fast one reads on a thread of its own while the changes come.
    std::atomic<std::size_t> frames{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            if (auto f = fast.Next(200ms)) {
                frames += f->text ? 0 : 1;
            }
        }
    });
    // Learning switched on and off until the slow one's queue is past its bound (each switch is one change).
    COscClient osc;
    bool closed = false;
    int k = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !closed && std::chrono::steady_clock::now() < end;) {
        for (int burst = 0; burst < 100; ++burst, ++k) {
            Learning(osc, k % 2 == 0);
        }
        std::this_thread::sleep_for(5ms);  // the bridge's socket takes the datagrams in bursts
        closed = m_bridge->ReadUntil("reads too slowly", 10ms);
    }
    ASSERT_TRUE(closed) << m_bridge->Output() << "\nframes: " << frames << " switches: " << k;
    const std::size_t atClose = frames;

    // The fast one goes on hearing every change after it.
    Learning(osc, k % 2 == 0);
    bool more = false;
    for (auto end = std::chrono::steady_clock::now() + 5s; !more && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        more = frames > atClose;
    }
    stop = true;
    reader.join();
    EXPECT_TRUE(more);
    EXPECT_GT(frames.load(), qvbridge::kMaxWsQueue)
        << "the fast one heard fewer changes than the slow one held";

    // The slow one's connection ends: with the reason in its close frame when it reads in time, cut else.
    std::string reason;
    EXPECT_TRUE(slow.ReadToTheEnd(10s, reason));
    if (!reason.empty()) {
        EXPECT_NE(reason.find("reads too slowly"), std::string::npos) << reason;
    }
}

TEST_F(BridgeFanOut, AFeedbackPortWhoseSocketClosedIsDroppedAtOnce) {
    COscClient sender;
    auto port = std::make_unique<COscClient>();
    const std::uint16_t registered = port->Port();
    sender.Send(m_osc, qvbridge::EncodeValue("/bridge/register", {'i', 0, registered, {}}));
    Learning(sender, true);
    ASSERT_TRUE(port->Until("/bridge/learning", 3s)) << "the registered port hears the changes";
    ASSERT_TRUE(sender.Until("/bridge/learning", 3s));

    // Its socket closes: the next change draws the system's "port unreachable", and the one after finds it
    // dropped (the sender, a client itself, hears both).
    port.reset();
    Learning(sender, false);
    ASSERT_TRUE(sender.Until("/bridge/learning", 3s));
    Learning(sender, true);
    ASSERT_TRUE(sender.Until("/bridge/learning", 3s));

    // A socket on that port now hears nothing, though the registration's lease would still run.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(registered);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the port was taken meanwhile";
    Learning(sender, false);
    ASSERT_TRUE(sender.Until("/bridge/learning", 3s));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 0) << "feedback still went to the closed port";
    ::close(fd);
}

// The bridge with as many writer threads as the parameter says (0: every client on its loop).
class BridgeWriters : public BridgeE2e, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        StartHost();
        StartBridge({"--ws-threads", GetParam()});
    }
};

constexpr const char* kCutoff = "/Keys/Synth/Parameters/Cutoff";

// Cutoff's value in a value frame, if it is one.
std::optional<float> CutoffIn(const CWsClient::CFrame& f) {
    if (f.text) {
        return std::nullopt;
    }
    auto m = qvbridge::DecodeDatagram(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.data.data()), f.data.size()));
    if (m.empty() || m[0].address != kCutoff || m[0].args.empty() || m[0].args[0].type != 'f') {
        return std::nullopt;
    }
    return m[0].args[0].f;
}

TEST_P(BridgeWriters, EveryClientHearsTheChangesInTheirOrderToTheLast) {
    ASSERT_TRUE(WaitFor(kCutoff));
    // More clients than writer threads: each thread serves several.
    std::vector<std::unique_ptr<CWsClient>> clients;
    for (int c = 0; c < 7; ++c) {
        clients.push_back(std::make_unique<CWsClient>(m_http));
        ASSERT_TRUE(clients.back()->Ok());
        clients.back()->Text({{"COMMAND", "LISTEN"}, {"DATA", kCutoff}});
    }
    auto is = [](float want) {
        return [want](const CWsClient::CFrame& f) {
            auto v = CutoffIn(f);
            return v && std::fabs(*v - want) < 1e-4;
        };
    };
    // Every LISTEN taken: a first change heard by all.
    m_host->Write("param 0 0 0 0.01\n");
    for (auto& ws : clients) {
        ASSERT_TRUE(ws->Until(is(0.01f), 5s));
    }
    // A run of rising values, some merged by the host: each client hears them rising, up to the last.
    for (int k = 2; k <= 60; ++k) {
        char command[32];
        std::snprintf(command, sizeof command, "param 0 0 0 %.2f\n", k / 100.0);
        m_host->Write(command);
        std::this_thread::sleep_for(2ms);
    }
    for (std::size_t c = 0; c < clients.size(); ++c) {
        float last = 0.01f;
        std::size_t heard = 0;
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::fabs(last - 0.60f) > 1e-4 && std::chrono::steady_clock::now() < end;) {
            auto f = clients[c]->Next(500ms);
            if (auto v = f ? CutoffIn(*f) : std::nullopt) {
                EXPECT_GE(*v, last) << "client " << c << " heard " << *v << " after " << last;
                last = *v;
                ++heard;
            }
        }
        EXPECT_NEAR(last, 0.60f, 1e-4) << "client " << c << " did not hear the last change";
        EXPECT_GT(heard, 1u) << "client " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, BridgeWriters, ::testing::Values("0", "3"));

}  // namespace
