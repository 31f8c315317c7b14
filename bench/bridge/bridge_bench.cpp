// quorvantis-bridge in front of the built module under the host simulator (notices posted to the host
// thread), on loopback: for the mirror, quorvantis-host as its own program, as people run it; for the
// latencies, in this process, where the host's side can be timed. Every figure has its baseline in the same
// run:
//   - the mirror of a host with 32,722 controls, and of one with 262,144 parameters, read whole, against as
//     many sequential /chai/value round trips to the same host and as many /chai/info requests pipelined,
//     with the requests the mirror made and the datagrams it received and sent per control;
//   - a set on a readable address to the SetParameter order at the host, against the same change sent as
//     /chai/modifier, interleaved change by change;
//   - a host change to the value frame on a listening WebSocket, against the /chai/refresh push that a plain
//     subscriber receives for the same change (both wait out the module's 20 ms merge window);
//   - the mirror's memory per control (the heap that a copy of it takes), and the bridge's resident growth;
//   - the address space's layout of the large host, again with nothing or one plug-in new, against a fresh one;
//   - the namespace over HTTP (GET /, GET /?DEPTH=3) against busybox httpd serving the same bytes, and other
//     requests' latency and the bridge's resident growth while a client reads the whole namespace.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "big_model.h"
#include "bridge.h"
#include "chai/endpoint.h"
#include "chai/wire/encoder.h"
#include "chai/wire/received.h"
#include "child.h"
#include "loop_bridge.h"
#include "model_json.h"
#include "module_endpoint.h"
#include "module_file.h"
#include "sim_host.h"
#include "sim_model.h"
#include "stats.h"
#include "timed_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using CPNS::Osc::COscWriter;
using qvbench::CTimedModel;
using qvbench::Micros;
using qvbench::Percentile;
namespace asio = boost::asio;

// A UDP socket on loopback, connected to one port.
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
    // The next message whose address is `address`, waiting at most `timeout`.
    std::optional<qvbridge::CMessage> Until(const std::string& address, std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) {
                continue;
            }
            std::uint8_t buffer[65536];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                continue;
            }
            for (auto& m : qvbridge::DecodeDatagram({buffer, static_cast<std::size_t>(n)})) {
                if (m.address == address) {
                    return m;
                }
            }
        }
        return std::nullopt;
    }

  private:
    int m_fd = -1;
};

// The built module under the simulator with its endpoint on a free port, and the bridge in front of it on a
// loop thread of its own.
class CRig {
  public:
    explicit CRig(CHostData data)
        : m_inner(std::move(data)), m_model(m_inner), m_host(m_model, CReportMode::Posted) {}
    ~CRig() {
        StopBridge();
        if (m_program) {
            m_program->Stop(SIGTERM);
            std::filesystem::remove(m_modelFile);
        }
        if (m_started) {
            m_host.Unload();
        }
    }

    // Runs f on the bridge's loop and answers what it answered.
    template <typename F>
    auto OnLoop(F f) {
        return m_loop.OnLoop(std::move(f));
    }
    qvbridge::CBridge& Bridge() { return m_loop.Bridge(); }

    // The host as its own program, as people run it: quorvantis-host with this model on a free port.
    std::string StartProgram() {
        m_modelFile = std::filesystem::temp_directory_path() /
                      ("qv-bridge-bench-" + std::to_string(::getpid()) + ".json");
        std::ofstream(m_modelFile) << ModelToJson(m_inner.Snapshot());
        m_program = std::make_unique<qvtest::CChild>(
            std::vector<std::string>{QV_HOST, "--model", m_modelFile.string(), "--osc", "127.0.0.1:0",
                                     "--trace-mask", "none", "--quiet-notices", QV_MODULE_PATH});
        if (!m_program->ReadUntil("ready for commands", 60s)) {
            return "quorvantis-host did not start: " + m_program->Output();
        }
        std::size_t at = m_program->Output().find("\nosc: listening on ");
        m_hostPort = static_cast<std::uint16_t>(
            std::atoi(m_program->Output().c_str() + m_program->Output().find(':', at + 20) + 1));
        return "";
    }

    std::string Start() {
        if (!m_module.IsLoaded()) {
            return m_module.Error();
        }
        m_host.Transcript().SetRecording(false);
        const qvbench::CEndpointStart started = qvbench::StartWithLoopbackEndpoint(m_host, m_module);
        m_started = true;
        if (started.init != 1 || !started.open) {
            return "the module did not start with its endpoint";
        }
        m_hostPort = started.port;
        return "";
    }

