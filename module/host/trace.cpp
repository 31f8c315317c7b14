/*
 * Formats a printf-style message and hands it as a trace record to the user exit of the current
 * block. Formatting comes first, so a bad format throws even when there is no user exit to receive
 * the line.
 */
#include "host/trace.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/exchange.h"
#include "host/records.h"
#include "host/user_exit.h"

namespace {

std::string FormatLine(const char* format, va_list arguments) {
    va_list measure;
    // The measuring pass uses up the list it reads, so it gets a copy and the writing pass gets
    // the original.
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        throw std::invalid_argument("TraceMessage: format cannot be formatted");
    }
    std::string line(static_cast<std::size_t>(length), '\0');
    // The extra byte is the string's own terminator: "ab" measures 2 and is written with a limit
    // of 3.
    std::vsnprintf(line.data(), line.size() + 1, format, arguments);
    return line;
}

}  // namespace

void TraceMessage(uint32_t mask, const char* format, ...) {
    if (format == nullptr) {
        throw std::invalid_argument("TraceMessage: null format");
    }
    va_list arguments;
    va_start(arguments, format);
    std::string line;
    // va_end must also run when formatting throws.
    try {
        line = FormatLine(format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);

    CUserExit* userExit = UserExitOf(CurrentBlock());
    if (userExit == nullptr) {
        return;
    }
    std::string text = "UE: " + line;
    CTraceRecord record(mask | kTraceDelivered, text.c_str());
    userExit->Trace(&record);
}
