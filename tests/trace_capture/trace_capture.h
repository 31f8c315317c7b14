// The trace lines the code under test wrote, as the test host received them, without their "UE: " prefix.
// The first use starts the test host with the module's entry, so that lines are delivered from then on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TraceLine {
    uint32_t mask;  // as delivered: bit 31 always set
    std::string text;
};

// Every line since the last ClearTrace, from every thread, in order.
std::vector<TraceLine> CapturedTrace();
void ClearTrace();
// The lines since the last call (or ClearTrace), then forgets them; each must carry the prefix.
std::vector<TraceLine> TakeTraceLines();
// Whether a line with exactly this text arrived, with this mask when one is given (bit 31 is ignored: the
// channel always sets it).
bool TraceContains(const std::string& text, uint32_t mask = 0);
int TraceCount(const std::string& text);
