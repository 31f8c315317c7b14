// quorvantis-bridge under attack and under load, as a user and an attacker would drive it over loopback: the
// host's own changes of every kind reach the mirror, no datagram makes it loop or flood, its tables keep a
// share for everyone, connections are limited per address, a stalled host is shown stale before it is removed,
// and it stops cleanly with connections open.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "bridge_fixture.h"
#include "osc_server.h"
#include "oscquery_server.h"

namespace {

using namespace qvbridgetest;
using namespace std::chrono_literals;

// What the host's own view (its `show` command) says of a line that starts with `prefix`.
std::string ShownLine(CChild& host, const std::string& prefix) {
    std::size_t from = host.Output().size();
    host.Write("show\n");
    if (!host.ReadUntil("loadable 0:", 5s, from)) {
        return "";
    }
    std::string out = host.Output().substr(from);
    std::size_t at = out.find(prefix);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST_F(BridgeE2e, TheHostsOwnProgramAndPerformanceChangesReachTheMirror) {
    // Each change made at the host, the address whose value must follow it, the item, and what the host's
    // own view then says.
    struct CCase {
        const char* command;
        const char* path;
        int item;
        const char* text;
        const char* shown;
    } cases[] = {
        {"program 0 0 3", "/Keys/Synth/Program", 3, "Sub Bass",
         "  position 0: \"Synth\" (qv.synth), program 3/5"},
        {"program 0 0 0", "/Keys/Synth/Program", 0, "Init",
         "  position 0: \"Synth\" (qv.synth), program 0/5"},
        {"program 0 2 2", "/Keys/Delay/Program", 2, "Café Echo",
         "  position 2: \"Delay\" (qv.delay), program 2/3"},
        {"perf 1 1", "/Bass/Performance", 2, "Break",
         "track 1 \"Bass\": bank 1/2 \"Synth Bass\", performance 1/2"},
        {"perf 0 1", "/Keys/Performance", 2, "Chorus",
         "track 0 \"Keys\": bank 0/3 \"Pianos\", performance 1/2"},
    };
    for (const CCase& c : cases) {
        m_host->Write(std::string(c.command) + "\n");
        EXPECT_FALSE(ShownLine(*m_host, c.shown).empty()) << c.command << "\n" << m_host->Output();
        // A selector's value is its item's text; its number is at /raw.
        EXPECT_TRUE(ValueBecomes(
            std::string(c.path) + "/raw", [&](const json& v) { return v == c.item; }, 10s))
            << c.command << ": " << Value(std::string(c.path) + "/raw");
        EXPECT_EQ(Value(c.path), c.text) << c.command;
        EXPECT_TRUE(ValueBecomes(
            std::string(c.path) + "/text", [&](const json& v) { return v == c.text; }, 5s))
            << c.command << ": " << Value(std::string(c.path) + "/text");
    }
}

std::vector<std::uint8_t> Register(int port, const char* address = "/bridge/register") {
    return qvbridge::EncodeValue(address, {'i', 0, port, {}});
}

// The datagrams that carry `address` among those that came.
std::size_t Carrying(const std::vector<std::vector<qvbridge::CMessage>>& datagrams,
                     const std::string& address) {
    std::size_t n = 0;
    for (const auto& messages : datagrams) {
        for (const auto& m : messages) {
            n += m.address == address ? 1 : 0;
        }
    }
    return n;
}

TEST_F(BridgeE2e, NoDatagramMakesTheBridgeLoopOrBounceErrors) {
    COscClient client, listener;
    client.Send(m_osc, Register(listener.Port()));
    // The bridge's own port and the host's are refused as feedback destinations, with the reason.
    for (std::uint16_t port : {m_osc, m_hostPort}) {
        client.Send(m_osc, Register(port));
        auto refused = client.Until("/bridge/error", 3s);
        ASSERT_TRUE(refused) << port;
        EXPECT_EQ(refused->args[1].s, "a port of the bridge or of a host");
    }
    // One change brings a handful of datagrams to the listener, not a stream: nothing goes round.
    ASSERT_TRUE(listener.During(300ms).empty());
    m_host->Write("param 1 0 1 0.5\n");
    auto datagrams = listener.During(2s);
    EXPECT_GE(Carrying(datagrams, "/Bass/Synth/Parameters/Resonance"), 1u);
    EXPECT_LE(datagrams.size(), 8u);

    // An error is never answered (two peers would bounce errors for ever), and a datagram of many faults
    // gets one error.
    COscClient peer;
    peer.Send(m_osc, qvbridge::EncodeStrings("/bridge/error", {"/No/Such", "no such address"}));
    peer.Send(m_osc, qvbridge::EncodeStrings("/chai/error", {"x"}));
    EXPECT_TRUE(peer.During(500ms).empty());
    std::vector<std::uint8_t> bundle = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> m = Osc("/No/Such/" + std::to_string(k), 1.0f);
        for (int shift : {24, 16, 8, 0}) {
            bundle.push_back(static_cast<std::uint8_t>(m.size() >> shift));
        }
        bundle.insert(bundle.end(), m.begin(), m.end());
    }
    peer.Send(m_osc, bundle);
    EXPECT_EQ(Carrying(peer.During(1s), "/bridge/error"), 1u);
}

TEST_F(BridgeE2e, OneSocketsRegistrationsLeaveTheOthersTheirShare) {
    COscClient legitimate, listener, flooder;
    legitimate.Send(m_osc, Register(listener.Port()));
    // Sockets of the test's own, so that the registered feedback goes nowhere else.
    std::vector<std::unique_ptr<COscClient>> targets(80);
    for (auto& t : targets) {
        t = std::make_unique<COscClient>();
    }
    for (int round = 0; round < 10; ++round) {
        for (auto& t : targets) {
            flooder.Send(m_osc, Register(t->Port()));
        }
    }
    std::this_thread::sleep_for(200ms);
    m_host->Write("param 1 0 1 0.25\n");
    EXPECT_TRUE(listener.Until("/Bass/Synth/Parameters/Resonance", 3s))
        << "the legitimate listener was pushed out";
    std::size_t fed = 0;
    for (auto& t : targets) {
        fed += t->Until("/Bass/Synth/Parameters/Resonance", 50ms) ? 1 : 0;
    }
    EXPECT_LE(fed, qvbridge::kRegisteredPerSource);
    EXPECT_GE(fed, 1u);
}

// A TCP connection to the bridge's HTTP port that sends nothing (or what it is given) and is kept open.
class CIdleConnection {
  public:
    explicit CIdleConnection(std::uint16_t port) : m_socket(m_io) {
        beast::error_code ec;
        m_socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        m_ok = !ec;
    }
    bool Ok() const { return m_ok; }
    // One keep-alive request and its answer; the connection stays open.
    int KeepAlive(const std::string& target) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.keep_alive(true);
        beast::error_code ec;
        http::write(m_socket, req, ec);
        timeval tv{5, 0};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        http::response<http::string_body> res;
        http::read(m_socket, m_buffer, res, ec);
        return ec ? 0 : static_cast<int>(res.result_int());
    }

