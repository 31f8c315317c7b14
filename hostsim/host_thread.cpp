/*
 * Runs queued tasks one by one on a thread of its own. Post appends a task under the mutex and
 * wakes Loop, which takes it out and runs it with the mutex released. Run adds a promise to wait
 * for its task, and WaitIdle waits for Loop's signal that the queue is empty.
 */
#include "host_thread.h"

#include <future>

CHostThread::CHostThread() {
    std::promise<void> started;
    m_thread = std::thread([this, &started] {
        {
            std::lock_guard lock(m_mutex);
            m_id = std::this_thread::get_id();
        }
        started.set_value();
        Loop();
    });
    // m_id is set once this wait ends, so IsHostThread can read it later without the mutex.
    started.get_future().wait();
}

CHostThread::~CHostThread() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CHostThread::Post(Task task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void CHostThread::Run(const Task& task) {
    if (IsHostThread()) {
        task();
        return;
    }
    std::promise<void> done;
    Post([&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            // Carries the exception to the waiting caller, where get() rethrows it, instead of
            // letting it end the host thread.
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

void CHostThread::WaitIdle() {
    if (IsHostThread()) {
        return;
    }
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_tasks.empty() && !m_running; });
}

void CHostThread::Loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
        if (m_tasks.empty()) {
            return;  // stopping, nothing left
        }
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        lock.unlock();
        task();
        // Destroys the captures while the mutex is free and m_running is still true, so WaitIdle
        // covers their destructors too.
        task = nullptr;
        lock.lock();
        m_running = false;
        if (m_tasks.empty()) {
            m_idle.notify_all();
        }
    }
}