    // Starts the bridge and waits until it has read the host whole; the time that took.
    std::optional<Clock::duration> StartBridge(std::chrono::seconds limit) {
        qvbridge::COptions options;
        std::string error;
        if (!qvbridge::ParseOptions({"--host", "127.0.0.1:" + std::to_string(m_hostPort), "--no-dns-sd"},
                                    options, error)) {
            return std::nullopt;
        }
        if (m_announceSlice != 0) {
            options.announceSlice = m_announceSlice;
        }
        auto start = Clock::now();
        m_stall = {};
        if (!m_loop.Start(options, error, [this](asio::io_context& io) {
                m_stallTimer = std::make_unique<asio::steady_timer>(io);
                Tick();
            })) {
            return std::nullopt;
        }
        if (m_onStart) {
            m_onStart(Bridge().HttpAddress().port);
        }
        m_firstTrack = {};
        while (Clock::now() - start < limit) {
            // The first track's own controls: what a page can show first.
            if (m_firstTrack == Clock::duration{} &&
                OnLoop([this] { return Bridge().Space().Find("/Track_0/Bank") != nullptr; })) {
                m_firstTrack = Clock::now() - start;
            }
            if (OnLoop([this] { return Bridge().Settled() && Bridge().Space().Size() > 8; })) {
                return Clock::now() - start;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    void StopBridge() {
        m_loop.Stop([this] { m_stallTimer.reset(); });
    }

    // A timer every millisecond on the bridge's loop: how late it runs is how long the loop was held.
    void Tick() {
        m_stallTimer->expires_after(1ms);
        m_stallTimer->async_wait([this](const boost::system::error_code& ec) {
            if (ec || !m_stallTimer) {
                return;
            }
            m_stall = std::max(m_stall, Clock::now() - m_stallTimer->expiry());
            Tick();
        });
    }

    CSimModel m_inner;
    CTimedModel m_model;
    std::unique_ptr<asio::steady_timer> m_stallTimer;
    Clock::duration m_stall{};                     // the timer's worst lateness, loop thread
    std::function<void(std::uint16_t)> m_onStart;  // once the bridge serves, with its HTTP port
    std::size_t m_announceSlice = 0;               // 0: the bridge's own
    CSimHost m_host;
    CModuleFile m_module{QV_MODULE_PATH};
    std::uint16_t m_hostPort = 0;
    qvbench::CLoopBridge m_loop;
    Clock::duration m_firstTrack{};  // from the bridge's start to its first track's controls
    bool m_started = false;
    std::unique_ptr<qvtest::CChild> m_program;
    std::filesystem::path m_modelFile;
};

struct CWire {
    std::int32_t dev = 0, in = 0, number = 0;
};

CWire WireOf(CRig& rig, const std::string& address) {
    return rig.OnLoop([&] {
        const qvbridge::CNode* n = rig.Bridge().Space().Find(address);
        return n != nullptr ? CWire{n->dev, n->in, n->number} : CWire{};
    });
}

// Tracks x plug-ins x parameters from the benchmark's arguments: 16 x 8 x 252 is 32,722 controls with the
// engine's and the tracks' own, 64 x 8 x 512 is 262,144 parameters (263,690 controls).
CHostData LargeHost(const benchmark::State& state) {
    return BigModel(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<int>(state.range(2)));
}

// The resident set of this process, in bytes.
double ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atof(line.c_str() + 6) * 1024.0;
        }
    }
    return 0;
}

// `count` requests from build(tag), kept `window` in flight, each answered by one reply at `reply`; the time
// they took, or nothing when a reply did not come.
template <typename Build>
std::optional<double> Pipelined(std::uint16_t port, std::size_t count, std::size_t window, Build build,
                                const std::string& reply) {
    CUdp client(port);
    auto start = Clock::now();
    std::size_t sent = 0, answered = 0;
    while (answered < count) {
        while (sent < count && sent - answered < window) {
            client.Send(build(static_cast<std::int32_t>(sent + 1)));
            ++sent;
        }
        if (!client.Until(reply, 1s)) {
            return std::nullopt;
        }
        ++answered;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A WebSocket client on its own thread that reads every frame until the bridge closes it, counting the
// PATH_ADDED announcements and the bytes. With `nodes` it asks for PATH_ADDED with the node (and the
// sub-addresses); without, it takes them as paths, the proposal's form.
class CAnnouncementReader {
  public:
    CAnnouncementReader(std::uint16_t http, bool nodes) : m_ws(m_io) {
        m_ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), http});
        m_ws.handshake("127.0.0.1", nodes ? "/?QV_PATH_ADDED_NODE&QV_SUBS" : "/");
        m_thread = std::thread([this] {
            boost::beast::flat_buffer buffer;
            boost::beast::error_code ec;
            while (!ec) {
                m_ws.read(buffer, ec);
                if (ec) {
                    m_error = ec.message();
                    break;
                }
                auto data = buffer.data();
                m_bytes += data.size();
                std::string_view text(static_cast<const char*>(data.data()), data.size());
                if (m_ws.got_text() && text.find("\"PATH_ADDED\"") != std::string_view::npos) {
                    ++m_added;
                }
                buffer.consume(buffer.size());
            }
            m_closedAt = Clock::now();
        });
    }
    ~CAnnouncementReader() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // After the bridge stopped: the announcements, the bytes, and whether the client was closed before
    // `settled`, when the bridge had read the host whole.
    std::tuple<std::size_t, std::size_t, bool> Finish(Clock::time_point settled) {
        m_thread.join();
        return {m_added, m_bytes, m_closedAt < settled};
    }

  private:
    asio::io_context m_io;
    boost::beast::websocket::stream<asio::ip::tcp::socket> m_ws;
    std::thread m_thread;
    std::size_t m_added = 0, m_bytes = 0;
    Clock::time_point m_closedAt;

  public:
    std::string m_error;
};

