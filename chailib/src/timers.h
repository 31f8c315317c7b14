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

class CTimerThread {
  public:
    using Clock = std::chrono::steady_clock;

    void Start();
    void Stop();  // as CWorkQueue::Stop
    bool Running() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_alive && !m_stopRequested;
    }
    bool IsTimerThread() const { return std::this_thread::get_id() == m_workerId.load(); }

  private:
    friend class CTimer;

    struct Entry {
        Clock::time_point deadline;
        std::uint64_t arming;
        std::shared_ptr<CTimer> timer;
        bool operator>(const Entry& other) const { return deadline > other.deadline; }
    };

    void Arm(CTimer& timer, Clock::time_point deadline);  // with m_mutex held
    void Run();
    void JoinEnded();
    void Deliver(const std::shared_ptr<CTimer>& timer, std::uint64_t arming);
    bool Stale(const Entry& entry) const;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_heap;
    std::size_t m_running = 0;  // running timers; the heap is swept when stale entries outnumber them
    bool m_alive = false;
    bool m_stopRequested = false;
    std::atomic<std::thread::id> m_workerId{};
    std::thread m_thread;  // joined once it has ended, so that no code of ours runs after Stop
};

}  // namespace chai
