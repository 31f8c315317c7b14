/*
 * Gives tests the host's trace transcript for reading, searching and clearing. TestHost starts a
 * single host on first use, and the other functions reach the transcript through it. CapturedTrace
 * makes stripped copies, which the searches walk without clearing anything, while TakeTraceLines
 * adds a prefix check and a clear.
 */
#include "trace_capture.h"

#include <gtest/gtest.h>
#include <quorvantis/userexit.h>

#include "scripted_model.h"
#include "sim_host.h"

namespace {

// Lines reach a host only while the module is attached to one, so the first use starts it.
CSimHost& TestHost() {
    static CScriptedModel model;
    static CSimHost host(model);
    static const bool started = [] {
        const bool ok = host.Start(&UserExitInit) == 1;
        host.Transcript().Clear();
        return ok;
    }();
    EXPECT_TRUE(started) << "the test host could not start the module";
    return host;
}

}  // namespace

std::vector<TraceLine> CapturedTrace() {
    const std::string prefix = "UE: ";
    std::vector<TraceLine> lines;
    for (const CTraceLine& line : TestHost().Transcript().TraceLines()) {
        bool prefixed = line.text.rfind(prefix, 0) == 0;
        lines.push_back({line.mask, line.text.substr(prefixed ? prefix.size() : 0)});
    }
    return lines;
}

void ClearTrace() {
    TestHost().Transcript().Clear();
}

std::vector<TraceLine> TakeTraceLines() {
    const std::string prefix = "UE: ";
    // The check has to read the transcript itself, because CapturedTrace cuts the prefix off and
    // passes a line without one through unchanged.
    for (const CTraceLine& line : TestHost().Transcript().TraceLines()) {
        EXPECT_EQ(line.text.rfind(prefix, 0), 0u) << line.text;
    }
    std::vector<TraceLine> lines = CapturedTrace();
    ClearTrace();
    return lines;
}

bool TraceContains(const std::string& text, uint32_t mask) {
    // A mask of 1 matches a delivered 0x80000001; 0 accepts whatever mask arrived.
    for (const TraceLine& line : CapturedTrace())
        if (line.text == text && (mask == 0 || line.mask == (mask | 0x80000000u)))
            return true;
    return false;
}

int TraceCount(const std::string& text) {
    int count = 0;
    for (const TraceLine& line : CapturedTrace())
        count += line.text == text;
    return count;
}
