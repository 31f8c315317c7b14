// quorvantis-bridge's fan-out to many WebSocket clients, the bridge and the host each as its own program on
// loopback, as people run them. Every figure has its baseline in the same run:
//   - a host change reaching 1,000 listening WebSocket clients (the last of them) against the same change
//     reaching one client alone, before the others connected; with the bridge's writer threads as by default,
//     and with none (every write on the bridge's loop);
//   - the bridge's resident memory per WebSocket client: with 1,000 connected and listening, against none;
//   - the bridge's resident memory with 64 stale clients (connected, listening to everything, reading nothing
//     and answering no ping) under a flood of changes, against the same flood with none; and the same with the
//     64 half open (in network namespaces of the run's own, root only: their link goes down, no FIN, no reset).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chai/wire/encoder.h"
#include "child.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qvbench::Percentile;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr const char* kCutoff = "/Keys/Synth/Parameters/Cutoff";  // the demo host's "param 0 0 0"
// The bridge's token: asked of clients beyond loopback only (the stage network's).
constexpr const char* kToken = "4c9e1a7f2b8d3e6a0f5c9b1d7e2a4f8c";

std::uint16_t PortAfter(const std::string& output, const std::string& prefix) {
    std::size_t at = output.find(prefix);
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::atoi(output.c_str() + output.find(':', at + prefix.size()) + 1));
}

// The resident set of a process, in bytes.
double ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atof(line.c_str() + 6) * 1024.0;
        }
    }
    return 0;
}

// quorvantis-host with the demo model, and quorvantis-bridge in front of it.
class CPrograms {
  public:
    // In the network namespace `netns` when given (the bridge serving on `http`), else on loopback; `more`:
    // the bridge's further options.
    explicit CPrograms(const std::string& netns = "", const std::string& http = "127.0.0.1:0",
                       const std::vector<std::string>& more = {}) {
        // A thousand clients and their thousand sockets at the bridge: this process holds as many.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // `ip netns exec` execs the program: the child's pid is the program's.
        auto in = [&](std::vector<std::string> argv) {
            if (!netns.empty()) {
                argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
            }
            return std::make_unique<qvtest::CChild>(argv);
        };
        m_host =
            in({QV_HOST, "--osc", "127.0.0.1:0", "--trace-mask", "none", "--quiet-notices", QV_MODULE_PATH});
        if (!m_host->ReadUntil("ready for commands", 20s)) {
            return;
        }
        const std::uint16_t hostPort = PortAfter(m_host->Output(), "\nosc: listening on ");
        std::vector<std::string> bridge{QV_BRIDGE,     "--host",      "127.0.0.1:" + std::to_string(hostPort),
                                        "--http",      http,          "--osc",
                                        "127.0.0.1:0", "--no-dns-sd", "--ws-clients",
                                        "1100"};
        if (!netns.empty()) {
            bridge.insert(bridge.end(), {"--token", kToken});  // served beyond loopback
        }
        bridge.insert(bridge.end(), more.begin(), more.end());
        m_bridge = in(bridge);
        if (!m_bridge->ReadUntil("osc: listening on ", 20s)) {
            return;
        }
        m_http = PortAfter(m_bridge->Output(), "oscquery: http://");
        m_osc = PortAfter(m_bridge->Output(), "osc: listening on ");
        m_ok = m_http != 0 && m_osc != 0;
    }
    ~CPrograms() {
        if (m_bridge) {
            m_bridge->Stop(SIGTERM);
        }
        if (m_host) {
            m_host->Stop(SIGTERM);
        }
    }
    bool Ok() const { return m_ok; }
    double BridgeResident() const { return ResidentBytes(m_bridge->Pid()); }
    void Host(const std::string& command) { m_host->Write(command); }

    std::unique_ptr<qvtest::CChild> m_host, m_bridge;
    std::uint16_t m_http = 0, m_osc = 0;
    bool m_ok = false;
};

// WebSocket clients listening to one address, read on a few threads: each change's arrival at every client.
class CListeners {
  public:
    explicit CListeners(std::size_t threads) : m_ios(threads) {}
    ~CListeners() { Stop(); }

