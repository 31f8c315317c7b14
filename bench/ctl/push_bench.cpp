// Pushes per second sustained to one subscriber over UDP on loopback while a parameter is turned
// continuously: through the module (the demo model's Cutoff, under the host simulator, the module merging
// its refreshes in its 20 ms window) against the raw transport in the same run, a library device of the
// benchmark's own that echoes every change at once, and the raw transport's push capacity (refreshes made
// as fast as the subscriber takes them).
//   QV_BENCH_MODULE=path/to/libQuorvantis.so selects another build of the module.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "chai/endpoint.h"
#include "chai/wire/encoder.h"
#include "chai/wire/received.h"
#include "demo_model.h"
#include "link.h"
#include "mixer.h"
#include "module_file.h"
#include "sim_host.h"
#include "sim_model.h"
#include "tree.h"

namespace {

using namespace std::chrono_literals;
using CPNS::Osc::COscWriter;

// The subscriber: a socket of its own, connected to the endpoint; counts the refreshes of one control.
class CSubscriber {
  public:
    explicit CSubscriber(const CPNS::Osc::CNetAddress& to) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int room = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(to.port);
        std::memcpy(&s.sin_addr, to.ip.data(), 4);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        Send(COscWriter("/chai/subscribe").Int(1).Finish());
        Drain(500ms, true);
    }
    ~CSubscriber() {
        Send(COscWriter("/chai/unsubscribe").Int(2).Finish());
        ::close(m_fd);
    }
    void Send(const CPNS::Osc::Datagram& d) { ::send(m_fd, d.data(), d.size(), 0); }
    // Takes what has arrived, waiting at most `wait` for the first datagram; counts refreshes of `number`.
    void Drain(std::chrono::milliseconds wait, bool untilSubscribed = false) {
        pollfd p{m_fd, POLLIN, 0};
        int timeout = static_cast<int>(wait.count());
        std::uint8_t buffer[2048];
        while (::poll(&p, 1, timeout) > 0) {
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            for (const qvctl::CReply& r : qvctl::DecodeDatagram({buffer, static_cast<std::size_t>(n)})) {
                if (r.address == "/chai/refresh" && r.Int(3) == number) {
                    ++refreshes;
                } else if (untilSubscribed && r.address == "/chai/subscribed") {
                    return;
                }
            }
            timeout = 0;
        }
    }

    std::int32_t number = 0xFFFD;
    long refreshes = 0;

  private:
    int m_fd;
};

// Turns (dev, in, number) to a new absolute value every `period` and reports the refreshes received.
void Turn(benchmark::State& state, const CPNS::Osc::CNetAddress& to, std::int32_t dev, std::int32_t in,
          std::int32_t number) {
    CSubscriber subscriber(to);
    subscriber.number = number;
    long sent = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        subscriber.Send(COscWriter("/chai/modifier")
                            .Int(dev)
                            .Int(in)
                            .Int(number)
                            .Int(0)
                            .Int((sent * 997) % 65536)
                            .Int(0)
                            .Finish());
        ++sent;
        // A thousand changes a second, as a knob turned fast, whatever comes back in between.
        const auto next = start + sent * 1ms;
        for (auto now = std::chrono::steady_clock::now(); now < next;
             now = std::chrono::steady_clock::now()) {
            subscriber.Drain(std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
        }
    }
    subscriber.Drain(50ms);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["changes_per_s"] = static_cast<double>(sent) / seconds;
    state.counters["pushes_per_s"] = static_cast<double>(subscriber.refreshes) / seconds;
}

// Baseline: the transport with a device that echoes every change at once.
void RawTransportEchoingEveryChange(benchmark::State& state) {
    ctltest::CMixer mixer;
    Turn(state, mixer.Address(), mixer.m_strip1->Dev(), mixer.m_strip1->m_input->GetInputNumber(), 0xFFFD);
}
BENCHMARK(RawTransportEchoingEveryChange)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The transport's own push capacity: refreshes made back to back, at most 256 ahead of the subscriber.
void RawTransportPushCapacity(benchmark::State& state) {
    ctltest::CMixer mixer;
    CSubscriber subscriber(mixer.Address());
    long made = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        mixer.m_strip1->m_input->RefreshModifierValue(
            0xFFFD, 0, CPNS::Value(static_cast<unsigned short>(made), 0), "x", "", 0);
        ++made;
        subscriber.Drain(made - subscriber.refreshes > 256 ? 5ms : 0ms);
    }
    subscriber.Drain(100ms);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["pushes_per_s"] = static_cast<double>(subscriber.refreshes) / seconds;
    state.counters["delivered"] = static_cast<double>(subscriber.refreshes) / static_cast<double>(made);
}
BENCHMARK(RawTransportPushCapacity)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Through the module: the host simulator loads it from its file with the demo model, the library opens the
// endpoint on a free port, and the controller finds the demo's Cutoff by its path.
void ModuleTurnedParameter(benchmark::State& state) {
    ::setenv("CHAI_OSC", "127.0.0.1:0", 1);
    const char* other = std::getenv("QV_BENCH_MODULE");
    CModuleFile module(other != nullptr && *other != '\0' ? other : QV_MODULE_PATH);
    if (!module.IsLoaded()) {
        state.SkipWithError(module.Error().c_str());
        return;
    }
    CSimModel model(DemoModel());
    auto host = std::make_unique<CSimHost>(model, CReportMode::Posted);
    host->Transcript().SetRecording(false);
    host->RunOnHostThread([&] {
        host->Start(module.Entry());
        host->Dispatch(OpInitUserExit);
    });
    CPT::UTF8String address, reason;
    if (CPNS::OscEndpoint::Query(address, reason) != CPNS::OscEndpoint::State::Open) {
        state.SkipWithError(("no endpoint: " + std::string(reason.c_str())).c_str());
        host->Unload();
        return;
    }
    std::string error;
    CPNS::Osc::CNetAddress to = *CPNS::Osc::ParseEndpoint(address.c_str(), error);
    std::int32_t dev = 0, in = 0, number = 0;
    try {
        qvctl::CLinkSettings settings;
        settings.host = to;
        qvctl::CLink link(settings);
        qvctl::CExplorer explorer(link);
        qvctl::CTree tree = explorer.Devices();
        for (qvctl::CDevice& d : tree.devices) {
            if (d.name == "PlugIn 0" && tree.Find(d.parent) != nullptr &&
                tree.Find(d.parent)->name == "Keys") {
                explorer.Inputs(d);
                for (qvctl::CInput& input : d.inputs) {
                    if (input.name == "Parameters") {
                        explorer.Controls(d.dev, input);
                        dev = d.dev;
                        in = input.number;
                        number = input.controls.at(0).number;  // Cutoff
                    }
                }
            }
        }
    } catch (const qvctl::CCtlError& e) {
        state.SkipWithError(e.text.c_str());
    }
    if (dev != 0) {
        Turn(state, to, dev, in, number);
    } else if (!state.error_occurred()) {
        state.SkipWithError("the module publishes no Keys/PlugIn 0/Parameters");
    }
    host->Unload();
    host.reset();
    ::unsetenv("CHAI_OSC");
}
BENCHMARK(ModuleTurnedParameter)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
