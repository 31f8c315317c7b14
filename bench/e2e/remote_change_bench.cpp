// A remote parameter change end to end, the module loaded from its file under the host simulator (notices
// posted to the host thread): from the controller's message to the SetParameter order at the host, and to
// the echo the controller receives (the 20 ms merge window included). Baseline in the same run, interleaved
// change by change: a bare device of the network library whose input takes the same message, notes it as the
// host would, and echoes it from a 20 ms timer, with no module in between. Then the same change sent as a
// /chai/modifier datagram to the module's OSC endpoint, timed to the SetParameter order, interleaved with the
// same datagram to the bare device through the same endpoint.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "big_model.h"
#include "chai/chai.h"
#include "chai/controller.h"
#include "chai/endpoint.h"
#include "chai/testing.h"
#include "module_endpoint.h"
#include "module_file.h"
#include "refusing_device.h"
#include "sim_host.h"
#include "sim_model.h"
#include "stats.h"
#include "timed_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using CPNS::Remote::CController;
using CPNS::Remote::CMessage;
using qvbench::CEndpointStart;
using qvbench::CTimedModel;
using qvbench::Micros;
using qvbench::Percentile;
using qvbench::StartWithLoopbackEndpoint;

// Waits until `count` changes have arrived; their last arrival, or nothing after a second.
std::optional<Clock::time_point> WaitArrival(const std::atomic<int>& counter, int count,
                                             const std::atomic<int64_t>& at) {
    const auto end = Clock::now() + 1s;
    // Passes as soon as the counter reaches count. The time returned is that of the latest change,
    // so it belongs to the awaited one only while a single change is under way.
    while (counter.load() < count) {
        if (Clock::now() > end) {
            return std::nullopt;
        }
        // Polling delay does not enter the result, because the time comes from the receiving side
        // through `at`.
        std::this_thread::yield();
    }
    // `at` holds raw Clock ticks since its epoch, so whoever stores it must use the same clock and
    // unit.
    return Clock::time_point(Clock::duration(at.load()));
}

// The baseline: one input that notes a modifier message and echoes its value 20 ms later.
class CBareDevice : public qvbench::CRefusingDevice,
                    public CPNS::IInput_NotificationHandler,
                    public CPNS::ICHAI_Timer_NotificationHandler {
  public:
    // Handlers, input and timer are in place before Start, since OnInput_Message uses m_timer from
    // the first message on. The network ID is read after Start.
    CBareDevice() {
        m_chai = CPNS::Factory::CreateCHAI("baseline");
        m_device = m_chai->CreateLocalDevice(1);
        m_device->RegisterExplorationHandler(this);
        m_input = m_device->CreateInput(0x40004, "Parameters");
        m_input->RegisterNotificationHandler(this);
        m_timer = m_chai->CreateTimer(this);
        m_chai->Start();
        m_dev = m_device->GetDeviceID().GetNetworkID();
    }
    ~CBareDevice() { m_chai->Release(); }

    void OnInput_Message(CPNS::IInput*, const CPNS::IInput_Message& message) override {
        if (const auto* modifier = message.AsModifierMessage()) {
            m_at.store(Clock::now().time_since_epoch().count());
            m_control = modifier->GetModifierNumber();
            m_value = modifier->GetValue().GetRawValue();
            m_changes.fetch_add(1);
            if (!m_timer->IsRunning()) {
                m_timer->Start(20, true);
            }
        }
    }
    void OnCHAI_Timer(CPNS::ICHAI*, CPNS::ICHAI_Timer*) override {
        CPNS::Value value;
        value.SetRawValue(m_value, 0);
        CPT::UTF8String text;
        text.SetFloat64(m_value / 65535.0, 3);
        m_input->RefreshModifierValue(m_control, 0, value, text, CPT::UTF8String(), 0);
    }
    void OnInput_SourceChange(CPNS::IInput*, unsigned short, int) override {}
    void OnInput_QueryCurrentValues(CPNS::IInput*, const CPT::CEndPoint&) override {}

    CPNS::ICHAI* m_chai = nullptr;
    CPNS::ILocalDevice* m_device = nullptr;
    CPNS::IInput* m_input = nullptr;
    CPNS::ICHAI_Timer* m_timer = nullptr;
    // Network ID of the device, used as the destination of the baseline's messages.
    int m_dev = 0;
    // Arrival time in Clock ticks; valid for a change once m_changes has counted it.
    std::atomic<int64_t> m_at{0};
    std::atomic<int> m_changes{0};
    // The last change noted, kept for the timer's echo.
    unsigned short m_control = 0;
    unsigned short m_value = 0;
};

