// The critical section of the MIDI work queue: spins a while before it blocks where the system can.
#pragma once

#include "platform/sync.h"

class CCritSec {
  public:
    static constexpr uint32_t kSpinCount = 5000;

    CCritSec() { m_section.SetSpinCount(kSpinCount); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() { m_section.Enter(); }
    void Unlock() { m_section.Leave(); }

  private:
    platform::CriticalSection m_section;
};