    // One more client, connected, listening to `path` once this returns; false when it was refused.
    bool Add(std::uint16_t port, const std::string& path) {
        auto& io = m_ios[m_clients.size() % m_ios.size()];
        auto c = std::make_unique<CClient>(io);
        beast::error_code ec;
        c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) {
            c->ws.next_layer().set_option(tcp::no_delay(true), ec);
            c->ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
        }
        if (!ec) {
            c->ws.write(asio::buffer(nlohmann::json{{"COMMAND", "LISTEN"}, {"DATA", path}}.dump()), ec);
        }
        if (ec) {
            return false;
        }
        m_clients.push_back(std::move(c));
        return true;
    }
    std::size_t Size() const { return m_clients.size(); }

    // Reading starts (once every client has been added).
    void Start() {
        for (auto& c : m_clients) {
            Read(*c);
        }
        for (auto& io : m_ios) {
            m_threads.emplace_back([&io] {
                auto guard = asio::make_work_guard(io);
                io.run();
            });
        }
    }
    void Stop() {
        for (auto& io : m_ios) {
            io.stop();
        }
        for (auto& t : m_threads) {
            t.join();
        }
        m_threads.clear();
    }

    // The change to `value` from now on: each client notes when it hears it.
    void Expect(float value) {
        m_value.store(value);
        m_heard.store(0);
        for (auto& c : m_clients) {
            c->at.store(0);
        }
    }
    // Until every client heard it (at most `timeout`): the first and the last arrival.
    bool Wait(std::chrono::milliseconds timeout, Clock::time_point& first, Clock::time_point& last) {
        auto end = Clock::now() + timeout;
        while (m_heard.load() < m_clients.size()) {
            if (Clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(100us);
        }
        std::int64_t lo = INT64_MAX, hi = 0;
        for (auto& c : m_clients) {
            lo = std::min(lo, c->at.load());
            hi = std::max(hi, c->at.load());
        }
        first = Clock::time_point(Clock::duration(lo));
        last = Clock::time_point(Clock::duration(hi));
        return true;
    }

  private:
    struct CClient {
        explicit CClient(asio::io_context& io) : ws(io) {}
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
        std::atomic<std::int64_t> at{0};
    };
    void Read(CClient& c) {
        c.ws.async_read(c.buffer, [this, &c](beast::error_code ec, std::size_t) {
            if (ec) {
                return;
            }
            // The message's float is its last four bytes (one message, one float argument, as the listened
            // control sends it): read where it stands, so that the clients' own work stays small.
            auto bytes = c.buffer.data();
            const auto* b = static_cast<const std::uint8_t*>(bytes.data());
            float f = -1;
            if (bytes.size() >= 8) {
                const std::uint32_t bits = (std::uint32_t(b[bytes.size() - 4]) << 24) |
                                           (std::uint32_t(b[bytes.size() - 3]) << 16) |
                                           (std::uint32_t(b[bytes.size() - 2]) << 8) | b[bytes.size() - 1];
                std::memcpy(&f, &bits, sizeof f);
            }
            if (std::fabs(f - m_value.load()) < 1e-4 && c.at.load() == 0) {
                c.at.store(Clock::now().time_since_epoch().count());
                ++m_heard;
            }
            c.buffer.consume(c.buffer.size());
            Read(c);
        });
    }

    std::vector<asio::io_context> m_ios;
    std::vector<std::thread> m_threads;
    std::vector<std::unique_ptr<CClient>> m_clients;
    std::atomic<float> m_value{-1};
    std::atomic<std::size_t> m_heard{0};
};

// The threads that read the 1,000 clients.
constexpr std::size_t kReaders = 4;

// `changes` host changes of Cutoff: from each order to its arrival at the first and at the last client.
bool Changes(CPrograms& programs, CListeners& listeners, int changes, int& k, std::vector<double>& toFirst,
             std::vector<double>& toLast) {
    for (int n = 0; n < changes; ++n, ++k) {
        const float value = static_cast<float>(k % 97 + 1) / 100.0f;
        listeners.Expect(value);
        char command[64];
        std::snprintf(command, sizeof command, "param 0 0 0 %.2f\n", static_cast<double>(value));
        const auto start = Clock::now();
        programs.Host(command);
        Clock::time_point first, last;
        if (!listeners.Wait(5s, first, last)) {
            return false;
        }
        toFirst.push_back(qvbench::Micros(first - start));
        toLast.push_back(qvbench::Micros(last - start));
        std::this_thread::sleep_for(25ms);  // past the host's merge window: each change on its own
    }
    return true;
}