// Gathers the answers to one tagged request, with a limit of 5 s. With no answers the vector is
// empty, which FindParameterInput turns into a zero.
std::vector<CMessage> Collect(CController& controller, int tag) {
    std::vector<CMessage> out;
    controller.Collect(tag, out, 5s);
    return out;
}

// Change adds to both vectors or to neither, so they stay equally long. An echo after 20,350 µs is
// kept as 350.
struct CPath {
    std::vector<double> order, echo;  // µs; the echo less the 20 ms window
};

// One change: the message, its arrival, and its echo with the value sent.
bool Change(CController& sender, CController& watcher, int dev, int input, int control, int raw,
            const std::atomic<int>& counter, const std::atomic<int64_t>& at, CPath& path) {
    // Read before sending, so that a quick arrival cannot be mistaken for the starting count: with
    // 7 changes counted, the wait is for the 8th.
    const int count = counter.load() + 1;
    const auto start = Clock::now();
    sender.SendModifier(dev, input, control, 0, raw, false);
    std::optional<Clock::time_point> arrived = WaitArrival(counter, count, at);
    // The value is compared too, so a late refresh left from an earlier change of the same control
    // is not taken for this echo.
    std::optional<CMessage> echo = watcher.WaitFor(
        [&](const CMessage& m) {
            return m.type == CMessage::Type::Refresh && m.dev == dev && m.input == input &&
                   m.control == control && m.value == raw;
        },
        1s);
    // Taken once WaitFor has returned, so the echo time includes waking this thread, while the
    // order time is stamped where the change arrives.
    const auto echoed = Clock::now();
    if (!arrived || !echo) {
        return false;
    }
    path.order.push_back(Micros(*arrived - start));
    path.echo.push_back(Micros(echoed - start) - 20000.0);
    return true;
}

// The device and the parameter input of the plug-in at track 0, position 0; zeros where either is missing.
std::pair<int, int> FindParameterInput(CController& controller) {
    int dev = 0, input = 0;
    int tag = controller.NewTag();
    controller.ListDevices(tag);
    for (const CMessage& m : Collect(controller, tag)) {
        // Should several devices carry this sub number, the last one listed wins.
        if (m.type == CMessage::Type::Device && m.sub == 0x0101) {
            dev = m.dev;
        }
    }
    // A fresh tag keeps the answers to this request apart from the device list.
    tag = controller.NewTag();
    controller.ListInputs(tag, dev);
    for (const CMessage& m : Collect(controller, tag)) {
        // CBareDevice names its input the same, so the name is enough only because the list is
        // asked for one device.
        if (m.type == CMessage::Type::Input && m.name == "Parameters") {
            input = m.input;
        }
    }
    return {dev, input};
}

// The built module and a large host whose orders are timed, the host's notices posted and nothing recorded.
struct CTimedHost {
    CTimedHost() { host.Transcript().SetRecording(false); }

    CModuleFile module{QV_MODULE_PATH};
    CSimModel inner{BigModel(2, 2, 64)};
    CTimedModel model{inner};
    CSimHost host{model, CReportMode::Posted};
};

