// The trace channel: the module's only diagnostic output, sent to the host as Trace requests.
#pragma once

#include <cstdint>

#include <quorvantis/userexit.h>

// Lets the compiler check every format string against its arguments. GCC's gnu_printf is the C99 form on
// every target; its plain printf means Microsoft's on MinGW, which knows no %zu.
#if defined(__clang__)
#define QV_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#elif defined(__GNUC__)
#define QV_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define QV_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

// Level masks; the host filters lines on them. Every line reaches the host with kTraceDelivered set.
inline constexpr uint32_t kTraceUserExit = 0x00002000;    // user exit, engine, devices, inputs
inline constexpr uint32_t kTraceEngineLock = 0x00000002;  // the engine's library lock and unlock
inline constexpr uint32_t kTraceFault = 0x00000001;       // processor fault reports
inline constexpr uint32_t kTraceEndpoint = 0x00000004;    // the OSC endpoint: where, or why none
inline constexpr uint32_t kTraceFaultNoRecord =
    0x80000001;                                           // fault reports without exception or context record
inline constexpr uint32_t kTraceMidiThread = 0x00000001;  // the MIDI input work thread
inline constexpr uint32_t kTraceMidi = 0x00000020;        // MIDI device classes
inline constexpr uint32_t kTraceMidiDriver = 0x80000020;  // MIDI driver lists
inline constexpr uint32_t kTraceDelivered = 0x80000000;

// Formats one line (printf conventions; the caller ends it with "\n") and sends "UE: " + the line, cut to the
// 255 characters of the record, to the host. Lines are dropped while no user exit object is in the block.
// Any thread, no lock. A null format raises std::invalid_argument.
void TraceMessage(uint32_t mask, const char* format, ...) QV_PRINTF_FORMAT(2, 3);

// Ends the trace channel of the block's user exit as the module unloads: the block's user exit field is
// cleared, so lines begun from then on are dropped; lines other threads were already sending still reach the
// host, and `farewell` (when not null, with `mask`) follows them as the last line. When it returns no line is
// on its way to the user exit, which may then be destroyed. Host thread, no lock; it waits for the lines of
// the other threads.
void CloseTraceChannel(ExchangeBlock* block, uint32_t mask, const char* farewell);