  private:
    asio::io_context m_io;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    bool m_ok = false;
};

TEST_F(BridgeE2e, StopsCleanlyWithAWebSocketAndAKeepAliveOpen) {
    CWsClient ws(m_http);
    ASSERT_TRUE(ws.Ok());
    ws.Text({{"COMMAND", "LISTEN"}, {"DATA", "/"}});
    CIdleConnection keepAlive(m_http);
    ASSERT_EQ(keepAlive.KeepAlive("/?HOST_INFO"), 200);
    CIdleConnection silent(m_http);
    ASSERT_TRUE(silent.Ok());
    m_host->Write("param 0 0 0 0.5\n");  // frames on their way to the WebSocket
    ASSERT_TRUE(ws.Next(3s));
    // Stopped while all three are open: exit 0, and nothing from a sanitizer.
    EXPECT_EQ(m_bridge->Stop(SIGTERM), 0) << m_bridge->Output();
    EXPECT_EQ(m_bridge->Output().find("Sanitizer"), std::string::npos) << m_bridge->Output();
}

TEST_F(BridgeE2e, IdleConnectionsCannotLockOthersOut) {
    // Idle connections up to the limit and beyond: each new one still gets in, at the expense of the one
    // that has waited longest without a request.
    std::vector<std::unique_ptr<CIdleConnection>> idle;
    for (std::size_t k = 0; k < qvbridge::kMaxWsClients + 8; ++k) {
        idle.push_back(std::make_unique<CIdleConnection>(m_http));
        ASSERT_TRUE(idle.back()->Ok());
    }
    // A page's WebSocket is not idle: it keeps its place while probes come and go.
    CWsClient ws(m_http);
    ASSERT_TRUE(ws.Ok());
    ws.Text({{"COMMAND", "LISTEN"}, {"DATA", "/Keys/Synth/Parameters/Cutoff"}});
    for (int probe = 0; probe < 20; ++probe) {
        EXPECT_EQ(Request(m_http, "/?HOST_INFO").status, 200) << "probe " << probe;
        idle.push_back(std::make_unique<CIdleConnection>(m_http));  // and more idle ones meanwhile
    }
    m_host->Write("param 0 0 0 0.75\n");
    EXPECT_TRUE(ws.Until([](const CWsClient::CFrame& f) { return !f.text; }, 3s))
        << "the WebSocket was closed";
}

