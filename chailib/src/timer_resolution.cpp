/*
 * Asks Windows for the shortest timer period the device supports, at least 1 ms, and gives it back
 * on destruction.
 */
#include "timer_resolution.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <algorithm>
#endif

namespace chai {

#if defined(_WIN32)

CFineTimerResolution::CFineTimerResolution() {
    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof caps) != MMSYSERR_NOERROR) {
        return;
    }
    const unsigned period = std::max<unsigned>(caps.wPeriodMin, 1);
    if (timeBeginPeriod(period) == TIMERR_NOERROR) {
        m_period = period;
    }
}

CFineTimerResolution::~CFineTimerResolution() {
    // Zero means no request was granted; timeEndPeriod must match an earlier timeBeginPeriod with
    // the same value.
    if (m_period != 0) {
        timeEndPeriod(m_period);
    }
}

#else

CFineTimerResolution::CFineTimerResolution() = default;
CFineTimerResolution::~CFineTimerResolution() = default;

#endif

}  // namespace chai
