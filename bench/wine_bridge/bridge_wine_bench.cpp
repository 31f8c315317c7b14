// quorvantis-bridge.exe under Wine against the Linux quorvantis-bridge, both in front of the same
// quorvantis-host.exe under Wine, measured in the same run:
// - SetOnAReadableAddress: a set sent to the bridge's plain OSC port until its feedback (the host's value
//   changed by SetParameter and echoed back) arrives, p50/p99 through each bridge, sets alternating;
// - MirrorOfALargeHost/64/8/64: from the bridge's start until its namespace holds every parameter.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "big_model.h"
#include "bridge.h"
#include "chai/wire/received.h"
#include "child.h"
#include "model_json.h"
#include "stats.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvbench::Micros;
using qvbench::Percentile;

std::uint16_t PortAfter(const std::string& output, const std::string& prefix) {
    const std::size_t at = output.find(prefix);
    if (at == std::string::npos) {
        return 0;
    }
    const std::size_t colon = output.find(':', at + prefix.size());
    return static_cast<std::uint16_t>(std::atoi(output.c_str() + colon + 1));
}

// quorvantis-host.exe with a model of its own on a free port.
class CWineHost {
  public:
    CWineHost(int tracks, int plugIns, int parameters) {
        m_model = std::filesystem::temp_directory_path() / ("qv-wine-bench-" + std::to_string(::getpid()) +
                                                            "-" + std::to_string(parameters) + ".json");
        std::ofstream(m_model) << ModelToJson(BigModel(tracks, plugIns, parameters));
        m_program = std::make_unique<qvtest::CChild>(
            std::vector<std::string>{QV_WINE_HOST, "--no-input", "--model", m_model.string(), "--osc",
                                     "127.0.0.1:0", "--trace-mask", "none", "--quiet-notices"});
        if (m_program->ReadUntil("serving until", 120s)) {
            m_port = PortAfter(m_program->Output(), "osc: listening on ");
        }
    }
    ~CWineHost() {
        m_program->Stop(SIGTERM, 20s);
        std::filesystem::remove(m_model);
    }
    std::uint16_t Port() const { return m_port; }

  private:
    std::filesystem::path m_model;
    std::unique_ptr<qvtest::CChild> m_program;
    std::uint16_t m_port = 0;
};

// A bridge program in front of the host; its HTTP and OSC ports.
struct CBridgeProgram {
    CBridgeProgram(const char* program, std::uint16_t hostPort)
        : child(std::vector<std::string>{program, "--host", "127.0.0.1:" + std::to_string(hostPort), "--http",
                                         "127.0.0.1:0", "--osc", "127.0.0.1:0", "--no-dns-sd"}) {
        if (child.ReadUntil("osc: listening on ", 120s) &&
            child.ReadUntil("\n", 5s, child.Output().find("osc:"))) {
            http = PortAfter(child.Output(), "oscquery: http://");
            osc = PortAfter(child.Output(), "osc: listening on ");
        }
    }
    ~CBridgeProgram() { child.Stop(SIGTERM, 20s); }
    qvtest::CChild child;
    std::uint16_t http = 0, osc = 0;
};

// The bridge's namespace over HTTP; empty when it does not answer.
std::string Get(std::uint16_t port, const std::string& target) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    try {
        boost::asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(30s);
        stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(1u << 30);
        http::read(stream, buffer, parser);
        return parser.get().body();
    } catch (const std::exception&) {
        return "";
    }
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// A UDP socket on loopback connected to the bridge's OSC port: its feedback comes back to it.
class CUdp {
  public:
    explicit CUdp(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(port);
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
    ~CUdp() { ::close(m_fd); }
    void Send(const std::vector<std::uint8_t>& d) { ::send(m_fd, d.data(), d.size(), 0); }
    // Waits for the feedback `address` with a float near `value`.
    bool Feedback(const std::string& address, float value, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        std::vector<std::uint8_t> buffer(65536);
        while (Clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                continue;
            }
            for (const auto& m : qvbridge::DecodeDatagram({buffer.data(), static_cast<std::size_t>(n)})) {
                if (m.address == address && !m.args.empty() && m.args[0].type == 'f' &&
                    std::fabs(m.args[0].f - value) < 1e-3f) {
                    return true;
                }
            }
        }
        return false;
    }

  private:
    int m_fd = -1;
};