TEST_F(BridgeE2e, AStalledHostIsShownStaleAndKeptUntilItAnswersAgain) {
    CWsClient ws(m_http);
    ASSERT_TRUE(ws.Ok());
    // 200 with the attribute while stale, 204 without it; 0 when the bridge did not answer.
    auto staleStatus = [&] { return Request(m_http, "/?QV_STALE").status; };
    auto stale = [&] { return staleStatus() == 200; };
    ASSERT_EQ(staleStatus(), 204);
    ASSERT_EQ(::kill(m_host->Pid(), SIGSTOP), 0);
    // Ten seconds stopped: marked stale within them, and the tree stays all the while, the bridge answering
    // every request meanwhile.
    bool markedStale = false;
    std::vector<int> treeStatuses;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        markedStale = markedStale || stale();
        treeStatuses.push_back(Request(m_http, "/Keys/Synth/Parameters/Cutoff").status);
        std::this_thread::sleep_for(200ms);
    }
    ::kill(m_host->Pid(), SIGCONT);
    EXPECT_TRUE(markedStale);
    EXPECT_EQ(std::count(treeStatuses.begin(), treeStatuses.end(), 200),
              static_cast<std::ptrdiff_t>(treeStatuses.size()))
        << testing::PrintToString(treeStatuses);
    EXPECT_EQ(Request(m_http, "/?QV_STALE").Json()["QV_STALE"], true);
    // Back: no longer stale, and live.
    bool answered = false;
    for (auto end = std::chrono::steady_clock::now() + 15s;
         !answered && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        answered = !stale();
    }
    EXPECT_TRUE(answered);
    m_host->Write("param 0 0 0 0.125\n");
    EXPECT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Cutoff", Near(0.125), 5s));
    // The pages were told of both changes of the host's node, and never of a removal.
    std::size_t changes = 0, removals = 0;
    while (auto f = ws.Next(500ms)) {
        json m = json::parse(f->text ? f->data : "null", nullptr, false);
        if (m.is_object() && m["COMMAND"] == "PATH_CHANGED" && m["DATA"] == "/") {
            ++changes;
        }
        removals += m.is_object() && m["COMMAND"] == "PATH_REMOVED" ? 1 : 0;
    }
    EXPECT_GE(changes, 2u);
    EXPECT_EQ(removals, 0u);
}

