#include "service_thread.h"

namespace chai {

void CServiceThread::Start() {
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_alive) {
        if (!m_stopRequested) {
            return;
        }
        if (IsServiceThread()) {  // restarted from its own last piece of work: it simply goes on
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

void CServiceThread::Stop() {
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_alive) {
        m_stopRequested = true;
        m_wake.notify_all();
        if (IsServiceThread()) {
            return;  // it ends after the current job; the next Start or Stop waits for that
        }
        m_ended.wait(guard, [this] { return !m_alive; });
    }
    JoinEnded();
}

void CServiceThread::Ended() {
    m_alive = false;
    m_workerId = std::thread::id();
    m_ended.notify_all();
}

// The thread has left its loop (with m_mutex held, so it no longer needs the mutex): waits until it has
// really ended. A thread that has only said so may still be running the code that returns from it.
void CServiceThread::JoinEnded() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

}  // namespace chai
