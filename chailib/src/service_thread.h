// CServiceThread: the life of one of the library's own threads (the network thread, the timer thread). Start
// and Stop may be called from any thread, the service thread itself included; Stop returns only once the
// thread has ended and been joined, so that no code of ours runs after it (the host may unload the library
// as soon as it returns).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace chai {

class CServiceThread {
  public:
    CServiceThread() = default;
    CServiceThread(const CServiceThread&) = delete;
    CServiceThread& operator=(const CServiceThread&) = delete;

    // Starts the thread unless it runs; waits first for a thread that is still ending. Called on the thread
    // itself after it was asked to end, it simply goes on.
    void Start();
    // Asks the thread to end, wakes it and waits until it has ended. Called on the thread itself it only
    // asks it to end after its current work; the next Start or Stop waits for that.
    void Stop();
    bool Running() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_alive && !m_stopRequested;
    }
    bool IsServiceThread() const { return std::this_thread::get_id() == m_workerId.load(); }

  protected:
    ~CServiceThread() = default;

    // The thread's body. It takes m_mutex, serves until m_stopRequested (or its own end condition), and
    // calls Ended with m_mutex still held as it leaves.
    virtual void Run() = 0;
    void Ended();

    // Guards the derived class's state together with the fields below; m_wake wakes the thread.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_alive = false;
    bool m_stopRequested = false;

  private:
    void JoinEnded();

    std::condition_variable m_ended;
    std::atomic<std::thread::id> m_workerId{};
    std::thread m_thread;  // joined once it has ended, so that no code of ours runs after Stop
};

}  // namespace chai