TEST_F(BridgeE2e, AMissingWebSurfaceIsSaid) {
    CChild missing({QV_BRIDGE, "--host", "127.0.0.1:9", "--ui", "/nonexistent", "--no-dns-sd"});
    EXPECT_EQ(missing.Stop(0, 5s), 2);
    EXPECT_NE(missing.Output().find("--ui /nonexistent: no web surface there"), std::string::npos)
        << missing.Output();
}

// The bridge and a host in a network namespace of the test's own, the bridge serving on an address of it
// beyond loopback (on the namespace's lo, but no loopback address) with a token: clients there are what a stage network's are. Needs root (skipped elsewhere).
class BridgeBeyondLoopback : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kServed =
        0xC0000201;  // 192.0.2.1: the bridge's, and clients that said hello
    static constexpr std::uint32_t kStranger = 0xC0000202;  // 192.0.2.2: a client that never did

    void SetUp() override {
        if (::geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "a network namespace needs root and iproute2 (ip)";
        }
        m_ns = "qvguard" + std::to_string(::getpid());
        const std::string n = "ip -n " + m_ns + " ";
        for (const std::string& command :
             {"ip netns add " + m_ns, n + "link set lo up", n + "addr add 192.0.2.1/32 dev lo",
              n + "addr add 192.0.2.2/32 dev lo"}) {
            if (std::system((command + " 2>/dev/null").c_str()) != 0) {
                GTEST_SKIP() << "cannot make a network namespace here: " << command;
            }
        }
        m_nsFd = ::open(("/run/netns/" + m_ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_nsFd, 0);
        m_host = std::make_unique<CChild>(std::vector<std::string>{"ip", "netns", "exec", m_ns, QV_HOST,
                                                                   "--osc", "127.0.0.1:0", "--trace-mask",
                                                                   "none", "--quiet-notices", Module()});
        ASSERT_TRUE(m_host->ReadUntil("ready for commands", 10s)) << m_host->Output();
        std::uint16_t hostPort = PortAfter(m_host->Output(), "\nosc: listening on ");
        std::random_device random;
        for (int k = 0; k < 32; ++k) {
            m_token += "0123456789abcdef"[random() % 16];
        }
        m_bridge = std::make_unique<CChild>(std::vector<std::string>{
            "ip", "netns", "exec", m_ns, QV_BRIDGE, "--host", "127.0.0.1:" + std::to_string(hostPort),
            "--http", "192.0.2.1:0", "--osc", "192.0.2.1:0", "--no-dns-sd", "--token", m_token});
        ASSERT_TRUE(m_bridge->ReadUntil("osc: listening on ", 10s)) << m_bridge->Output();
        m_osc = PortAfter(m_bridge->Output(), "osc: listening on ");
        m_http = PortAfter(m_bridge->Output(), "oscquery: http://");
    }
    // A TCP connection from `address` of the namespace to the bridge's HTTP port; -1 when refused.
    int Connect(std::uint32_t address) const {
        int fd = -1;
        std::thread([&] {
            if (::setns(m_nsFd, CLONE_NEWNET) == 0) {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            }
        }).join();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_addr.s_addr = htonl(kServed);
        a.sin_port = htons(m_http);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // The status line of a GET with the token from `address`, or "" when none came within 5 s.
    std::string Probe(std::uint32_t address) const {
        int fd = Connect(address);
        if (fd < 0) {
            return "";
        }
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request = "GET /?HOST_INFO HTTP/1.1\r\nHost: 192.0.2.1\r\nAuthorization: Bearer " +
                              m_token + "\r\nConnection: close\r\n\r\n";
        std::string answer;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
            char buffer[512];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            answer.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        ::close(fd);
        return answer.substr(0, answer.find("\r\n"));
    }
    void TearDown() override {
        if (m_bridge) {
            EXPECT_EQ(m_bridge->Stop(SIGTERM), 0) << m_bridge->Output();
        }
        m_bridge.reset();
        m_host.reset();
        if (m_nsFd >= 0) {
            ::close(m_nsFd);
        }
        if (!m_ns.empty()) {
            std::system(("ip netns del " + m_ns + " 2>/dev/null").c_str());
        }
    }
    std::vector<std::uint8_t> Hello() const { return qvbridge::EncodeStrings("/bridge/hello", {m_token}); }

    std::string m_ns, m_token;
    int m_nsFd = -1;
    std::unique_ptr<CChild> m_host, m_bridge;
    std::uint16_t m_osc = 0, m_http = 0;
};

TEST_F(BridgeBeyondLoopback, NoUnprovenSourceGetsMoreThanItSentNorDirectsFeedback) {
    const std::string cutoff = "/Keys/Synth/Parameters/Cutoff";
    COscClient client(m_nsFd, kServed);
    client.Send(m_osc, Hello());
    ASSERT_TRUE(client.Until("/bridge/hello/reply", 5s));
    bool read = false;  // the bridge serves while it still reads the host
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !read && std::chrono::steady_clock::now() < end;) {
        client.Send(m_osc, qvbridge::EncodeStrings(cutoff, {}));
        read = client.Until(cutoff, 200ms).has_value();
    }
    ASSERT_TRUE(read) << m_bridge->Output();

    // Forged sources: a stranger's address, and another port of the address that said hello. Each sends what
    // would draw the most, and gets back no more than it sent.
    COscClient stranger(m_nsFd, kStranger), forger(m_nsFd, kServed);
    COscClient strangersVictim(m_nsFd, kStranger), forgersVictim(m_nsFd, kServed);
    const std::vector<std::uint8_t> small = {'/', 'x', 0, 0, ',', 0, 0, 0};
    std::size_t sent = 0;
    for (COscClient* from : {&stranger, &forger}) {
        COscClient& victim = from == &stranger ? strangersVictim : forgersVictim;
        for (const std::vector<std::uint8_t>& d :
             {small, qvbridge::EncodeStrings(cutoff, {}), qvbridge::EncodeStrings("/bridge/hello", {"wrong"}),
              Register(victim.Port()), qvbridge::EncodeStrings("/No/Such/Address/At/All", {})}) {
            from->Send(m_osc, d);
            sent += d.size();
        }
    }
    // A change of the host's: feedback goes to the client that said hello, to none of the others.
    m_host->Write("param 0 0 0 0.25\n");
    EXPECT_TRUE(client.Until(cutoff, 3s));
    for (COscClient* c : {&stranger, &forger, &strangersVictim, &forgersVictim}) {
        EXPECT_EQ(Carrying(c->During(500ms), cutoff), 0u) << "port " << c->Port();
    }
    EXPECT_LE(stranger.Received() + forger.Received(), sent);
    EXPECT_EQ(strangersVictim.Received() + forgersVictim.Received(), 0u);

    // The client that said hello registers a port of its address, and that port gets the feedback.
    COscClient listener(m_nsFd, kServed);
    client.Send(m_osc, Register(listener.Port()));
    std::this_thread::sleep_for(100ms);
    m_host->Write("param 0 0 0 0.5\n");
    EXPECT_TRUE(listener.Until(cutoff, 3s));
}

