// The network library's costs, each against a baseline measured in the same run:
// - a controller request to a device callback and its answer back, against an empty hand-off to the network
//   thread and back (median and p99, and their ratio);
// - modifier messages per second into an input that takes them, against messages to an input with no handler
//   (the same hand-off and checks, no callback);
// - lateness of 20 ms single-shot timers with 1,000 armed, against a plain condition-variable wait of 20 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "chai/chai.h"
#include "chai/controller.h"
#include "chai/testing.h"
#include "refusing_device.h"
#include "stats.h"
#include "timer_lateness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qvbench::CLateness;
using qvbench::Percentile;
using qvbench::PlainWaitLateness;

// One object serves as the device's handler and as the input's, so the fixture registers it twice.
// Its callbacks do as little as they can, which leaves the library's own cost as the thing
// measured.
class CDevice : public qvbench::CRefusingDevice, public CPNS::IInput_NotificationHandler {
  public:
    bool OnBaseLocalDevice_RequestProperty(CPNS::IBaseLocalDevice* source, unsigned short request,
                                           unsigned short) override {
        // Answers within the callback itself and with the same text for whichever property is
        // asked, so a round trip holds no work of the device's own.
        return source->AnswerProperty(request, "answer");
    }
    void OnInput_Message(CPNS::IInput*, const CPNS::IInput_Message& message) override {
        // Messages of another kind give a null pointer here and are not counted.
        if (const auto* modifier = message.AsModifierMessage()) {
            last = modifier->GetValue().GetRawValue();
            ++received;
        }
    }
    void OnInput_SourceChange(CPNS::IInput*, unsigned short, int) override {}
    void OnInput_QueryCurrentValues(CPNS::IInput*, const CPT::CEndPoint&) override {}

    // Atomic because the callback counts on the library's thread while the benchmark's thread
    // reads the total.
    std::atomic<long> received{0};
    unsigned short last = 0;
};

// The device and inputs are raw pointers obtained through chai, and the fixture deletes none of
// them itself: it only releases chai. That happens in the destructor's body, before the handler
// member is destroyed, so the handler outlives the library's use of it.
struct CNetworkFixture {
    CNetworkFixture() {
        chai = CPNS::Factory::CreateCHAI("bench");
        device = chai->CreateLocalDevice(1);
        device->RegisterExplorationHandler(&handler);
        listening = device->CreateInput(0x40004, "Listening");
        listening->RegisterNotificationHandler(&handler);
        // Created with the same arguments as the listening input apart from its name, but given no
        // handler, so the difference between the two is the callback.
        deaf = device->CreateInput(0x40004, "Deaf");
        chai->Start();
        dev = device->GetDeviceID().GetNetworkID();
    }
    ~CNetworkFixture() { chai->Release(); }

    CPNS::ICHAI* chai;
    CPNS::ILocalDevice* device;
    CPNS::IInput* listening;
    CPNS::IInput* deaf;
    CDevice handler;
    int dev;
};

