// Synchronisation: a critical section that may spin before it blocks, and an auto-reset event.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

class CriticalSection {
  public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // Spins up to the given count on a held section before blocking; false when the system has no spinning.
    bool SetSpinCount(uint32_t count);
    void Enter();
    void Leave();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Auto-reset: one waiter passes per Set, and a Set without a waiter is kept until the next Wait.
class Event {
  public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    // True when signalled, false on timeout.
    bool Wait(uint32_t timeoutMs = kInfinite);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
