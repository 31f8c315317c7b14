#pragma once
// The trace lines that the test host received, in order, without their "UE: " prefix.

#include <cstdint>
#include <string>
#include <vector>

struct CapturedLine {
    uint32_t mask;  // as delivered: bit 31 always set
    std::string text;
};

// Answers the lines received since the last call, from every thread, and forgets them. The first call starts
// the test host with the module's entry, so that lines are delivered from then on.
std::vector<CapturedLine> TakeTraceLines();