void BM_RemoteParameterChange(benchmark::State& state) {
    CTimedHost timed;
    if (!timed.module.IsLoaded()) {
        state.SkipWithError(timed.module.Error().c_str());
        return;
    }
    CModuleFile& module = timed.module;
    CTimedModel& model = timed.model;
    CSimHost& host = timed.host;
    int64_t init = 0;
    host.RunOnHostThread([&] {
        host.Start(module.Entry());
        init = host.Dispatch(OpInitUserExit);
    });
    if (init != 1) {
        state.SkipWithError("InitUserExit did not answer 1");
        return;
    }
    CBareDevice bare;
    CController sender, watcher;
    watcher.Subscribe(watcher.NewTag());
    watcher.WaitType(CMessage::Type::Subscribed, 5s);

    const auto [dev, input] = FindParameterInput(sender);
    if (dev == 0 || input == 0) {
        state.SkipWithError("the plug-in's parameter input is not on the network");
        return;
    }

    CPath real, baseline;
    int i = 0;
    for (auto _ : state) {
        const int control = 0xFFFD - i % 64;
        const int raw = 1000 + (i * 797) % 60000;
        ++i;
        if (!Change(sender, watcher, dev, input, control, raw, model.m_orders, model.m_at, real) ||
            !Change(sender, watcher, bare.m_dev, bare.m_input->GetInputNumber(), control, raw, bare.m_changes,
                    bare.m_at, baseline)) {
            state.SkipWithError("a change or its echo did not arrive");
            return;
        }
    }
    state.counters["order_p50_us"] = Percentile(real.order, 0.5);
    state.counters["order_p99_us"] = Percentile(real.order, 0.99);
    state.counters["baseline_order_p50_us"] = Percentile(baseline.order, 0.5);
    state.counters["baseline_order_p99_us"] = Percentile(baseline.order, 0.99);
    state.counters["order_p99_ratio"] = Percentile(real.order, 0.99) / Percentile(baseline.order, 0.99);
    state.counters["echo_past_window_p50_us"] = Percentile(real.echo, 0.5);
    state.counters["echo_past_window_p99_us"] = Percentile(real.echo, 0.99);
    state.counters["baseline_echo_past_window_p50_us"] = Percentile(baseline.echo, 0.5);
    state.counters["baseline_echo_past_window_p99_us"] = Percentile(baseline.echo, 0.99);
    host.Unload();
}
BENCHMARK(BM_RemoteParameterChange)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// A /chai/modifier datagram to the endpoint; the time until the order (or the baseline's note) arrived.
std::optional<double> ChangeOverUdp(int fd, int dev, int input, int control, int raw,
                                    const std::atomic<int>& counter, const std::atomic<int64_t>& at) {
    // The same six values, in the same order, as SendModifier gets in Change.
    std::int32_t words[6] = {dev, input, control, 0, raw, 0};
    // An OSC string ends in a zero and is padded to a multiple of four: the address has 14
    // characters and fills 16 bytes, the type tags 7 and fill 8. The array's unnamed bytes are
    // zero, which supplies the padding.
    std::uint8_t datagram[16 + 8 + 24] = "/chai/modifier";
    std::memcpy(datagram + 16, ",iiiiii", 8);
    for (int k = 0; k < 6; ++k) {
        // OSC integers are big-endian. The six follow the 24 bytes of address and tags, the last
        // one at bytes 44 to 47.
        const std::uint32_t big = htonl(static_cast<std::uint32_t>(words[k]));
        std::memcpy(datagram + 24 + 4 * k, &big, 4);
    }
    // The datagram is complete before the clock starts, so packing it is not timed.
    const int count = counter.load() + 1;
    const auto start = Clock::now();
    if (::send(fd, datagram, sizeof datagram, 0) != static_cast<ssize_t>(sizeof datagram)) {
        return std::nullopt;
    }
    // UDP does not report a lost datagram; a loss shows up here as the one-second timeout.
    std::optional<Clock::time_point> arrived = WaitArrival(counter, count, at);
    if (!arrived) {
        return std::nullopt;
    }
    return Micros(*arrived - start);
}

void BM_RemoteParameterChangeOverUdp(benchmark::State& state) {
    CTimedHost timed;
    if (!timed.module.IsLoaded()) {
        state.SkipWithError(timed.module.Error().c_str());
        return;
    }
    CModuleFile& module = timed.module;
    CTimedModel& model = timed.model;
    CSimHost& host = timed.host;
    const CEndpointStart started = StartWithLoopbackEndpoint(host, module);
    if (started.init != 1 || !started.open) {
        state.SkipWithError(started.init != 1 ? "InitUserExit did not answer 1"
                                              : "the module's OSC endpoint is not open");
        host.Unload();
        return;
    }
    CBareDevice bare;
    CController finder;
    const auto [dev, input] = FindParameterInput(finder);
    if (dev == 0 || input == 0) {
        state.SkipWithError("the plug-in's parameter input is not on the network");
        host.Unload();
        return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(started.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);

    std::vector<double> real, baseline;
    int i = 0;
    for (auto _ : state) {
        const int control = 0xFFFD - i % 64;
        const int raw = 1000 + (i * 797) % 60000;
        ++i;
        std::optional<double> a = ChangeOverUdp(fd, dev, input, control, raw, model.m_orders, model.m_at);
        std::optional<double> b = ChangeOverUdp(fd, bare.m_dev, bare.m_input->GetInputNumber(), control, raw,
                                                bare.m_changes, bare.m_at);
        if (!a || !b) {
            state.SkipWithError("a change did not arrive");
            break;
        }
        real.push_back(*a);
        baseline.push_back(*b);
    }
    ::close(fd);
    if (!real.empty()) {
        state.counters["order_p50_us"] = Percentile(real, 0.5);
        state.counters["order_p99_us"] = Percentile(real, 0.99);
        state.counters["baseline_order_p50_us"] = Percentile(baseline, 0.5);
        state.counters["baseline_order_p99_us"] = Percentile(baseline, 0.99);
    }
    host.Unload();
}
BENCHMARK(BM_RemoteParameterChangeOverUdp)->Iterations(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
