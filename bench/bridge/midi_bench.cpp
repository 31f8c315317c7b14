// quorvantis-bridge with a MIDI controller on a JACK dummy server of the benchmark's own (64-frame period), in
// front of the built module under the host simulator in this process, where the host's side can be timed. Each
// figure has its baseline in the same run, interleaved change by change:
//   - a CC from the controller to the SetParameter order at the host, against a set on the same readable
//     address over plain OSC;
//   - a host change to the mapped CC at the controller, against the value frame on a listening WebSocket for
//     the same change (both wait out the module's 20 ms merge window).
// Skipped where jackd is not installed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "big_model.h"
#include "bridge.h"
#include "jack_peer.h"
#include "jack_server.h"
#include "loop_bridge.h"
#include "module_endpoint.h"
#include "module_file.h"
#include "platform/midi_backend.h"
#include "sim_host.h"
#include "sim_model.h"
#include "stats.h"
#include "timed_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qvbench::Micros;
using qvbench::Percentile;
namespace asio = boost::asio;

const char* kCutoff = "/Track_0/Big_Synth/Parameters/Param_1";

// The JACK server, the controller, the module under the simulator, and the bridge on a loop thread, mapping
// cc 1 74 onto kCutoff both ways.
class CMidiRig {
  public:
    CMidiRig() : m_inner(BigModel(2, 2, 16)), m_model(m_inner), m_host(m_model, CReportMode::Posted) {}
    template <typename F>
    auto OnLoop(F f) {
        return m_loop.OnLoop(std::move(f));
    }
    qvbridge::CBridge& Bridge() { return m_loop.Bridge(); }

    ~CMidiRig() {
        m_loop.Stop();
        m_peer.Close();
        m_sink.Close();
        if (m_started)
            m_host.Unload();
        platform::UseMidiBackend(platform::MidiBackend::Virtual);  // the next rig's server is another
        m_jack.Stop();
    }

    std::string Start() {
        std::string error;
        if (!m_jack.Start(error, 64))
            return error;
        // The controller's input and output as two clients, as a hardware port pair is two driver ports: one
        // client with both would make a loop in JACK's graph, which delays one direction by a period.
        if (!qvjack::UseJackDrivers(error) || !m_peer.Open("controller", error) ||
            !m_sink.Open("controller-feedback", error))
            return error;
        if (!m_module.IsLoaded())
            return m_module.Error();
        m_host.Transcript().SetRecording(false);
        qvbench::CEndpointStart started = qvbench::StartWithLoopbackEndpoint(m_host, m_module);
        m_started = true;
        if (started.init != 1 || !started.open)
            return "the module did not start with its endpoint";
        qvbridge::COptions options;
        if (!qvbridge::ParseOptions({"--host", "127.0.0.1:" + std::to_string(started.port), "--no-dns-sd",
                                     "--midi-in", m_peer.OutName(), "--midi-out", m_sink.InName()},
                                    options, error))
            return error;
        options.midiBindings = {{{qvbridge::midi::MessageType::Cc, 0, 74}, kCutoff}};
        if (!m_loop.Start(options, error))
            return error;
        auto end = Clock::now() + 30s;
        while (!OnLoop([this] { return Bridge().Settled() && Bridge().Space().Find(kCutoff) != nullptr; })) {
            if (Clock::now() > end)
                return "the bridge did not read the host";
            std::this_thread::sleep_for(1ms);
        }
        if (!m_peer.WaitConnected() || !m_sink.WaitInConnected())
            return "the bridge did not connect to the controller";
        return "";
    }

    // The time of the next SetParameter order after `count` of them, within a second.
    std::optional<Clock::time_point> Order(int count) {
        auto end = Clock::now() + 1s;
        while (m_model.m_orders.load() < count) {
            if (Clock::now() > end)
                return std::nullopt;
            std::this_thread::yield();
        }
        return Clock::time_point(Clock::duration(m_model.m_at.load()));
    }

    qvjack::JackServer m_jack;
    qvjack::JackPeer m_peer;  // plays the knobs
    qvjack::JackPeer m_sink;  // the controller's motor faders and LED rings
    CSimModel m_inner;
    qvbench::CTimedModel m_model;
    CSimHost m_host;
    CModuleFile m_module{QV_MODULE_PATH};
    bool m_started = false;
    qvbench::CLoopBridge m_loop;
};

