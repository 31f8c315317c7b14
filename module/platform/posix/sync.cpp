// Critical section and auto-reset event over the standard library.
#include "platform/sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

// Tells the processor it is in a spin loop: less power, and the lock's owner gets the core's resources.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Identifies the calling thread without a system call.
const void* ThisThreadTag() {
    static thread_local const char tag = 0;
    return &tag;
}

}  // namespace

// Re-entrant like a Windows critical section. A waiter spins by reading the owner and only tries the lock
// once it looks free: trying it on every turn would take the lock's cache line from its owner again and
// again and make the owner's own leave slow.
struct CriticalSection::Impl {
    std::mutex mutex;
    std::atomic<const void*> owner{nullptr};
    uint32_t depth = 0;  // only the owner touches it
    std::atomic<uint32_t> spinCount{0};
};

CriticalSection::CriticalSection() : m_impl(std::make_unique<Impl>()) {}
CriticalSection::~CriticalSection() = default;

bool CriticalSection::SetSpinCount(uint32_t count) {
    m_impl->spinCount.store(count, std::memory_order_relaxed);
    return true;
}

void CriticalSection::Enter() {
    Impl& impl = *m_impl;
    const void* self = ThisThreadTag();
    // Only this thread ever stores its own tag, so seeing it means this thread holds the section.
    if (impl.owner.load(std::memory_order_relaxed) == self) {
        ++impl.depth;
        return;
    }
    bool locked = false;
    for (uint32_t spin = impl.spinCount.load(std::memory_order_relaxed); spin > 0 && !locked; --spin) {
        if (impl.owner.load(std::memory_order_relaxed) == nullptr)
            locked = impl.mutex.try_lock();
        if (!locked)
            SpinPause();
    }
    if (!locked)
        impl.mutex.lock();
    impl.owner.store(self, std::memory_order_relaxed);
    impl.depth = 1;
}

void CriticalSection::Leave() {
    Impl& impl = *m_impl;
    if (--impl.depth > 0)
        return;
    impl.owner.store(nullptr, std::memory_order_relaxed);
    impl.mutex.unlock();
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
