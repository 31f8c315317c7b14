// The host's own main thread, as a GUI host has one: a queue of tasks run one at a time in order. Notices
// posted by the host, and the changes its user makes, run here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CHostThread {
  public:
    using Task = std::function<void()>;

    CHostThread();
    // Runs what is still queued, then ends the thread.
    ~CHostThread();
    CHostThread(const CHostThread&) = delete;
    CHostThread& operator=(const CHostThread&) = delete;

    // Queues `task`; it runs after everything queued before it.
    void Post(Task task);
    // Runs `task` on the host thread and waits for it; runs it at once when called on the host thread.
    void Run(const Task& task);
    // Waits until the queue is empty and no task runs, including tasks that tasks posted; returns at once
    // on the host thread itself.
    void WaitIdle();

    bool IsHostThread() const { return std::this_thread::get_id() == m_id; }
    std::thread::id Id() const { return m_id; }

  private:
    void Loop();

    std::mutex m_mutex;  // guards the queue and the flags, never held while a task runs
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Task> m_tasks;
    bool m_running = false;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_id;
};