// The bridge's mirror of the host program, against two baselines of the same run on the same host: as many
// /chai/value round trips one after the other (what a controller that reads each control in turn takes), and
// as many /chai/info requests kept 64 in flight by a bare client that decodes nothing but the reply's
// address (the endpoint's own pace for one request per control: the mirror asks at least that much).
void MirrorOfALargeHost(benchmark::State& state) {
    CRig rig(LargeHost(state));
    if (std::string e = rig.StartProgram(); !e.empty()) {
        state.SkipWithError(e.c_str());
        return;
    }
    // With a WebSocket client that reads everything announced while the host is read.
    std::unique_ptr<CAnnouncementReader> reader;
    if (state.range(3) == 2) {
        rig.m_announceSlice = std::numeric_limits<std::size_t>::max();  // all in one turn, unsliced
    }
    if (state.range(3) != 0) {
        rig.m_onStart = [&](std::uint16_t http) {
            reader = std::make_unique<CAnnouncementReader>(http, state.range(3) != 3);
        };
    }
    std::vector<double> mirror, firstTrack, baseline, pipelined, stall;
    std::size_t controls = 0;
    qvbridge::CSessionStats stats;
    double rss = 0;
    double heap = 0;
    for (auto _ : state) {
        double before = ResidentBytes();
        double heapBefore = static_cast<double>(mallinfo2().uordblks);
        auto took = rig.StartBridge(300s);
        if (!took) {
            state.SkipWithError("the bridge did not read the host in time");
            break;
        }
        rss = ResidentBytes() - before;
        heap = static_cast<double>(mallinfo2().uordblks) - heapBefore;
        mirror.push_back(std::chrono::duration<double>(*took).count());
        stall.push_back(std::chrono::duration<double>(rig.OnLoop([&] { return rig.m_stall; })).count() * 1e3);
        firstTrack.push_back(std::chrono::duration<double>(rig.m_firstTrack).count());
        controls = rig.OnLoop([&] {
            return rig.Bridge().Hosts()[0]->Mirror().Read(
                [](const qvbridge::CMirrorState& s) { return s.ControlCount(); });
        });
        stats = rig.OnLoop([&] { return rig.Bridge().Hosts()[0]->Stats(); });
        CWire wire = WireOf(rig, "/Track_0/Big_Synth/Parameters/Param_0");
        auto settled = Clock::now();
        rig.StopBridge();
        if (reader) {
            auto [added, bytes, closed] = reader->Finish(settled);
            if (closed) {
                std::fprintf(stderr, "the WebSocket client was closed early: %s\n", reader->m_error.c_str());
            }
            state.counters["ws_path_added"] = static_cast<double>(added);
            state.counters["ws_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
            state.counters["ws_closed_early"] = closed ? 1 : 0;
            reader.reset();
        }
        auto value = [&](std::int32_t tag) {
            return COscWriter("/chai/value")
                .Int(tag)
                .Int(wire.dev)
                .Int(wire.in)
                .Int(16)
                .Int(wire.number)
                .Int(0)
                .Finish();
        };
        auto info = [&](std::int32_t tag) {
            return COscWriter("/chai/info")
                .Int(tag)
                .Int(wire.dev)
                .Int(wire.in)
                .Int(16)
                .Int(4)
                .Int(wire.number)
                .Finish();
        };
        auto one = Pipelined(rig.m_hostPort, controls, 1, value, "/chai/value/reply");
        auto many = Pipelined(rig.m_hostPort, controls, 64, info, "/chai/info/reply");
        if (!one || !many) {
            state.SkipWithError("no reply from the host");
            return;
        }
        baseline.push_back(*one);
        pipelined.push_back(*many);
    }
    if (!mirror.empty() && !baseline.empty()) {
        state.counters["controls"] = static_cast<double>(controls);
        state.counters["mirror_s"] = Percentile(mirror, 0.5);
        state.counters["first_track_s"] = Percentile(firstTrack, 0.5);
        state.counters["sequential_values_s"] = Percentile(baseline, 0.5);
        state.counters["pipelined_info_s"] = Percentile(pipelined, 0.5);
        state.counters["ratio"] = Percentile(mirror, 0.5) / Percentile(baseline, 0.5);
        state.counters["ratio_to_pipelined"] = Percentile(mirror, 0.5) / Percentile(pipelined, 0.5);
        state.counters["rss_growth_MiB"] = rss / (1024.0 * 1024.0);
        // The whole bridge's resident growth per control it mirrors: the mirror, the address space and
        // whatever the read left behind.
        state.counters["rss_per_control_B"] = rss / static_cast<double>(controls);
        // Of which the heap in use (the rest: freed and kept by the allocator, code, stacks).
        state.counters["heap_per_control_B"] = heap / static_cast<double>(controls);
        state.counters["loop_stall_ms"] = Percentile(stall, 1.0);
        // What the mirror asked and what crossed (the floor: one request and one reply datagram a control).
        const auto perControl = [&](std::uint64_t n) {
            return static_cast<double>(n) / static_cast<double>(controls);
        };
        state.counters["requests_per_control"] = perControl(stats.requests);
        state.counters["datagrams_in_per_control"] = perControl(stats.datagramsIn);
        state.counters["datagrams_out_per_control"] = perControl(stats.datagramsOut);
    }
}
// The last argument: 1 with a WebSocket client connected during the mirror that asks for PATH_ADDED with the
// node, 2 the same with every layout's announcements made in one loop turn (the bridge unsliced: the stall's
// baseline), 3 with a client that takes them as paths (the proposal's form, and the web surface's).
BENCHMARK(MirrorOfALargeHost)
    ->Args({16, 8, 252, 0})
    ->Args({16, 8, 252, 1})
    ->Args({16, 8, 252, 3})
    ->Args({64, 8, 512, 0})
    ->Args({64, 8, 512, 1})
    ->Args({64, 8, 512, 2})
    ->Args({64, 8, 512, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void MirrorMemoryPerControl(benchmark::State& state) {
    CRig rig(LargeHost(state));
    if (std::string e = rig.StartProgram(); !e.empty() || !rig.StartBridge(300s)) {
        state.SkipWithError("no bridge");
        return;
    }
    double perControl = 0;
    for (auto _ : state) {
        rig.OnLoop([&] {
            const qvbridge::CMirror& mirror = rig.Bridge().Hosts()[0]->Mirror();
            std::size_t before = mallinfo2().uordblks;
            auto copy = std::make_unique<qvbridge::CMirrorState>(
                mirror.Read([](const qvbridge::CMirrorState& s) { return s; }));
            std::size_t after = mallinfo2().uordblks;
            perControl = static_cast<double>(after - before) / static_cast<double>(copy->ControlCount());
            benchmark::DoNotOptimize(copy);
            return 0;
        });
    }
    state.counters["bytes_per_control"] = perControl;
}
BENCHMARK(MirrorMemoryPerControl)->Args({16, 8, 252})->Args({64, 8, 512})->Iterations(1)->UseRealTime();

// A mirror as the bridge holds a host of tracks x plug-ins x parameters once read, without the host: for the
// layout on its own. The last plug-in is left unread, so that a layout can be timed for it alone.
void FillMirror(qvbridge::CMirror& mirror, int tracks, int plugIns, int parameters) {
    using namespace qvbridge;
    auto control = [](std::int32_t kind, std::int32_t number, std::string name, bool caption) {
        CMirrorControl c;
        c.kind = kind;
        c.number = number;
        c.name = std::move(name);
        c.position = 0xFFFF - number;
        c.valueRead = true;
        c.hasValue = !caption;
        if (kind == kSelector) {
            c.maxItem = 15;
            for (int k = 0; k < 16; ++k) {
                c.items.emplace_back("Program " + std::to_string(k));
            }
        }
        return c;
    };
    auto input = [](std::int32_t number, std::string name, std::vector<CMirrorControl> controls) {
        CMirrorInput in;
        in.number = number;
        in.name = std::move(name);
        in.controls = std::move(controls);
        in.Reindex();
        return in;
    };
    mirror.Apply([&](CMirrorState& s) {
        std::int32_t dev = 1;
        CMirrorDevice engine;
        engine.dev = dev++;
        engine.name = "Big";
        engine.complete = true;
        engine.inputs.push_back(input(0, "Engine", {control(kModifier, 0xFFFD, "BPM", false)}));
        s.devices.push_back(std::move(engine));
        for (int t = 0; t < tracks; ++t) {
            CMirrorDevice track;
            track.dev = dev++;
            track.parent = 1;
            track.name = "Track " + std::to_string(t);
            track.complete = true;
            track.inputs.push_back(
                input(0, "Track",
                      {control(kText, 0xFFFF, "Track", true), control(kModifier, 0xFFFD, "Bank", false),
                       control(kSelector, 0xFFFD, "Performance", false)}));
            std::int32_t trackDev = track.dev;
            s.devices.push_back(std::move(track));
            for (int p = 0; p < plugIns; ++p) {
                CMirrorDevice plugIn;
                plugIn.dev = dev++;
                plugIn.parent = trackDev;
                plugIn.name = "PlugIn " + std::to_string(p);
                plugIn.complete = true;
                std::vector<CMirrorControl> params;
                for (int k = 0; k < parameters; ++k) {
                    params.push_back(control(kModifier, 0xFFFD - k, "Param " + std::to_string(k), false));
                }
                plugIn.inputs.push_back(input(0, "Big In",
                                              {control(kText, 0xFFFF, "Big Synth", true),
                                               control(kSelector, 0xFFFD, "Program", false)}));
                plugIn.inputs.push_back(input(1, "Parameters", std::move(params)));
                s.devices.push_back(std::move(plugIn));
            }
        }
        s.devices.back().complete = false;
        s.Reindex();
    });
}

// The address space's layout of the large host: made afresh (every node new, as when the whole host comes
// at once), laid out again with nothing changed, and with one plug-in more, each against the fresh layout of
// the same run.
void LayoutOfALargeHost(benchmark::State& state) {
    qvbridge::CMirror mirror;
    FillMirror(mirror, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
               static_cast<int>(state.range(2)));
    std::vector<const qvbridge::CMirror*> mirrors{&mirror};
    std::vector<double> fresh, unchanged, onePlugIn, nodeJson;
    qvbridge::CBridgeState bridgeState;
    for (auto _ : state) {
        auto kept = std::make_unique<qvbridge::CAddressSpace>();
        const double heapBefore = static_cast<double>(mallinfo2().uordblks);
        auto start = Clock::now();
        kept->Rebuild(mirrors);
        fresh.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // The heap that the laid out space holds, per control of the host.
        state.counters["space_heap_per_control_B"] =
            (static_cast<double>(mallinfo2().uordblks) - heapBefore) /
            static_cast<double>(
                mirror.Read([](const qvbridge::CMirrorState& s) { return s.ControlCount(); }));
        start = Clock::now();
        benchmark::DoNotOptimize(kept->Rebuild(mirrors));
        unchanged.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        mirror.Apply([](qvbridge::CMirrorState& s) { s.devices.back().complete = true; });
        start = Clock::now();
        auto diff = kept->Rebuild(mirrors);
        onePlugIn.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (diff.added.size() != 1) {
            state.SkipWithError("the plug-in read last was not added alone");
            break;
        }
        // Its PATH_ADDED, per node of its subtree: the text written as it is made.
        {
            const qvbridge::CNode* node = kept->Find(diff.added[0]);
            qvbridge::CNamespaceView view{*kept, mirrors, bridgeState};
            std::size_t nodes = 0;
            std::vector<const qvbridge::CNode*> stack{node};
            while (!stack.empty()) {
                const qvbridge::CNode* n = stack.back();
                stack.pop_back();
                ++nodes;
                for (const std::string& c : n->children) {
                    stack.push_back(kept->Find(c));
                }
            }
            start = Clock::now();
            std::string text;
            qvbridge::WriteNodeJson(text, view, *node, true);
            auto written = Clock::now();
            benchmark::DoNotOptimize(text);
            nodeJson.push_back(Micros(written - start) / static_cast<double>(nodes));
            state.counters["plugin_nodes"] = static_cast<double>(nodes);
        }
        mirror.Apply([](qvbridge::CMirrorState& s) { s.devices.back().complete = false; });
        state.counters["nodes"] = static_cast<double>(kept->Size());
    }
    if (!fresh.empty() && !onePlugIn.empty()) {
        state.counters["fresh_s"] = Percentile(fresh, 0.5);
        state.counters["unchanged_s"] = Percentile(unchanged, 0.5);
        state.counters["one_plugin_s"] = Percentile(onePlugIn, 0.5);
        state.counters["one_plugin_ratio"] = Percentile(onePlugIn, 0.5) / Percentile(fresh, 0.5);
        // The announcement's cost per node against the fresh layout's per node.
        double layoutPerNode = Percentile(fresh, 0.5) * 1e6 / state.counters["nodes"];
        state.counters["layout_us_per_node"] = layoutPerNode;
        state.counters["node_text_us_per_node"] = Percentile(nodeJson, 0.5);
        state.counters["announce_to_layout_ratio"] = Percentile(nodeJson, 0.5) / layoutPerNode;
    }
}
BENCHMARK(LayoutOfALargeHost)
    ->Args({16, 8, 252})
    ->Args({64, 8, 512})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A small host for the latencies: they do not depend on the host's size.
CHostData SmallHost() {
    return BigModel(2, 2, 16);
}

void SetOnAReadableAddress(benchmark::State& state) {
    CRig rig(SmallHost());
    if (std::string e = rig.Start(); !e.empty() || !rig.StartBridge(30s)) {
        state.SkipWithError("no bridge");
        return;
    }
    const std::string address = "/Track_1/Big_Synth.2/Parameters/Param_3";
    CWire wire = WireOf(rig, address);
    if (wire.dev == 0) {
        state.SkipWithError("the parameter has no readable address");
        return;
    }
    CUdp bridge(rig.OnLoop([&] { return rig.Bridge().OscAddress().port; }));
    CUdp host(rig.m_hostPort);
    std::vector<double> viaBridge, direct;
    int k = 0;
    auto wait = [&](int count) -> std::optional<Clock::time_point> {
        auto end = Clock::now() + 1s;
        while (rig.m_model.m_orders.load() < count) {
            if (Clock::now() > end) {
                return std::nullopt;
            }
            std::this_thread::yield();
        }
        return Clock::time_point(Clock::duration(rig.m_model.m_at.load()));
    };
    for (auto _ : state) {
        ++k;
        // Each change a new value: the module sends only what differs from the host's.
        // Through the bridge in 0..0.45, directly in 0.55..1: never the value the host has already.
        float value = 0.45f * static_cast<float>(k % 1000) / 1000.0f;
        int orders = rig.m_model.m_orders.load();
        auto start = Clock::now();
        bridge.Send(qvbridge::EncodeValue(address, {'f', value, 0, {}}));
        auto a = wait(orders + 1);
        float other = 0.55f + value;
        auto raw = static_cast<std::int32_t>(std::nearbyint(other * 65535.0));
        auto start2 = Clock::now();
        host.Send(COscWriter("/chai/modifier")
                      .Int(wire.dev)
                      .Int(wire.in)
                      .Int(wire.number)
                      .Int(0)
                      .Int(raw)
                      .Int(0)
                      .Finish());
        auto b = wait(orders + 2);
        if (!a || !b) {
            state.SkipWithError(!a ? "a change through the bridge did not reach the host"
                                   : "a direct change did not reach the host");
            break;
        }
        viaBridge.push_back(Micros(*a - start));
        direct.push_back(Micros(*b - start2));
    }
    if (!viaBridge.empty()) {
        state.counters["p50_us"] = Percentile(viaBridge, 0.5);
        state.counters["p99_us"] = Percentile(viaBridge, 0.99);
        state.counters["direct_p50_us"] = Percentile(direct, 0.5);
        state.counters["direct_p99_us"] = Percentile(direct, 0.99);
        state.counters["p50_ratio"] = Percentile(viaBridge, 0.5) / Percentile(direct, 0.5);
        state.counters["p99_ratio"] = Percentile(viaBridge, 0.99) / Percentile(direct, 0.99);
    }
}
BENCHMARK(SetOnAReadableAddress)->Iterations(2000)->UseRealTime();

void HostChangeToWebSocket(benchmark::State& state) {
    namespace beast = boost::beast;
    CRig rig(SmallHost());
    if (std::string e = rig.Start(); !e.empty() || !rig.StartBridge(30s)) {
        state.SkipWithError("no bridge");
        return;
    }
    const std::string address = "/Track_0/Big_Synth/Parameters/Param_1";
    std::uint16_t http = rig.OnLoop([&] { return rig.Bridge().HttpAddress().port; });
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), http});
    ws.handshake("127.0.0.1", "/");
    ws.write(asio::buffer(nlohmann::json{{"COMMAND", "LISTEN"}, {"DATA", address}}.dump()));
    CUdp subscriber(rig.m_hostPort);
    subscriber.Send(COscWriter("/chai/subscribe").Int(1).Finish());
    subscriber.Until("/chai/subscribed", 1s);

    std::vector<double> frames, pushes;
    int k = 0;
    for (auto _ : state) {
        ++k;
        double value = static_cast<double>(k % 97 + 1) / 100.0;
        std::atomic<std::int64_t> pushAt{0};
        std::thread pushWaiter([&] {
            // The refresh of this parameter (number 0xFFFC: the second).
            auto end = Clock::now() + 2s;
            while (Clock::now() < end) {
                auto m = subscriber.Until("/chai/refresh", 100ms);
                if (m && m->Int(3) == 0xFFFC) {
                    pushAt = Clock::now().time_since_epoch().count();
                    return;
                }
            }
        });
        auto start = Clock::now();
        rig.m_host.Act(
            [&](CNoticeBatch& notices) { return rig.m_inner.SetParameter(0, 0, 1, value, notices); });
        beast::flat_buffer buffer;
        std::optional<Clock::time_point> frameAt;
        while (!frameAt) {
            ws.read(buffer);
            auto bytes = buffer.data();
            auto m = qvbridge::DecodeDatagram({static_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            // This change's own frame: a value read again in between may have shown it early, once.
            if (!m.empty() && m[0].address == address && m[0].args.size() == 1 &&
                std::fabs(m[0].args[0].f - value) < 1e-4) {
                frameAt = Clock::now();
            }
            buffer.consume(buffer.size());
        }
        pushWaiter.join();
        if (pushAt == 0) {
            state.SkipWithError("no refresh push");
            break;
        }
        frames.push_back(Micros(*frameAt - start));
        pushes.push_back(Micros(Clock::time_point(Clock::duration(pushAt.load())) - start));
    }
    if (!frames.empty()) {
        state.counters["ws_p50_us"] = Percentile(frames, 0.5);
        state.counters["ws_p99_us"] = Percentile(frames, 0.99);
        state.counters["push_p50_us"] = Percentile(pushes, 0.5);
        state.counters["push_p99_us"] = Percentile(pushes, 0.99);
        state.counters["ws_p99_beyond_20ms_us"] = Percentile(frames, 0.99) - 20000.0;
        state.counters["p99_ratio"] = Percentile(frames, 0.99) / Percentile(pushes, 0.99);
    }
}
BENCHMARK(HostChangeToWebSocket)->Iterations(100)->UseRealTime();

// One GET on a fresh connection: the body's size, or nothing when it failed.
std::optional<std::size_t> Get(std::uint16_t port, const std::string& target, std::string* body = nullptr) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
        return std::nullopt;
    }
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(socket, buffer, parser, ec);
    if (ec || parser.get().result() != http::status::ok) {
        return std::nullopt;
    }
    std::size_t size = parser.get().body().size();
    if (body != nullptr) {
        *body = std::move(parser.get().body());
    }
    return size;
}

