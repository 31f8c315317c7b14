/*
 * Starts one simulated host per process on first use and drains its transcript, checking each
 * line's "UE: " prefix and cutting it off.
 */
#include "trace_capture.h"

#include <gtest/gtest.h>
#include <quorvantis/userexit.h>

#include "scripted_model.h"
#include "sim_host.h"

namespace {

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

std::vector<CapturedLine> TakeTraceLines() {
    CSimHost& host = TestHost();
    std::vector<CapturedLine> lines;
    const std::string prefix = "UE: ";
    for (const CTraceLine& line : host.Transcript().TraceLines()) {
        EXPECT_EQ(line.text.rfind(prefix, 0), 0u) << line.text;
        // A line without the prefix fails the test but is still returned whole, so the caller can
        // see it.
        lines.push_back({line.mask, line.text.substr(line.text.rfind(prefix, 0) == 0 ? prefix.size() : 0)});
    }
    host.Transcript().Clear();
    return lines;
}
