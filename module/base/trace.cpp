#include "base/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/exchange.h"

namespace {

constexpr char kPrefix[] = "UE: ";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

// Lines between finding a user exit and its Trace returning, on every thread and on this one. Closing the
// channel waits until only its own thread's are left (a host may unload from inside a trace request).
std::atomic<int> g_linesInFlight{0};
thread_local int t_linesInFlight = 0;

class CLineInFlight {
  public:
    CLineInFlight() {
        g_linesInFlight.fetch_add(1);
        ++t_linesInFlight;
    }
    ~CLineInFlight() {
        --t_linesInFlight;
        g_linesInFlight.fetch_sub(1);
    }
    CLineInFlight(const CLineInFlight&) = delete;
    CLineInFlight& operator=(const CLineInFlight&) = delete;
};

TraceRecord EmptyLine(uint32_t mask) {
    TraceRecord record{};
    record.mask = mask | kTraceDelivered;
    std::memcpy(record.text, kPrefix, kPrefixLength);
    return record;
}

}  // namespace

// Every operation traces its entry and exit, so this is hot: the line is formatted once, straight behind the
// prefix in a zero-filled record on the stack. vsnprintf cuts it where the field ends, which leaves exactly
// what the host would receive of the whole line: the prefix, at most 251 characters and a zero in byte 255.
void TraceMessage(uint32_t mask, const char* format, ...) {
    if (format == nullptr) {
        throw std::invalid_argument("TraceMessage: null format");
    }
    TraceRecord record = EmptyLine(mask);
    va_list arguments;
    va_start(arguments, format);
    const int length =
        std::vsnprintf(record.text + kPrefixLength, sizeof record.text - kPrefixLength, format, arguments);
    va_end(arguments);
    if (length < 0) {
        throw std::invalid_argument("TraceMessage: format cannot be formatted");
    }

    // Counted before the user exit is looked up: either closing the channel sees this line in flight and
    // waits for it, or this line sees the channel closed (both sides are sequentially consistent).
    CLineInFlight inFlight;
    CTraceSink* userExit = UserExitOf(CurrentBlock());
    if (userExit == nullptr) {
        return;
    }
    userExit->Trace(&record);
}

void CloseTraceChannel(ExchangeBlock* block, uint32_t mask, const char* farewell) {
    if (block == nullptr) {
        return;
    }
    CTraceSink* userExit = UserExitOf(block);
    SetUserExit(block, nullptr);
    while (g_linesInFlight.load() > t_linesInFlight) {
        std::this_thread::yield();
    }
    if (userExit != nullptr && farewell != nullptr) {
        TraceRecord record = EmptyLine(mask);
        std::snprintf(record.text + kPrefixLength, sizeof record.text - kPrefixLength, "%s", farewell);
        userExit->Trace(&record);
    }
}