// What the host's own view (`show`) says a page should show: the tempo, and per track (in order) its current
// performance's name (when it has performances) and per plug-in (in order) its program's name and each
// parameter's display text with its label.
struct CHostView {
    double tempo = 0;
    struct CPlugIn {
        std::string program;
        std::vector<std::string> parameters;
    };
    struct CTrack {
        std::string name, performance;
        std::vector<CPlugIn> plugIns;
    };
    std::vector<CTrack> tracks;
};

// The text between the first pair of quotes after `from`.
std::string Quoted(const std::string& line, std::size_t from = 0) {
    std::size_t open = line.find('"', from);
    std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

CHostView ParseView(const std::string& shown) {
    CHostView view;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("engine ", 0) == 0) {
            view.tempo = std::atof(line.c_str() + line.find("tempo ") + 6);
        } else if (line.rfind("track ", 0) == 0) {
            CHostView::CTrack t;
            t.name = Quoted(line);
            std::size_t at = line.find("performance ");
            if (line.compare(at + 12, 4, "none") != 0) {
                t.performance = Quoted(line, at);
            }
            view.tracks.push_back(std::move(t));
        } else if (line.rfind("  position ", 0) == 0 && line.find(": empty") == std::string::npos &&
                   !view.tracks.empty()) {
            std::size_t at = line.find("program ");
            view.tracks.back().plugIns.push_back(
                {line.compare(at + 8, 4, "none") == 0 ? "" : Quoted(line, at), {}});
        } else if (line.rfind("    parameter ", 0) == 0 && !view.tracks.empty() &&
                   !view.tracks.back().plugIns.empty()) {
            std::size_t colon = line.find(": \"");
            std::string text = Quoted(line, colon);
            std::string label = line.substr(line.find('"', colon + 3) + 1);
            view.tracks.back().plugIns.back().parameters.push_back(text + label);
        }
    }
    return view;
}

