// While one lives, the system's timer runs at its finest resolution, so that a timed wait ends when it is
// due and not at the system's next tick: on Windows the tick is about 15.6 ms unless some program raises it,
// which would make a 20 ms timer fire at about 31 ms. Elsewhere waits are not rounded to a tick and this
// does nothing.
#pragma once

namespace chai {

class CFineTimerResolution {
  public:
    CFineTimerResolution();
    ~CFineTimerResolution();
    CFineTimerResolution(const CFineTimerResolution&) = delete;
    CFineTimerResolution& operator=(const CFineTimerResolution&) = delete;

    // The period asked for in milliseconds, or 0 when nothing was changed.
    unsigned Period() const { return m_period; }

  private:
    unsigned m_period = 0;
};

}  // namespace chai
