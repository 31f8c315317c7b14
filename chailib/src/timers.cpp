/*
 * Keeps timers in a heap ordered by deadline and calls their handlers from one thread. Start gives
 * the timer a new arming number and pushes an entry that carries it; Stop and Dispose leave the
 * old entry in the heap, to be recognised as stale and discarded by Run or Arm. Run pops each due
 * entry, and Deliver checks it once more before the call. Locks are taken in one order: the
 * instance's library lock, then m_mutex.
 */
#include "timers.h"

#include <algorithm>

#include "instance.h"
#include "timer_resolution.h"

namespace chai {

bool CTimer::Start(unsigned long milliseconds, bool singleShot) {
    std::lock_guard<std::mutex> guard(m_thread.m_mutex);
    if (m_disposed) {
        return false;
    }
    ++m_arming;
    if (!m_running) {
        ++m_thread.m_running;
    }
    m_running = true;
    m_singleShot = singleShot;
    // A repeating timer needs a period; zero would spin.
    m_period = std::chrono::milliseconds(std::max<unsigned long>(milliseconds, singleShot ? 0 : 1));
    m_thread.Arm(*this, CTimerThread::Clock::now() + m_period);
    return true;
}

bool CTimer::Stop() {
    std::lock_guard<std::mutex> guard(m_thread.m_mutex);
    if (m_disposed) {
        return false;
    }
    ++m_arming;
    if (m_running) {
        --m_thread.m_running;
    }
    m_running = false;
    return true;
}

bool CTimer::IsRunning() {
    std::lock_guard<std::mutex> guard(m_thread.m_mutex);
    return m_running;
}

void CTimer::Dispose() {
    std::lock_guard<std::mutex> guard(m_thread.m_mutex);
    ++m_arming;
    if (m_running) {
        --m_thread.m_running;
    }
    m_running = false;
    m_disposed = true;
    m_handler = nullptr;
}

void CTimerThread::Arm(CTimer& timer, Clock::time_point deadline) {
    // Read before the push, which may change the top. Only a new earliest deadline needs a
    // wake-up, as the thread already wakes in time for the others.
    const bool earliest = m_heap.empty() || deadline < m_heap.top().deadline;
    m_heap.push(Entry{deadline, timer.m_arming, timer.shared_from_this()});
    // With 10 running timers the sweep waits until the heap exceeds 1044 entries, so its cost is
    // spread over many restarts.
    if (m_heap.size() > 2 * m_running + 1024) {
        // Restarted timers leave stale entries behind; drop them before they pile up.
        std::vector<Entry> live;
        live.reserve(m_running + 1);
        while (!m_heap.empty()) {
            if (!Stale(m_heap.top())) {
                live.push_back(m_heap.top());
            }
            m_heap.pop();
        }
        m_heap = decltype(m_heap)(std::greater<Entry>(), std::move(live));
    }
    if (earliest) {
        m_wake.notify_one();
    }
}

bool CTimerThread::Stale(const Entry& entry) const {
    const CTimer& timer = *entry.timer;
    return timer.m_disposed || !timer.m_running || timer.m_arming != entry.arming;
}

void CTimerThread::Run() {
    const CFineTimerResolution fine;  // for as long as the thread serves timers
    std::unique_lock<std::mutex> guard(m_mutex);
    while (!m_stopRequested) {
        if (m_heap.empty()) {
            m_wake.wait(guard);
            continue;
        }
        if (Stale(m_heap.top())) {
            m_heap.pop();
            continue;
        }
        const Clock::time_point deadline = m_heap.top().deadline;
        if (Clock::now() < deadline) {
            m_wake.wait_until(guard, deadline);
            continue;
        }
        Entry entry = m_heap.top();
        m_heap.pop();
        // Deliver locks m_mutex itself, and after the library lock, so it must be free here.
        guard.unlock();
        Deliver(entry.timer, entry.arming);
        entry.timer.reset();
        guard.lock();
    }
    // Nothing runs without an instance; what is left belongs to released instances.
    m_heap = decltype(m_heap)();
    Ended();
}

void CTimerThread::Deliver(const std::shared_ptr<CTimer>& timer, std::uint64_t arming) {
    std::shared_ptr<CInstance> instance = timer->m_instance.lock();
    if (!instance) {
        return;
    }
    // Declared after instance, so the lock is released before the last reference to its owner can
    // go.
    CLockScope lock(instance->LibraryLock());
    CPNS::ICHAI_Timer_NotificationHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (timer->m_disposed || !timer->m_running || timer->m_arming != arming) {
            return;  // stopped, restarted or deleted since this entry was queued
        }
        handler = timer->m_handler;
        if (timer->m_singleShot) {
            timer->m_running = false;
            --m_running;
        } else {
            // Counts from now, not from the missed deadline: a 20 ms timer delivered 5 ms late is
            // next due 25 ms after its old deadline, without a burst to catch up.
            Arm(*timer, Clock::now() + timer->m_period);
        }
    }
    if (handler != nullptr) {
        instance->Invoke("OnCHAI_Timer", [&] { handler->OnCHAI_Timer(instance.get(), timer.get()); });
    }
}

}  // namespace chai
