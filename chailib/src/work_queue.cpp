/*
 * Post queues a job under m_mutex; Run executes jobs with the mutex free, so a job may itself
 * post.
 */
#include "work_queue.h"

#include <utility>

namespace chai {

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
        // Reached only on a stop with nothing queued: jobs accepted earlier still run.
        if (m_jobs.empty()) {
            Ended();
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        guard.unlock();
        job();  // jobs catch what their callbacks throw
        // Frees the job's captures before the mutex is retaken.
        job = nullptr;
        guard.lock();
    }
}

}  // namespace chai