using ojson = nlohmann::ordered_json;

// The children of a node that have a role, in the bridge's order (the host's).
std::vector<const ojson*> WithRole(const ojson& node, const std::string& role) {
    std::vector<const ojson*> out;
    if (node.contains("CONTENTS")) {
        for (const auto& [segment, child] : node["CONTENTS"].items()) {
            if (child.value("QV_ROLE", "") == role) {
                out.push_back(&child);
            }
        }
    }
    return out;
}

// The node at a path of keys below `node`, or null (a namespace read while the bridge reads the host again
// may lack anything).
const ojson& At(const ojson& node, std::initializer_list<const char*> keys) {
    static const ojson none;
    const ojson* at = &node;
    for (const char* key : keys) {
        if (!at->is_object() || !at->contains(key)) {
            return none;
        }
        at = &(*at)[key];
    }
    return *at;
}

std::string TextOf(const ojson& control) {
    const ojson& text = At(control, {"CONTENTS", "text", "VALUE"});
    return text.is_array() && !text.empty() && text[0].is_string() ? text[0].get<std::string>() : "?";
}

// Where the bridge's namespace differs from the host's own view; empty when it shows what the host does.
std::vector<std::string> Differences(const ojson& root, const CHostView& host) {
    std::vector<std::string> out;
    const ojson& bpms = At(root, {"CONTENTS", "Engine", "CONTENTS", "BPM", "CONTENTS", "bpm", "VALUE"});
    double bpm = bpms.is_array() && !bpms.empty() && bpms[0].is_number() ? bpms[0].get<double>() : -1;
    if (std::fabs(bpm - host.tempo) > 0.06) {
        out.push_back("tempo " + std::to_string(bpm) + " for " + std::to_string(host.tempo));
    }
    std::vector<const ojson*> tracks = WithRole(root, "track");
    if (tracks.size() != host.tracks.size()) {
        return {std::to_string(tracks.size()) + " tracks for " + std::to_string(host.tracks.size())};
    }
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const CHostView::CTrack& want = host.tracks[t];
        const std::string at = tracks[t]->value("FULL_PATH", "?");
        if (auto p = WithRole(*tracks[t], "performance");
            !want.performance.empty() && (p.empty() || TextOf(*p[0]) != want.performance)) {
            out.push_back(at + " performance " + (p.empty() ? "none" : TextOf(*p[0])) + " for " +
                          want.performance);
        }
        std::vector<const ojson*> plugIns = WithRole(*tracks[t], "plugin");
        if (plugIns.size() != want.plugIns.size()) {
            out.push_back(at + ": " + std::to_string(plugIns.size()) + " plug-ins for " +
                          std::to_string(want.plugIns.size()));
            continue;
        }
        for (std::size_t k = 0; k < plugIns.size(); ++k) {
            const ojson& plugIn = *plugIns[k];
            const std::string where = plugIn.value("FULL_PATH", "?");
            auto program = WithRole(plugIn, "program");
            if (!want.plugIns[k].program.empty() &&
                (program.empty() || TextOf(*program[0]) != want.plugIns[k].program)) {
                out.push_back(where + " program " + (program.empty() ? "none" : TextOf(*program[0])) +
                              " for " + want.plugIns[k].program);
            }
            auto inputs = WithRole(plugIn, "input");
            std::vector<const ojson*> parameters =
                inputs.empty() ? std::vector<const ojson*>{} : WithRole(*inputs[0], "parameter");
            const auto& expected = want.plugIns[k].parameters;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                std::string shown = i < parameters.size() ? TextOf(*parameters[i]) : "missing";
                if (shown != expected[i]) {
                    out.push_back(where + " parameter " + std::to_string(i) + " " + shown + " for " +
                                  expected[i]);
                }
            }
        }
    }
    return out;
}

