// The network thread: runs posted jobs one at a time, in the order they were posted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace chai {

class CWorkQueue {
  public:
    using Job = std::function<void()>;

    // Jobs posted with a limit are refused once that many are waiting (controller traffic); others always go
    // in.
    static constexpr std::size_t kControllerLimit = 1u << 16;

    void Start();
    // Runs what is queued, then ends the thread and waits for it to end. Called on the thread itself (from a
    // job) it only asks it to end after that job.
    void Stop();
    bool Post(Job job, bool limited = false);
    bool Running() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_alive && !m_stopRequested;
    }
    bool IsWorkerThread() const { return std::this_thread::get_id() == m_workerId.load(); }

  private:
    void Run();
    void JoinEnded();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::deque<Job> m_jobs;
    bool m_alive = false;
    bool m_stopRequested = false;
    std::atomic<std::thread::id> m_workerId{};
    std::thread m_thread;  // joined once it has ended, so that no code of ours runs after Stop
};

}  // namespace chai
