// How late the network library's 20 ms one-shot timer fires, beside how late a plain 20 ms wait of the
// same thread library wakes, in one run: the Windows counterpart of BM_TimerLateness in
// bench/chailib/chailib_bench.cpp.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "chai/chai.h"
#include "stats.h"
#include "timer_lateness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qvbench::CLateness;
using qvbench::Percentile;
using qvbench::PlainWaitLateness;

}  // namespace

int main() {
    constexpr int kRounds = 60;
    // Measured before any instance exists, so with the system's timer resolution as it was.
    const std::vector<double> baseline = PlainWaitLateness(kRounds);
    CPNS::ICHAI* chai = CPNS::Factory::CreateCHAI("timers");
    CLateness measured;
    CPNS::ICHAI_Timer* timer = chai->CreateTimer(&measured);
    for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<std::mutex> guard(measured.mutex);
        measured.due = Clock::now() + 20ms;
        timer->Start(20, true);
        measured.done.wait_for(guard, 2s,
                               [&] { return measured.samples.size() == static_cast<std::size_t>(i + 1); });
    }
    chai->Release();
    if (measured.samples.size() != static_cast<std::size_t>(kRounds)) {
        std::fprintf(stderr, "timer_lateness_bench: %zu of %d expiries arrived\n", measured.samples.size(),
                     kRounds);
        return 1;
    }
    std::printf(
        "20 ms one-shot, %d rounds: timer_median_us=%.0f timer_p99_us=%.0f wait_median_us=%.0f "
        "wait_p99_us=%.0f median_ratio=%.2f\n",
        kRounds, Percentile(measured.samples, 0.5), Percentile(measured.samples, 0.99),
        Percentile(baseline, 0.5), Percentile(baseline, 0.99),
        Percentile(measured.samples, 0.5) / Percentile(baseline, 0.5));
    return 0;
}