void SetOnAReadableAddress(benchmark::State& state) {
    CWineHost host(2, 2, 16);
    if (host.Port() == 0) {
        state.SkipWithError("quorvantis-host.exe did not start");
        return;
    }
    CBridgeProgram viaLinuxBridge(QV_LINUX_BRIDGE, host.Port());
    CBridgeProgram viaWineBridge(QV_WINE_BRIDGE, host.Port());
    const std::string address = "/Track_1/Big_Synth.2/Parameters/Param_3";
    // Both bridges have read the host once the parameter answers on each.
    for (std::uint16_t port : {viaLinuxBridge.http, viaWineBridge.http}) {
        const auto end = Clock::now() + 60s;
        while (port != 0 && Get(port, address + "?VALUE").find("VALUE") == std::string::npos &&
               Clock::now() < end) {
            std::this_thread::sleep_for(100ms);
        }
    }
    if (viaLinuxBridge.osc == 0 || viaWineBridge.osc == 0 ||
        Get(viaWineBridge.http, address + "?VALUE").find("VALUE") == std::string::npos) {
        state.SkipWithError("a bridge did not serve the host");
        return;
    }
    CUdp toLinux(viaLinuxBridge.osc), toWindows(viaWineBridge.osc);
    std::vector<double> viaLinux, viaWindows;
    int k = 0;
    for (auto _ : state) {
        // Each set a new value, never the one the host has: through the Linux bridge in 0..0.45, through the
        // Windows bridge in 0.55..1.
        ++k;
        const float a = 0.45f * static_cast<float>(k % 1000) / 1000.0f;
        const float b = 0.55f + a;
        auto start = Clock::now();
        toLinux.Send(qvbridge::EncodeValue(address, {'f', a, 0, {}}));
        const bool linuxDone = toLinux.Feedback(address, a, 2s);
        const double linuxTime = Micros(Clock::now() - start);
        start = Clock::now();
        toWindows.Send(qvbridge::EncodeValue(address, {'f', b, 0, {}}));
        const bool windowsDone = toWindows.Feedback(address, b, 2s);
        const double windowsTime = Micros(Clock::now() - start);
        if (!linuxDone || !windowsDone) {
            state.SkipWithError(!linuxDone ? "no feedback through the Linux bridge"
                                           : "no feedback through the Windows bridge");
            break;
        }
        viaLinux.push_back(linuxTime);
        viaWindows.push_back(windowsTime);
    }
    if (!viaLinux.empty()) {
        state.counters["wine_p50_us"] = Percentile(viaWindows, 0.5);
        state.counters["wine_p99_us"] = Percentile(viaWindows, 0.99);
        state.counters["linux_p50_us"] = Percentile(viaLinux, 0.5);
        state.counters["linux_p99_us"] = Percentile(viaLinux, 0.99);
        state.counters["p50_ratio"] = Percentile(viaWindows, 0.5) / Percentile(viaLinux, 0.5);
        state.counters["p99_ratio"] = Percentile(viaWindows, 0.99) / Percentile(viaLinux, 0.99);
    }
}
BENCHMARK(SetOnAReadableAddress)->Iterations(1000)->UseRealTime();

// Seconds from the bridge's start until its namespace holds every parameter of the host; 0 when it never did.
// The last parameter of the last plug-in is watched (a small read), then the whole namespace is counted; the
// big read is repeated only when the count falls short.
double MirrorSeconds(const char* program, std::uint16_t hostPort, int tracks, int plugIns, int parameters) {
    const auto start = Clock::now();
    CBridgeProgram bridge(program, hostPort);
    if (bridge.http == 0) {
        return 0;
    }
    const std::string last = "/Track_" + std::to_string(tracks - 1) + "/Big_Synth." +
                             std::to_string(plugIns) + "/Parameters/Param_" + std::to_string(parameters - 1) +
                             "?VALUE";
    const auto count = static_cast<std::size_t>(tracks * plugIns * parameters);
    const auto end = start + 600s;
    while (Clock::now() < end) {
        if (Get(bridge.http, last).find("VALUE") != std::string::npos &&
            Count(Get(bridge.http, "/"), "\"QV_ROLE\":\"parameter\"") >= count) {
            return std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

void MirrorOfALargeHost(benchmark::State& state) {
    const int tracks = static_cast<int>(state.range(0)), plugIns = static_cast<int>(state.range(1)),
              parameters = static_cast<int>(state.range(2));
    CWineHost host(tracks, plugIns, parameters);
    if (host.Port() == 0) {
        state.SkipWithError("quorvantis-host.exe did not start");
        return;
    }
    const auto count = static_cast<std::size_t>(tracks * plugIns * parameters);
    std::vector<double> viaLinuxBridge, viaWineBridge;
    for (auto _ : state) {
        const double l = MirrorSeconds(QV_LINUX_BRIDGE, host.Port(), tracks, plugIns, parameters);
        const double w = MirrorSeconds(QV_WINE_BRIDGE, host.Port(), tracks, plugIns, parameters);
        if (l == 0 || w == 0) {
            state.SkipWithError(l == 0 ? "the Linux bridge never held the whole tree"
                                       : "the Windows bridge never held the whole tree");
            return;
        }
        viaLinuxBridge.push_back(l);
        viaWineBridge.push_back(w);
    }
    state.counters["parameters"] = static_cast<double>(count);
    state.counters["wine_mirror_s"] = Percentile(viaWineBridge, 0.5);
    state.counters["linux_mirror_s"] = Percentile(viaLinuxBridge, 0.5);
    state.counters["ratio"] = Percentile(viaWineBridge, 0.5) / Percentile(viaLinuxBridge, 0.5);
}
BENCHMARK(MirrorOfALargeHost)->Args({64, 8, 64})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