void CcToSetParameter(benchmark::State& state) {
    CMidiRig rig;
    if (std::string e = rig.Start(); !e.empty()) {
        state.SkipWithError(e.c_str());
        return;
    }
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rig.OnLoop([&] { return rig.Bridge().OscAddress().port; }));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<double> midi, osc;
    int k = 0;
    int lost = 0;
    int xruns = rig.m_peer.Xruns();
    for (auto _ : state) {
        ++k;
        // Each change a new value (the module sends only what differs): the CC in 0..59, OSC above 0.5.
        auto cc = static_cast<std::uint8_t>(k % 60);
        int orders = rig.m_model.m_orders.load();
        auto start = Clock::now();
        rig.m_peer.Send({0xB0, 74, cc});
        auto a = rig.Order(orders + 1);
        auto datagram =
            qvbridge::EncodeValue(kCutoff, {'f', 0.5f + static_cast<float>(k % 60) / 200.0f, 0, {}});
        auto start2 = Clock::now();
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        auto b = rig.Order(orders + 2);
        if (!a && rig.m_peer.Xruns() > xruns) {
            // The server missed cycles (an overloaded machine, no real-time scheduling): what they held is
            // lost. Counted, and the next change measured once the OSC set has arrived.
            xruns = rig.m_peer.Xruns();
            ++lost;
            if (!rig.Order(orders + 1)) {
                state.SkipWithError("an OSC set did not reach the host");
                break;
            }
            continue;
        }
        if (!a || !b) {
            state.SkipWithError(!a ? "a CC did not reach the host" : "an OSC set did not reach the host");
            break;
        }
        midi.push_back(Micros(*a - start));
        osc.push_back(Micros(*b - start2));
    }
    ::close(udp);
    if (!midi.empty()) {
        double period = 1e6 * rig.m_peer.Period() / rig.m_peer.Rate();
        state.counters["jack_period_us"] = period;
        state.counters["xruns"] = rig.m_peer.Xruns();
        state.counters["lost_in_xruns"] = lost;
        state.counters["midi_p50_us"] = Percentile(midi, 0.5);
        state.counters["midi_p99_us"] = Percentile(midi, 0.99);
        state.counters["osc_p50_us"] = Percentile(osc, 0.5);
        state.counters["osc_p99_us"] = Percentile(osc, 0.99);
        // The goal: within 1.2 times the OSC set plus one JACK period.
        state.counters["p50_vs_goal"] = Percentile(midi, 0.5) / (1.2 * Percentile(osc, 0.5) + period);
        state.counters["p99_vs_goal"] = Percentile(midi, 0.99) / (1.2 * Percentile(osc, 0.99) + period);
    }
}
BENCHMARK(CcToSetParameter)->Iterations(1000)->UseRealTime();

void HostChangeToMidiOut(benchmark::State& state) {
    namespace beast = boost::beast;
    CMidiRig rig;
    if (std::string e = rig.Start(); !e.empty()) {
        state.SkipWithError(e.c_str());
        return;
    }
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), rig.OnLoop([&] { return rig.Bridge().HttpAddress().port; })});
    ws.handshake("127.0.0.1", "/");
    ws.write(asio::buffer(nlohmann::json{{"COMMAND", "LISTEN"}, {"DATA", kCutoff}}.dump()));
    rig.m_sink.Take();
    std::vector<double> midi, frames;
    int k = 0;
    for (auto _ : state) {
        ++k;
        int cc = k % 97 + 10;  // a new CC value each time: the value is cc / 127
        double value = cc / 127.0;
        std::atomic<std::int64_t> midiAt{0};
        std::thread midiWaiter([&] {
            auto end = Clock::now() + 2s;
            while (Clock::now() < end) {
                rig.m_sink.WaitFor(1, 100ms);
                for (const qvjack::Bytes& m : rig.m_sink.Take())
                    if (m.size() == 3 && m[0] == 0xB0 && m[1] == 74 && m[2] == cc) {
                        midiAt = Clock::now().time_since_epoch().count();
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
            if (!m.empty() && m[0].address == kCutoff && m[0].args.size() == 1 &&
                std::fabs(m[0].args[0].f - value) < 1e-4)
                frameAt = Clock::now();
            buffer.consume(buffer.size());
        }
        midiWaiter.join();
        if (midiAt == 0) {
            state.SkipWithError("the change never reached the controller");
            break;
        }
        frames.push_back(Micros(*frameAt - start));
        midi.push_back(Micros(Clock::time_point(Clock::duration(midiAt.load())) - start));
    }
    if (!midi.empty()) {
        state.counters["midi_p50_us"] = Percentile(midi, 0.5);
        state.counters["midi_p99_us"] = Percentile(midi, 0.99);
        state.counters["ws_p50_us"] = Percentile(frames, 0.5);
        state.counters["ws_p99_us"] = Percentile(frames, 0.99);
        state.counters["p50_ratio"] = Percentile(midi, 0.5) / Percentile(frames, 0.5);
        state.counters["p99_ratio"] = Percentile(midi, 0.99) / Percentile(frames, 0.99);
    }
}
BENCHMARK(HostChangeToMidiOut)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