// GET on a connection that the answer closes, its bytes read and dropped as they come; how many came.
std::size_t Drain(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request), ec);
    std::size_t total = 0;
    char buffer[65536];
    while (!ec) {
        total += socket.read_some(asio::buffer(buffer), ec);
    }
    return total;
}

// A free port of loopback for a server that takes only a number.
std::uint16_t FreePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The bridge's namespace over HTTP against busybox httpd serving the same bytes from files, each GET on a
// fresh connection, interleaved: GET / and GET /?DEPTH=3, as speed ratios (busybox's time over the bridge's).
// Then, while one client reads GET / of the host, the latency of small requests (a node's ?VALUE) against
// the same requests with the bridge idle, and the bridge's resident growth while it answers.
void NamespaceOverHttp(benchmark::State& state) {
    CRig rig(LargeHost(state));
    if (std::string e = rig.StartProgram(); !e.empty() || !rig.StartBridge(300s)) {
        state.SkipWithError("no bridge");
        return;
    }
    const std::uint16_t http = rig.OnLoop([&] { return rig.Bridge().HttpAddress().port; });
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv-bridge-bench-www-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The bridge's resident growth while it answers its first GET / (later ones reuse what the allocator
    // kept of it), read by a client that drops what it reads.
    double firstGrowth = 0;
    {
        std::atomic<bool> reading{true};
        const double before = ResidentBytes();
        double peak = before;
        std::thread reader([&] {
            Drain(http, "/");
            reading = false;
        });
        while (reading) {
            peak = std::max(peak, ResidentBytes());
            std::this_thread::sleep_for(2ms);
        }
        reader.join();
        firstGrowth = peak - before;
    }
    std::string whole, depth3;
    if (!Get(http, "/", &whole) || !Get(http, "/?DEPTH=3", &depth3)) {
        state.SkipWithError("the bridge did not answer");
        return;
    }
    std::ofstream(dir / "whole.json", std::ios::binary) << whole;
    std::ofstream(dir / "depth3.json", std::ios::binary) << depth3;
    const std::uint16_t busyboxPort = FreePort();
    std::unique_ptr<qvtest::CChild> busybox;
    if (::access("/usr/bin/busybox", X_OK) == 0) {
        busybox = std::make_unique<qvtest::CChild>(
            std::vector<std::string>{"/usr/bin/busybox", "httpd", "-f", "-p",
                                     "127.0.0.1:" + std::to_string(busyboxPort), "-h", dir.string()});
        for (int k = 0; k < 200 && !Get(busyboxPort, "/depth3.json"); ++k) {
            std::this_thread::sleep_for(10ms);
        }
    }
    auto timed = [](auto f) {
        auto start = Clock::now();
        bool ok = f();
        return ok ? std::optional<double>(std::chrono::duration<double>(Clock::now() - start).count())
                  : std::nullopt;
    };
    std::vector<double> bridgeWhole, baseWhole, bridgeDepth, baseDepth, idle, during, rss;
    std::vector<double> loopStall;
    const int rounds = state.range(2) > 64 ? 2 : 5;  // the large host's body is a quarter of a gigabyte
    for (auto _ : state) {
        for (int k = 0; k < rounds; ++k) {
            auto a = timed([&] { return Get(http, "/") == whole.size(); });
            auto b = busybox ? timed([&] { return Get(busyboxPort, "/whole.json") == whole.size(); })
                             : std::nullopt;
            auto c = timed([&] { return Get(http, "/?DEPTH=3").has_value(); });
            auto d =
                busybox ? timed([&] { return Get(busyboxPort, "/depth3.json").has_value(); }) : std::nullopt;
            if (!a || !c) {
                state.SkipWithError("a GET failed");
                break;
            }
            bridgeWhole.push_back(*a);
            bridgeDepth.push_back(*c);
            if (b && d) {
                baseWhole.push_back(*b);
                baseDepth.push_back(*d);
            }
        }
        // Small requests with the bridge idle, then while a client reads the whole namespace.
        const std::string small = "/bridge/learning?VALUE";
        for (int k = 0; k < 50; ++k) {
            if (auto t = timed([&] { return Get(http, small).has_value(); })) {
                idle.push_back(*t * 1e3);
            }
        }
        for (int k = 0; k < 3; ++k) {
            std::atomic<bool> reading{true};
            const double before = ResidentBytes();
            std::atomic<double> peak{before};
            rig.OnLoop([&] {
                rig.m_stall = {};
                return 0;
            });
            // The reader drops what it reads, so that this process's growth is the bridge's.
            std::thread reader([&] {
                Drain(http, "/");
                reading = false;
            });
            std::thread sampler([&] {
                while (reading) {
                    peak = std::max(peak.load(), ResidentBytes());
                    std::this_thread::sleep_for(2ms);
                }
            });
            while (reading) {
                if (auto t = timed([&] { return Get(http, small).has_value(); })) {
                    during.push_back(*t * 1e3);
                }
            }
            reader.join();
            sampler.join();
            rss.push_back(peak - before);
            loopStall.push_back(
                std::chrono::duration<double>(rig.OnLoop([&] { return rig.m_stall; })).count() * 1e3);
        }
    }
    busybox.reset();
    std::filesystem::remove_all(dir);
    if (bridgeWhole.empty()) {
        return;
    }
    state.counters["body_MiB"] = static_cast<double>(whole.size()) / (1024.0 * 1024.0);
    state.counters["depth3_KiB"] = static_cast<double>(depth3.size()) / 1024.0;
    state.counters["get_s"] = Percentile(bridgeWhole, 0.5);
    state.counters["get_depth3_ms"] = Percentile(bridgeDepth, 0.5) * 1e3;
    if (!baseWhole.empty()) {
        state.counters["busybox_get_s"] = Percentile(baseWhole, 0.5);
        state.counters["busybox_depth3_ms"] = Percentile(baseDepth, 0.5) * 1e3;
        state.counters["get_speed_ratio"] = Percentile(baseWhole, 0.5) / Percentile(bridgeWhole, 0.5);
        state.counters["depth3_speed_ratio"] = Percentile(baseDepth, 0.5) / Percentile(bridgeDepth, 0.5);
    }
    if (!idle.empty() && !during.empty()) {
        state.counters["other_idle_p50_ms"] = Percentile(idle, 0.5);
        state.counters["other_during_get_max_ms"] = Percentile(during, 1.0);
        state.counters["other_during_get_p50_ms"] = Percentile(during, 0.5);
        state.counters["other_requests_during_get"] = static_cast<double>(during.size());
    }
    state.counters["loop_stall_during_get_ms"] = Percentile(loopStall, 1.0);
    state.counters["rss_growth_during_get_MiB"] = Percentile(rss, 1.0) / (1024.0 * 1024.0);
    state.counters["rss_growth_first_get_MiB"] = firstGrowth / (1024.0 * 1024.0);
}
BENCHMARK(NamespaceOverHttp)
    ->Args({64, 8, 64})
    ->Args({64, 8, 512})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