// The framework runs the outer loop once, and the 2,000 rounds inside supply the samples for the
// percentiles.
void BM_RequestRoundTrip(benchmark::State& state) {
    CNetworkFixture network;
    CPNS::Remote::CController controller;
    std::vector<double> request, handOff;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            auto start = Clock::now();
            // A tag of its own for each request lets WaitTag pick out the reply to this one.
            const int tag = controller.NewTag();
            controller.RequestProperty(tag, network.dev, 256);
            auto reply = controller.WaitTag(tag, 2s);
            request.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            benchmark::DoNotOptimize(reply);

            // The baseline is taken right after each request, so a busy moment on the machine
            // weighs on both series alike.
            start = Clock::now();
            CPNS::Testing::WaitIdle(2s);  // an empty job through the same hand-off, waited for
            handOff.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    state.counters["request_median_us"] = Percentile(request, 0.5);
    state.counters["request_p99_us"] = Percentile(request, 0.99);
    state.counters["handoff_median_us"] = Percentile(handOff, 0.5);
    state.counters["handoff_p99_us"] = Percentile(handOff, 0.99);
    // A request of 30 us against a hand-off of 10 us gives 3: what lies above 1 is the cost of the
    // request, the callback and the answer.
    state.counters["median_ratio"] = Percentile(request, 0.5) / Percentile(handOff, 0.5);
    state.counters["p99_ratio"] = Percentile(request, 0.99) / Percentile(handOff, 0.99);
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends in batches below the controller's queue limit and waits until the network thread has delivered them.
double MessagesPerSecond(CNetworkFixture& network, CPNS::IInput* input, int total) {
    // The total must be a multiple of 10,000, because whole batches are sent while the rate is
    // worked out from the total: 200,000 makes 20 batches.
    CPNS::Remote::CController controller;
    const auto start = Clock::now();
    for (int sent = 0; sent < total; sent += 10000) {
        for (int i = 0; i < 10000; ++i) {
            controller.SendModifier(network.dev, input->GetInputNumber(), 0xFFFD, 0, i & 0xFFFF, false);
        }
        // Waiting inside the timed stretch makes the rate one of delivery and not merely of
        // queuing, and it empties the queue before the next batch.
        CPNS::Testing::WaitIdle(10s);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total / seconds;
}

void BM_ModifierMessages(benchmark::State& state) {
    CNetworkFixture network;
    const int total = 200000;
    double accepted = 0, dropped = 0;
    for (auto _ : state) {
        accepted = MessagesPerSecond(network, network.listening, total);
        dropped = MessagesPerSecond(network, network.deaf, total);
    }
    // The handler's count is never reset, so this equality relies on the benchmark's single
    // iteration. Messages to the input without a handler do not add to it.
    if (network.handler.received != total) {
        state.SkipWithError("messages were lost");
    }
    state.counters["delivered_per_s"] = accepted;
    state.counters["no_handler_per_s"] = dropped;
    // 400,000 delivered against 500,000 without a handler gives 0.8, so the lower the ratio, the
    // more the callback costs.
    state.counters["ratio"] = accepted / dropped;
}
BENCHMARK(BM_ModifierMessages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimerLateness(benchmark::State& state) {
    CPNS::ICHAI* chai = CPNS::Factory::CreateCHAI("timers");
    // The armed timers report to a handler of their own, so the samples hold nothing but the timer
    // under test. Both objects must outlive the timers, hence the Release before they go out of
    // scope.
    CLateness idle, measured;
    std::vector<CPNS::ICHAI_Timer*> armed;
    for (int i = 0; i < 1000; ++i) {
        armed.push_back(chai->CreateTimer(&idle));
        armed.back()->Start(600000, true);  // armed, due long after the run
    }
    CPNS::ICHAI_Timer* timer = chai->CreateTimer(&measured);
    const int rounds = 60;
    std::vector<double> baseline;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            // The mutex is held while the due time is set and the timer started, and wait_for
            // gives it up only while waiting. The due time is thus in place before this thread
            // lets go of the lock.
            std::unique_lock<std::mutex> guard(measured.mutex);
            measured.due = Clock::now() + 20ms;
            timer->Start(20, true);
            // Samples pile up over the rounds, so round i waits for i + 1 of them. Testing the
            // count also keeps a spurious wake-up from ending the round early.
            measured.done.wait_for(
                guard, 2s, [&] { return measured.samples.size() == static_cast<std::size_t>(i + 1); });
        }
        // Takes as many plain waits as there were timer rounds, so the percentiles rest on equal
        // numbers.
        baseline = PlainWaitLateness(rounds);
    }
    state.counters["timer_median_us"] = Percentile(measured.samples, 0.5);
    state.counters["timer_p99_us"] = Percentile(measured.samples, 0.99);
    state.counters["wait_median_us"] = Percentile(baseline, 0.5);
    state.counters["wait_p99_us"] = Percentile(baseline, 0.99);
    state.counters["median_ratio"] = Percentile(measured.samples, 0.5) / Percentile(baseline, 0.5);
    chai->Release();
}
BENCHMARK(BM_TimerLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 timers all due at once: how late the last ones come when the thread delivers them one by one.
void BM_TimerLatenessAllDue(benchmark::State& state) {
    CPNS::ICHAI* chai = CPNS::Factory::CreateCHAI("timers");
    CLateness lateness;
    std::vector<CPNS::ICHAI_Timer*> timers;
    for (int i = 0; i < 1000; ++i) {
        timers.push_back(chai->CreateTimer(&lateness));
    }
    std::vector<double> baseline;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            std::unique_lock<std::mutex> guard(lateness.mutex);
            // Earlier rounds leave their samples in place, so each round waits for 1,000 more than
            // it found: the third starts at 2,000 and ends at 3,000.
            const std::size_t before = lateness.samples.size();
            // One due time, taken before the loop, stands for all the timers. The time spent
            // starting 1,000 of them therefore counts towards the lateness of the later ones.
            lateness.due = Clock::now() + 20ms;
            for (auto* timer : timers) {
                timer->Start(20, true);
            }
            lateness.done.wait_for(guard, 5s,
                                   [&] { return lateness.samples.size() == before + timers.size(); });
        }
        baseline = PlainWaitLateness(60);
    }
    state.counters["timer_median_us"] = Percentile(lateness.samples, 0.5);
    state.counters["timer_p99_us"] = Percentile(lateness.samples, 0.99);
    state.counters["wait_median_us"] = Percentile(baseline, 0.5);
    state.counters["median_ratio"] = Percentile(lateness.samples, 0.5) / Percentile(baseline, 0.5);
    // Released while the handler and its mutex still exist, since both are locals of this
    // function.
    chai->Release();
}
BENCHMARK(BM_TimerLatenessAllDue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
