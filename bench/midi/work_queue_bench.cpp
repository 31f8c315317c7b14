// The input work queue against a plain mutex and condition-variable queue: messages per second from the
// driver callback to the handler, and the latency of one message (median and 99th percentile). Both queues
// deliver to the same handler path (OnDriverMessage, dispatch, OnControlChange).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/midi_in_device.h"
#include "platform/midi.h"
#include "platform/midi_backend.h"
#include "platform/posix/virtual_midi.h"
#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

// Send time of the message in flight, in the nanoseconds of Now(). One slot is enough because
// RunLatency sends the next message only after the handler has counted the last.
std::atomic<int64_t> g_sentAt{0};

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class CountingIn : public CMidiInDevice {
  public:
    // The plain-queue benchmarks never open the device, so Close is called only when there is
    // something to close.
    ~CountingIn() override {
        if (IsOpen())
            Close();
    }
    std::atomic<uint64_t> handled{0};
    std::vector<int64_t> latencies;
    bool measure = false;

    void OnControlChange(int, int, int) override {
        if (measure)
            latencies.push_back(Now() - g_sentAt.load(std::memory_order_acquire));
        // Counted last, with release order: a thread that sees the new count through WaitFor's
        // acquire load also sees the sample pushed to latencies before it, so that vector needs no
        // lock.
        handled.fetch_add(1, std::memory_order_release);
    }
};

// The count is a running total since the device was made, not a number of further messages.
// Yielding instead of blocking keeps a second condition variable out of the measured time.
void WaitFor(const CountingIn& device, uint64_t count) {
    while (device.handled.load(std::memory_order_acquire) < count)
        std::this_thread::yield();
}

// The plain queue: std::mutex, std::condition_variable, std::deque, one consumer thread.
class PlainQueue {
  public:
    explicit PlainQueue(CountingIn& device) : m_device(device), m_thread([this] { Run(); }) {}
    // Stopping takes precedence over waiting entries: a consumer that wakes to find m_stop set
    // returns without delivering them. The benchmarks therefore wait for their last message before
    // the queue is destroyed.
    ~PlainQueue() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_ready.notify_one();
        m_thread.join();
    }
    void Push(uint32_t code, uintptr_t p1, uintptr_t p2) {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back({code, p1, p2});
        }
        // Notified after the lock is released, so the woken consumer does not at once block on a
        // mutex the producer still holds.
        m_ready.notify_one();
    }

  private:
    struct Entry {
        uint32_t code;
        uintptr_t p1, p2;
    };
    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // The predicate covers spurious wake-ups and entries pushed while the consumer was not
            // waiting, whose notification nobody received.
            m_ready.wait(lock, [this] { return m_stop || !m_entries.empty(); });
            if (m_stop)
                return;
            while (!m_entries.empty()) {
                Entry e = m_entries.front();
                m_entries.pop_front();
                // The handler runs without the lock, so the producer can go on pushing meanwhile;
                // the entry was copied out and popped first. The lock is taken again before the
                // deque is looked at.
                lock.unlock();
                m_device.OnDriverMessage(e.code, e.p1, e.p2);
                lock.lock();
            }
        }
    }
    CountingIn& m_device;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Entry> m_entries;
    bool m_stop = false;
    // Declared last so that the mutex, condition variable, deque and stop flag are initialised
    // before Run starts to use them.
    std::thread m_thread;
};

constexpr int kBatch = 1000;  // well below the ring's 4095, so nothing is dropped
constexpr uint32_t kControlChange = 0x4007B0;

struct WorkQueueSetup {
    WorkQueueSetup() {
        platform::UseMidiBackend(platform::MidiBackend::Virtual);
        // Each run builds a new setup, so drivers left registered are cleared first; the driver
        // must then exist before Open can find it by name.
        platform::vmidi::RemoveAllDrivers();
        platform::vmidi::AddInputDriver("Bench In");
        device.Open("Bench In");
    }
    ~WorkQueueSetup() {
        // Closed explicitly while its driver is still registered; the member's own destructor
        // would run only after this body.
        device.Close();
        platform::vmidi::RemoveAllDrivers();
    }
    CountingIn device;
};

void BM_WorkQueueThroughput(benchmark::State& state) {
    WorkQueueSetup setup;
    auto instance = reinterpret_cast<uintptr_t>(&setup.device);
    uint64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            MidiInDriverCallback(nullptr, platform::kMimData, instance, kControlChange, 0);
        // Handled messages are never reset, so the target accumulates: the third batch waits for
        // 3000. Waiting per batch also bounds the backlog to kBatch; a lost message would leave
        // WaitFor spinning.
        target += kBatch;
        WaitFor(setup.device, target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PlainQueueThroughput(benchmark::State& state) {
    CountingIn device;
    // Declared after the device, so it is destroyed first and its thread is joined while the
    // device still exists.
    PlainQueue queue(device);
    uint64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            queue.Push(platform::kMimData, kControlChange, 0);
        target += kBatch;
        WaitFor(device, target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void ReportLatency(benchmark::State& state, std::vector<int64_t>& samples) {
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    // Samples are nanoseconds, reported as microseconds. With 20000 of them the median is element
    // 10000 and the 99th percentile element 19800 of the sorted vector.
    state.counters["median_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
}

// One message at a time: the next is sent only when the handler has the last.
template <class SendFn>
void RunLatency(benchmark::State& state, CountingIn& device, SendFn send) {
    device.measure = true;
    uint64_t target = device.handled.load();
    for (auto _ : state) {
        // Stored before sending, so the handler subtracts this message's own time; the latency
        // runs from here to the start of OnControlChange.
        g_sentAt.store(Now(), std::memory_order_release);
        send();
        WaitFor(device, ++target);
    }
    device.measure = false;
    ReportLatency(state, device.latencies);
}

void BM_WorkQueueLatency(benchmark::State& state) {
    WorkQueueSetup setup;
    auto instance = reinterpret_cast<uintptr_t>(&setup.device);
    RunLatency(state, setup.device,
               [&] { MidiInDriverCallback(nullptr, platform::kMimData, instance, kControlChange, 0); });
}

void BM_PlainQueueLatency(benchmark::State& state) {
    CountingIn device;
    PlainQueue queue(device);
    RunLatency(state, device, [&] { queue.Push(platform::kMimData, kControlChange, 0); });
}

}  // namespace

// Real time, because the handling happens on another thread, whose work this thread's CPU time
// would leave out.
BENCHMARK(BM_PlainQueueThroughput)->UseRealTime();
BENCHMARK(BM_WorkQueueThroughput)->UseRealTime();
BENCHMARK(BM_PlainQueueLatency)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_WorkQueueLatency)->UseRealTime()->Iterations(20000);

BENCHMARK_MAIN();
