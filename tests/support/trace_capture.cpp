// Stands in for the trace channel until host/trace.h and its test host are in the tree.

#include "trace_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<CapturedLine> g_lines;

}  // namespace

void TraceMessage(uint32_t mask, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({mask, std::move(text)});
}

std::vector<CapturedLine> TakeTraceLines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<CapturedLine> lines;
    lines.swap(g_lines);
    return lines;
}
