#include "work_queue.h"

#include <utility>

namespace chai {

void CWorkQueue::Start() {
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_alive) {
        if (!m_stopRequested) {
            return;
        }
        if (IsWorkerThread()) {  // restarted from its own last job: it simply goes on
            m_stopRequested = false;
            return;
        }
        m_ended.wait(guard, [this] { return !m_alive; });
    }
    JoinEnded();
    m_alive = true;
    m_stopRequested = false;
    m_thread = std::thread([this] { Run(); });
    m_workerId = m_thread.get_id();
}

void CWorkQueue::Stop() {
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_alive) {
        m_stopRequested = true;
        m_wake.notify_all();
        if (IsWorkerThread()) {
            return;  // it ends after the current job; the next Start or Stop waits for that
        }
        m_ended.wait(guard, [this] { return !m_alive; });
    }
    JoinEnded();
}

// The thread has left its loop (with m_mutex held, so it no longer needs the mutex): waits until it has
// really ended. A thread that has only said so may still be running the code that returns from it, and
// the host may unload the library as soon as Stop returns.
void CWorkQueue::JoinEnded() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

bool CWorkQueue::Post(Job job, bool limited) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_alive || m_stopRequested || (limited && m_jobs.size() >= kControllerLimit)) {
            return false;
        }
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void CWorkQueue::Run() {
    std::unique_lock<std::mutex> guard(m_mutex);
    for (;;) {
        m_wake.wait(guard, [this] { return !m_jobs.empty() || m_stopRequested; });
        if (m_jobs.empty()) {
            m_alive = false;
            m_workerId = std::thread::id();
            m_ended.notify_all();
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        guard.unlock();
        job();  // jobs catch what their callbacks throw
        job = nullptr;
        guard.lock();
    }
}

}  // namespace chai