void HostChangeToManyWebSockets(benchmark::State& state) {
    const std::size_t many = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> more;
    if (state.range(1) >= 0) {
        more = {"--ws-threads", std::to_string(state.range(1))};
    }
    for (auto _ : state) {
        CPrograms programs("", "127.0.0.1:0", more);
        if (!programs.Ok()) {
            state.SkipWithError("the programs did not start");
            return;
        }
        std::this_thread::sleep_for(1s);  // the demo host read whole
        const double none = programs.BridgeResident();
        int k = 0;
        // The baseline: one client alone.
        std::vector<double> oneFirst, oneLast;
        {
            CListeners one(1);
            if (!one.Add(programs.m_http, kCutoff)) {
                state.SkipWithError("no WebSocket");
                return;
            }
            one.Start();
            if (!Changes(programs, one, 200, k, oneFirst, oneLast)) {
                state.SkipWithError("a change did not arrive");
                return;
            }
        }
        // Then `many` clients, read on as many threads as the bridge writes with by default: read on fewer, the
        // last client's arrival is when this process got round to it, not when the bridge's write reached it.
        CListeners all(kReaders);
        for (std::size_t c = 0; c < many; ++c) {
            if (!all.Add(programs.m_http, kCutoff)) {
                state.SkipWithError("a WebSocket was refused");
                return;
            }
        }
        all.Start();
        std::vector<double> manyFirst, manyLast;
        if (!Changes(programs, all, 200, k, manyFirst, manyLast)) {
            state.SkipWithError("a change did not reach every client");
            return;
        }
        const double withMany = programs.BridgeResident();
        state.counters["one_p50_us"] = Percentile(oneLast, 0.5);
        state.counters["one_p99_us"] = Percentile(oneLast, 0.99);
        state.counters["all_p50_us"] = Percentile(manyLast, 0.5);
        state.counters["all_p99_us"] = Percentile(manyLast, 0.99);
        state.counters["all_p99_beyond_one_us"] = Percentile(manyLast, 0.99) - Percentile(oneLast, 0.99);
        std::vector<double> spread(manyLast.size());
        for (std::size_t n = 0; n < spread.size(); ++n) {
            spread[n] = manyLast[n] - manyFirst[n];
        }
        state.counters["spread_p50_us"] = Percentile(spread, 0.5);  // the first client to the last
        state.counters["spread_p99_us"] = Percentile(spread, 0.99);
        state.counters["p99_ratio"] = Percentile(manyLast, 0.99) / Percentile(oneLast, 0.99);
        state.counters["rss_none_MiB"] = none / (1 << 20);
        state.counters["rss_all_MiB"] = withMany / (1 << 20);
        state.counters["rss_per_client_B"] = (withMany - none) / static_cast<double>(many);
        state.counters["rss_ratio"] = withMany / none;
        all.Stop();
    }
}
// ws_threads -1: the bridge's default.
BENCHMARK(HostChangeToManyWebSockets)
    ->ArgNames({"clients", "ws_threads"})
    ->Args({1000, -1})
    ->Args({1000, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// A client that listens to everything with every sub-address, then reads nothing and answers no ping; its
// receive buffer the smallest, so that what the bridge sends waits at the bridge.
int StaleClient(std::uint16_t port, const std::string& address = "127.0.0.1", int netns = -1,
                const std::string& from = "") {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    beast::error_code ec;
    if (netns >= 0) {
        // The socket made in the namespace, from a thread of its own (setns moves the calling thread).
        int fd = -1;
        std::thread([&] {
            if (::setns(netns, CLONE_NEWNET) == 0) {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            }
        }).join();
        if (fd < 0) {
            return -1;
        }
        ws.next_layer().assign(tcp::v4(), fd, ec);
        ws.next_layer().bind({asio::ip::make_address(from), 0}, ec);
    } else {
        ws.next_layer().open(tcp::v4(), ec);
    }
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(1024), ec);
    ws.next_layer().connect({asio::ip::make_address(address), port}, ec);
    if (!ec) {
        ws.handshake(address + ":" + std::to_string(port),
                     std::string("/?QV_SUBS") + (netns >= 0 ? std::string("&token=") + kToken : ""), ec);
    }
    if (!ec) {
        ws.write(asio::buffer(nlohmann::json{{"COMMAND", "LISTEN"}, {"DATA", "/"}}.dump()), ec);
    }
    return ec ? -1 : ::dup(ws.next_layer().native_handle());  // the socket outlives the stream, unread
}

// Learning switched on and off `count` times over plain OSC: each switch is one change for every listener.
void Flood(std::uint16_t osc, int count, CPrograms& programs, double& peak, int netns = -1) {
    int fd = -1;
    std::thread([&] {
        if (netns < 0 || ::setns(netns, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // in the bridge's namespace
        }
    }).join();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(osc);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int k = 0; k < count; ++k) {
        auto d = CPNS::Osc::COscWriter("/bridge/learning").Int(k % 2).Finish();
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (k % 100 == 99) {
            std::this_thread::sleep_for(2ms);  // the bridge's socket takes the datagrams in bursts
            peak = std::max(peak, programs.BridgeResident());
        }
    }
    ::close(fd);
}

void MemoryWithStaleClients(benchmark::State& state) {
    const int stale = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CPrograms programs;
        if (!programs.Ok()) {
            state.SkipWithError("the programs did not start");
            return;
        }
        std::this_thread::sleep_for(1s);
        const double start = programs.BridgeResident();
        // The baseline: the flood with nobody listening.
        double peakNone = start;
        Flood(programs.m_osc, 100000, programs, peakNone);
        std::this_thread::sleep_for(500ms);
        const double afterNone = programs.BridgeResident();
        // The same flood with the stale clients.
        std::vector<int> fds;
        for (int c = 0; c < stale; ++c) {
            int fd = StaleClient(programs.m_http);
            if (fd < 0) {
                state.SkipWithError("a WebSocket was refused");
                return;
            }
            fds.push_back(fd);
        }
        double peakStale = programs.BridgeResident();
        Flood(programs.m_osc, 100000, programs, peakStale);
        std::this_thread::sleep_for(500ms);
        const double afterStale = programs.BridgeResident();
        std::size_t closed = 0;
        for (std::size_t from = 0; programs.m_bridge->ReadUntil("reads too slowly", 100ms, from);) {
            from = programs.m_bridge->Output().find("reads too slowly", from) + 1;
            ++closed;
        }
        for (int fd : fds) {
            ::close(fd);
        }
        state.counters["rss_start_MiB"] = start / (1 << 20);
        state.counters["rss_peak_none_MiB"] = peakNone / (1 << 20);
        state.counters["rss_peak_stale_MiB"] = peakStale / (1 << 20);
        state.counters["rss_after_none_MiB"] = afterNone / (1 << 20);
        state.counters["rss_after_stale_MiB"] = afterStale / (1 << 20);
        state.counters["peak_ratio"] = peakStale / peakNone;
        state.counters["closed_slow"] = static_cast<double>(closed);
    }
}
BENCHMARK(MemoryWithStaleClients)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Two network namespaces of this run's own joined by a veth pair: the host and the bridge in one ("stage"), the
// clients in the other ("tablets"). Root only.
class CStageNet {
  public:
    CStageNet() {
        const std::string id = std::to_string(::getpid());
        m_stage = "qvfanout" + id + "s";
        m_tablets = "qvfanout" + id + "t";
        m_veth = "qvfo" + id;
        m_ok =
            Run("ip netns add " + m_stage) && Run("ip netns add " + m_tablets) &&
            Run("ip link add " + m_veth + "s type veth peer name " + m_veth + "t") &&
            Run("ip link set " + m_veth + "s netns " + m_stage) &&
            Run("ip link set " + m_veth + "t netns " + m_tablets) &&
            Run(In(m_stage) + "ip addr add 10.231.0.1/24 dev " + m_veth + "s") &&
            // Four tablets' addresses: the bridge takes 16 WebSocket clients from each address.
            Run(In(m_tablets) + "ip addr add 10.231.0.2/24 dev " + m_veth + "t") &&
            Run(In(m_tablets) + "ip addr add 10.231.0.3/24 dev " + m_veth + "t") &&
            Run(In(m_tablets) + "ip addr add 10.231.0.4/24 dev " + m_veth + "t") &&
            Run(In(m_tablets) + "ip addr add 10.231.0.5/24 dev " + m_veth + "t") &&
            Run(In(m_stage) + "ip link set lo up") && Run(In(m_stage) + "ip link set " + m_veth + "s up") &&
            Run(In(m_tablets) + "ip link set lo up") && Run(In(m_tablets) + "ip link set " + m_veth + "t up");
        m_stageFd = ::open(("/run/netns/" + m_stage).c_str(), O_RDONLY | O_CLOEXEC);
        m_tabletsFd = ::open(("/run/netns/" + m_tablets).c_str(), O_RDONLY | O_CLOEXEC);
        m_ok = m_ok && m_stageFd >= 0 && m_tabletsFd >= 0;
    }
    ~CStageNet() {
        ::close(m_stageFd);
        ::close(m_tabletsFd);
        Run("ip netns del " + m_stage);  // the veth pair goes with them
        Run("ip netns del " + m_tablets);
    }
    bool Ok() const { return m_ok; }
    // The tablets' side goes silent: nothing in or out, no FIN, no reset. Half-open, as a tablet asleep.
    bool Silence() { return Run(In(m_tablets) + "ip link set " + m_veth + "t down"); }

