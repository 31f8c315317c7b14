// How late timers fire: a handler that notes each firing against its due time, and the baseline of a plain
// 20 ms wait of the same thread library. Shared by the Linux benchmark and the Windows timing program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "chai/chai.h"

namespace qvbench {

class CLateness : public CPNS::ICHAI_Timer_NotificationHandler {
  public:
    // Notes how late (in microseconds) the firing is against `due`, and wakes whoever waits on `done`.
    void OnCHAI_Timer(CPNS::ICHAI*, CPNS::ICHAI_Timer*) override;

    std::mutex mutex;
    std::condition_variable done;
    std::vector<double> samples;
    std::chrono::steady_clock::time_point due;
};

// How late a thread wakes from each of `rounds` 20 ms waits, in microseconds, with nothing of the library
// involved.
std::vector<double> PlainWaitLateness(int rounds);

}  // namespace qvbench
