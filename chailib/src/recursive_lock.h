// The library lock of an instance: recursive per thread, with an owner that can be asked and a release that
// drops every level at once (an instance released while its lock is held must not stay locked forever).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace chai {

class CRecursiveLock {
  public:
    void Lock() {
        const auto me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(m_mutex);
        if (m_depth > 0 && m_owner == me) {
            ++m_depth;
            return;
        }
        m_free.wait(guard, [this] { return m_depth == 0; });
        m_owner = me;
        m_depth = 1;
    }

    // Takes the lock only when that needs no waiting (free, or held by the calling thread already).
    bool TryLock() {
        const auto me = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_depth > 0 && m_owner != me) {
            return false;
        }
        m_owner = me;
        ++m_depth;
        return true;
    }

    // False (and nothing changes) when the calling thread does not hold the lock.
    bool Unlock() {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (m_depth == 0 || m_owner != std::this_thread::get_id()) {
            return false;
        }
        if (--m_depth == 0) {
            m_owner = std::thread::id();
            guard.unlock();
            m_free.notify_one();
        }
        return true;
    }

    // Drops every level the calling thread holds; the number of levels dropped.
    int UnlockAll() {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (m_depth == 0 || m_owner != std::this_thread::get_id()) {
            return 0;
        }
        const int depth = m_depth;
        m_depth = 0;
        m_owner = std::thread::id();
        guard.unlock();
        m_free.notify_one();
        return depth;
    }

    bool HeldByMe() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_depth > 0 && m_owner == std::this_thread::get_id();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::thread::id m_owner;
    int m_depth = 0;
};

// Holds an instance lock for a scope.
class CLockScope {
  public:
    explicit CLockScope(CRecursiveLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CLockScope() { m_lock.Unlock(); }
    CLockScope(const CLockScope&) = delete;
    CLockScope& operator=(const CLockScope&) = delete;

  private:
    CRecursiveLock& m_lock;
};

}  // namespace chai
