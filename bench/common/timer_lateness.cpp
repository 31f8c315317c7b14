/*
 * Measures lateness in the same way for library timers and for bare waits, so the two can be
 * compared.
 */
#include "timer_lateness.h"

namespace qvbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void CLateness::OnCHAI_Timer(CPNS::ICHAI*, CPNS::ICHAI_Timer*) {
    // Read before locking, so waiting for the mutex is not counted.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(mutex);
    samples.push_back(std::chrono::duration<double, std::micro>(now - due).count());
    done.notify_all();
}

std::vector<double> PlainWaitLateness(int rounds) {
    std::vector<double> samples;
    std::mutex mutex;
    std::condition_variable never;
    for (int i = 0; i < rounds; ++i) {
        std::unique_lock<std::mutex> guard(mutex);
        const auto due = Clock::now() + 20ms;
        // The condition never holds, so a spurious wakeup waits on until the deadline.
        never.wait_until(guard, due, [] { return false; });
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
    }
    return samples;
}

}  // namespace qvbench
