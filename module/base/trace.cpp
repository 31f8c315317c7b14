#include "base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/exchange.h"

namespace {

constexpr char kPrefix[] = "UE: ";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

}  // namespace

// Every operation traces its entry and exit, so this is hot: the line is formatted once, straight behind the
// prefix in a zero-filled record on the stack. vsnprintf cuts it where the field ends, which leaves exactly
// what the host would receive of the whole line: the prefix, at most 251 characters and a zero in byte 255.
void TraceMessage(uint32_t mask, const char* format, ...) {
    if (format == nullptr) {
        throw std::invalid_argument("TraceMessage: null format");
    }
    TraceRecord record{};
    record.mask = mask | kTraceDelivered;
    std::memcpy(record.text, kPrefix, kPrefixLength);

    va_list arguments;
    va_start(arguments, format);
    const int length =
        std::vsnprintf(record.text + kPrefixLength, sizeof record.text - kPrefixLength, format, arguments);
    va_end(arguments);
    if (length < 0) {
        throw std::invalid_argument("TraceMessage: format cannot be formatted");
    }

    CTraceSink* userExit = UserExitOf(CurrentBlock());
    if (userExit == nullptr) {
        return;
    }
    userExit->Trace(&record);
}
