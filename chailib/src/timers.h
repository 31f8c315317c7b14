// Timers: every timer of the process lives on one timer thread with a deadline heap. An expiry is delivered
// under its instance's lock, after checking that the timer is still armed with the same arming; Start, Stop
// and DeleteTimer change the arming, so a stale heap entry is simply skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "chai/objects.h"
#include "service_thread.h"

namespace chai {

class CInstance;
class CTimerThread;

class CTimer final : public CPNS::ICHAI_Timer, public std::enable_shared_from_this<CTimer> {
  public:
    CTimer(CTimerThread& thread, std::weak_ptr<CInstance> instance,
           CPNS::ICHAI_Timer_NotificationHandler* handler)
        : m_thread(thread), m_instance(std::move(instance)), m_handler(handler) {}

    bool Start(unsigned long milliseconds, bool singleShot) override;
    bool Stop() override;
    bool IsRunning() override;

    // Called under the instance's lock by DeleteTimer and Release: no expiry after this.
    void Dispose();

  private:
    friend class CTimerThread;

    CTimerThread& m_thread;
    const std::weak_ptr<CInstance> m_instance;
    // The fields below are guarded by the timer thread's mutex.
    CPNS::ICHAI_Timer_NotificationHandler* m_handler;
    std::uint64_t m_arming = 0;
    bool m_running = false;
    bool m_singleShot = true;
    bool m_disposed = false;
    std::chrono::milliseconds m_period{0};
};

class CTimerThread final : public CServiceThread {
  public:
    using Clock = std::chrono::steady_clock;

    ~CTimerThread() = default;

    // Start and Stop as CServiceThread's; Stop drops the timers left.
    bool IsTimerThread() const { return IsServiceThread(); }

  private:
    friend class CTimer;

    struct Entry {
        Clock::time_point deadline;
        std::uint64_t arming;
        std::shared_ptr<CTimer> timer;
        bool operator>(const Entry& other) const { return deadline > other.deadline; }
    };

    void Arm(CTimer& timer, Clock::time_point deadline);  // with m_mutex held
    void Run() override;
    void Deliver(const std::shared_ptr<CTimer>& timer, std::uint64_t arming);
    bool Stale(const Entry& entry) const;

    // Guarded by m_mutex, as are the timers' fields.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_heap;
    std::size_t m_running = 0;  // running timers; the heap is swept when stale entries outnumber them
};

}  // namespace chai