// Minutes of a user's evening in seconds: the host's own user changes parameters, tempo, programs,
// performances and the chain; pages set values over WebSocket and listen to everything; an OSC controller
// sets values; a quarter of the datagrams between the bridge and the host are lost. Once quiet, the bridge
// must show what the host's own view says.
TEST_F(BridgeE2e, SoakWithPagesHostChangesAndLossEndsShowingTheHostsOwnView) {
    CDroppingRelay relay(m_hostPort);
    CChild lossy({QV_BRIDGE, "--host", "127.0.0.1:" + std::to_string(relay.Port()), "--http", "127.0.0.1:0",
                  "--osc", "127.0.0.1:0", "--no-dns-sd"});
    ASSERT_TRUE(lossy.ReadUntil("osc: listening on ", 10s));
    const std::uint16_t http = PortAfter(lossy.Output(), "oscquery: http://");
    const std::uint16_t osc = PortAfter(lossy.Output(), "osc: listening on ");
    const char* parameters[] = {"/Keys/Synth/Parameters/Cutoff", "/Keys/Synth/Parameters/Resonance",
                                "/Bass/Synth/Parameters/Volume", "/Keys/EQ/Parameters/Q"};

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> frames{0};
    std::vector<std::thread> pages;
    for (int p = 0; p < 3; ++p) {
        pages.emplace_back([&, p] {
            CWsClient ws(http);
            if (!ws.Ok()) {
                return;
            }
            ws.Text({{"COMMAND", "LISTEN"}, {"DATA", "/"}});
            std::mt19937 rng(static_cast<unsigned>(p));
            while (!stop) {
                if (ws.Next(20ms)) {
                    ++frames;
                }
                if (p == 0 && rng() % 8 == 0) {
                    ws.Binary(Osc(parameters[rng() % 4], static_cast<float>(rng() % 100) / 100.0f));
                }
            }
        });
    }
    COscClient controller;
    std::mt19937 rng(23);
    const char* commands[] = {"param", "param", "param", "tempo", "program", "perf", "load", "unload"};
    for (int k = 0; k < 600; ++k) {
        const std::string c = commands[rng() % 8];
        const int track = static_cast<int>(rng() % 3);
        std::string line = c;
        if (c == "param") {
            line += " " + std::to_string(track) + " " + std::to_string(rng() % 3) + " " +
                    std::to_string(rng() % 5) + " " +
                    std::to_string(static_cast<double>(rng() % 1000) / 1000.0);
        } else if (c == "tempo") {
            line += " " + std::to_string(60 + rng() % 120);
        } else if (c == "program") {
            line += " " + std::to_string(track) + " " + std::to_string(rng() % 3) + " " +
                    std::to_string(rng() % 5);
        } else if (c == "perf") {
            line += " " + std::to_string(rng() % 2) + " " + std::to_string(rng() % 2);
        } else if (c == "load") {
            line += " 2 " + std::string(rng() % 2 != 0 ? "qv.eq" : "qv.delay");
        } else {
            line += " 2 " + std::to_string(1 + rng() % 3);
        }
        m_host->Write(line + "\n");  // a command that does not fit the host now is refused by it: harmless
        if (k % 3 == 0) {
            controller.Send(osc, Osc(parameters[rng() % 4], static_cast<float>(rng() % 100) / 100.0f));
        }
        std::this_thread::sleep_for(15ms);
    }
    stop = true;
    for (std::thread& t : pages) {
        t.join();
    }
    EXPECT_GT(frames.load(), 100u);
    EXPECT_GT(relay.Dropped(), 100u);

    // Quiet now: the mirror must come to show the host's own view.
    std::vector<std::string> differences{"not compared yet"};
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !differences.empty() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(500ms);
        std::size_t from = m_host->Output().size();
        m_host->Write("sync\nshow\n");
        if (!m_host->ReadUntil("loadable 0:", 5s, from)) {
            continue;
        }
        CHostView host = ParseView(m_host->Output().substr(from));
        ojson root = ojson::parse(Request(http, "/?QV_SUBS").body, nullptr, false);  // the text sub-addresses
        differences = root.is_object() ? Differences(root, host) : std::vector<std::string>{"no namespace"};
    }
    std::string all;
    for (const std::string& d : differences) {
        all += d + "\n";
    }
    EXPECT_TRUE(differences.empty()) << all << m_host->Output().substr(m_host->Output().size() - 3000);
    EXPECT_EQ(lossy.Stop(SIGTERM), 0) << lossy.Output();
}

