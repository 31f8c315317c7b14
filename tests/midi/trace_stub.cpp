// Temporary: the trace channel until it lands on main, keeping every line for the tests.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "host/trace.h"
#include "trace_capture.h"

namespace {
// Guards g_lines, since lines may be traced on one thread while a test reads them on another.
std::mutex g_mutex;
std::vector<TraceLine> g_lines;
}  // namespace

void TraceMessage(uint32_t mask, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf only measures and uses up its argument list, so it gets a copy and the
    // second pass reads the original.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    // Taken after formatting, so only the append is serialised.
    std::lock_guard lock(g_mutex);
    g_lines.push_back({mask | 0x80000000u, std::move(text)});
}

std::vector<TraceLine> CapturedTrace() {
    // Returns a copy made under the lock, so callers can loop over it while new lines arrive.
    std::lock_guard lock(g_mutex);
    return g_lines;
}

void ClearTrace() {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}

bool TraceContains(const std::string& text, uint32_t mask) {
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
