// Critical section and auto-reset event over the standard library.
#include "platform/sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

struct CriticalSection::Impl {
    std::recursive_mutex mutex;
    std::atomic<uint32_t> spinCount{0};
};

CriticalSection::CriticalSection() : m_impl(std::make_unique<Impl>()) {}
CriticalSection::~CriticalSection() = default;

bool CriticalSection::SetSpinCount(uint32_t count) {
    m_impl->spinCount.store(count, std::memory_order_relaxed);
    return true;
}

void CriticalSection::Enter() {
    for (uint32_t spin = m_impl->spinCount.load(std::memory_order_relaxed); spin > 0; --spin)
        if (m_impl->mutex.try_lock())
            return;
    m_impl->mutex.lock();
}

void CriticalSection::Leave() {
    m_impl->mutex.unlock();
}

struct Event::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
};

Event::Event() : m_impl(std::make_unique<Impl>()) {}
Event::~Event() = default;

void Event::Set() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->signalled = true;
    }
    m_impl->cv.notify_one();
}

bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock lock(m_impl->mutex);
    auto signalled = [this] { return m_impl->signalled; };
    if (timeoutMs == kInfinite)
        m_impl->cv.wait(lock, signalled);
    else if (!m_impl->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), signalled))
        return false;
    m_impl->signalled = false;
    return true;
}

}  // namespace platform
