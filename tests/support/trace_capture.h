#pragma once
// The trace lines that the code under test wrote, in order, with the mask each caller gave.

#include <cstdint>
#include <string>
#include <vector>

struct CapturedLine {
    uint32_t mask;
    std::string text;
};

// Answers the lines written since the last call, from every thread, and forgets them.
std::vector<CapturedLine> TakeTraceLines();