    std::string m_stage, m_tablets, m_veth;
    int m_stageFd = -1, m_tabletsFd = -1;

  private:
    static std::string In(const std::string& ns) { return "ip netns exec " + ns + " "; }
    static bool Run(const std::string& command) {
        return std::system((command + " 2>/dev/null").c_str()) == 0;
    }
    bool m_ok = false;
};

// The same with the stale clients half open: connected from another namespace whose link then goes down.
void MemoryWithHalfOpenClients(benchmark::State& state) {
    const int stale = static_cast<int>(state.range(0));
    if (::geteuid() != 0) {
        state.SkipWithError("network namespaces need root");
        return;
    }
    for (auto _ : state) {
        CStageNet net;
        if (!net.Ok()) {
            state.SkipWithError("no network namespaces");
            return;
        }
        CPrograms programs(net.m_stage, "10.231.0.1:0");
        if (!programs.Ok()) {
            state.SkipWithError("the programs did not start");
            return;
        }
        std::this_thread::sleep_for(1s);
        const double start = programs.BridgeResident();
        double peakNone = start;
        Flood(programs.m_osc, 100000, programs, peakNone, net.m_stageFd);
        std::this_thread::sleep_for(500ms);
        std::vector<int> fds;
        for (int c = 0; c < stale; ++c) {
            int fd = StaleClient(programs.m_http, "10.231.0.1", net.m_tabletsFd,
                                 "10.231.0." + std::to_string(2 + c % 4));
            if (fd < 0) {
                state.SkipWithError("a WebSocket was refused");
                return;
            }
            fds.push_back(fd);
        }
        if (!net.Silence()) {
            state.SkipWithError("the link did not go down");
            return;
        }
        double peakStale = programs.BridgeResident();
        Flood(programs.m_osc, 100000, programs, peakStale, net.m_stageFd);
        // Let go within the idle time, whatever the queues did.
        std::size_t closed = 0;
        for (auto end = Clock::now() + 40s; closed < static_cast<std::size_t>(stale) && Clock::now() < end;) {
            peakStale = std::max(peakStale, programs.BridgeResident());
            programs.m_bridge->ReadUntil("\n", 200ms, programs.m_bridge->Output().size());
            closed = 0;
            for (const char* why : {"reads too slowly", "answered nothing"}) {
                for (std::size_t at = programs.m_bridge->Output().find(why); at != std::string::npos;
                     at = programs.m_bridge->Output().find(why, at + 1)) {
                    ++closed;
                }
            }
        }
        for (int fd : fds) {
            ::close(fd);
        }
        state.counters["rss_peak_none_MiB"] = peakNone / (1 << 20);
        state.counters["rss_peak_half_open_MiB"] = peakStale / (1 << 20);
        state.counters["peak_ratio"] = peakStale / peakNone;
        state.counters["closed"] = static_cast<double>(closed);
    }
}
BENCHMARK(MemoryWithHalfOpenClients)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
