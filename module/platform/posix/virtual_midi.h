// Virtual MIDI drivers behind the POSIX MIDI services: tests and tools create named drivers, wire outputs to
// inputs, play the outside world into input drivers, read what output drivers received, inject faults and
// replace the clock. Driver names are unique across inputs and outputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/midi.h"

namespace platform::vmidi {

// The calls a fault can be injected into.
enum class Call {
    Open,
    Close,
    GetDevCaps,
    PrepareHeader,
    UnprepareHeader,
    AddBuffer,
    Start,
    Stop,
    Reset,
    Message,
    ShortMsg,
    LongMsg,
    CachePatches,
    CacheDrumPatches,
    StreamOut,
    StreamProperty,
    StreamPosition,
    StreamPause,
    StreamRestart,
    StreamStop,
};

// One message an output driver sent on: a short message or the bytes of a long one; for a stream, the
// stream position in ticks at which it played.
struct Received {
    bool isLong = false;
    uint32_t shortMsg = 0;
    std::vector<uint8_t> bytes;
    uint32_t ticks = 0;
};

struct DriverStats {
    int opens = 0;
    int closes = 0;
    int starts = 0;
    int stops = 0;
    int resets = 0;
    int cachePatches = 0;
    int cacheDrumPatches = 0;
    int droppedInput = 0;  // input that found the port stopped or no buffer queued
};

// Adds a driver and returns its device id, or -1 when the name is taken. Output drivers support streams.
int AddInputDriver(const std::string& name);
int AddOutputDriver(const std::string& name, uint32_t support = kMidiCapsStream);
// Removes every driver and fault; false (and nothing removed) while a port is open.
bool RemoveAllDrivers();
// Wires an output driver to an input driver: what the output sends, the input receives.
bool Connect(const std::string& output, const std::string& input);

// The outside world playing into an input driver; false when the driver is not open and started.
bool DeliverShort(const std::string& input, uint32_t message);
bool DeliverLong(const std::string& input, const std::vector<uint8_t>& bytes);
// Any driver message with a parameter, e.g. kMimError or kMimMoreData with a short message.
bool DeliverRaw(const std::string& input, uint32_t code, uintptr_t param1);
// Waits until every open port has made all the callbacks it owes.
void WaitAllIdle();

std::vector<Received> ReceivedBy(const std::string& output);
void ClearReceived(const std::string& output);
DriverStats StatsOf(const std::string& name);
// Buffers an input port holds, or long messages and stream buffers an output port holds.
size_t QueuedBuffers(const std::string& name);

// The call fails with the error, for the next count calls (-1: always).
void FailCall(const std::string& name, Call call, MmResult error, int count = -1);
// The open call raises a fault inside the driver instead of returning.
void ThrowInOpen(const std::string& name, bool enable);
// Long messages and stream buffers stay with the driver until a reset or stop.
void SetLongNeverDone(const std::string& output, bool enable);
void ClearFaults(const std::string& name);

// Replaces the clock of TimeGetTime; null restores the system clock.
using ClockFn = uint32_t (*)();
void SetClock(ClockFn clock);

}  // namespace platform::vmidi
