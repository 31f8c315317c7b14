// The trace lines the code under test wrote, as the host would receive them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TraceLine {
    uint32_t mask;
    std::string text;
};

std::vector<TraceLine> CapturedTrace();
void ClearTrace();
// Whether a line with exactly this text arrived, with this mask when one is given (bit 31 is ignored: the
// channel always sets it).
bool TraceContains(const std::string& text, uint32_t mask = 0);
int TraceCount(const std::string& text);