// The host lists its devices in the order it made them; a plug-in loaded into an empty position before an
// older one must still be shown at its position, whether the list came whole or in pieces.
TEST_F(BridgeE2e, APlugInLoadedBeforeAnOlderOneIsShownAtItsPosition) {
    m_host->Write("unload 0 0\n");
    for (auto end = std::chrono::steady_clock::now() + 10s;
         Request(m_http, "/Keys/Synth").status == 200 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
    }
    m_host->Write("load 0 qv.delay 0\n");
    std::vector<std::string> differences{"not compared yet"};
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !differences.empty() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(200ms);
        std::size_t from = m_host->Output().size();
        m_host->Write("show\n");
        if (!m_host->ReadUntil("loadable 0:", 5s, from)) {
            continue;
        }
        CHostView host = ParseView(m_host->Output().substr(from));
        ojson root = ojson::parse(Request(m_http, "/?QV_SUBS").body, nullptr, false);
        differences = root.is_object() ? Differences(root, host) : std::vector<std::string>{"no namespace"};
    }
    std::string all;
    for (const std::string& d : differences) {
        all += d + "\n";
    }
    EXPECT_TRUE(differences.empty()) << all;
}

TEST_F(BridgeBeyondLoopback, IdleConnectionsWithoutTheTokenLeaveTheTokenHolderIn) {
    // A client without the token holds as many connections as it can and never sends a byte.
    std::vector<int> idle;
    for (std::size_t k = 0; k < qvbridge::kMaxWsClients + 16; ++k) {
        if (int fd = Connect(kStranger); fd >= 0) {
            idle.push_back(fd);
        }
    }
    for (int probe = 0; probe < 5; ++probe) {
        EXPECT_EQ(Probe(kServed), "HTTP/1.1 200 OK") << "probe " << probe;
    }
    for (int fd : idle) {
        ::close(fd);
    }
}

}  // namespace
