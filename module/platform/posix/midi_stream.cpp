// MIDI streams on the virtual output drivers: queued buffers played by the port's thread.
#include "platform/posix/midi_ports.h"

namespace platform {

// Runs MIDI output streams: the calls here find the port under g_mutex and change its stream
// state, while opening and closing go through OpenOutput and ClosePort. Buffers pass from
// MidiStreamOut into streamQueue, and PlayStream runs as a task on the port's worker. The paused
// flag decides whether a new buffer schedules that task at once or waits for MidiStreamRestart.
MmResult MidiStreamOpen(MidiOutHandle* handle, uint32_t* deviceIds, uint32_t count, uintptr_t callback,
                        uintptr_t instance, uint32_t flags) {
    // A stream takes exactly one device; a refused request also clears the handle, so the caller
    // is not left with a stale one.
    if (!deviceIds || count != 1) {
        if (handle)
            *handle = nullptr;
        return kMmInvalidParam;
    }
    return OpenOutput(handle, deviceIds[0], callback, instance, flags, true);
}

MmResult MidiStreamClose(MidiOutHandle handle) {
    return ClosePort(handle, true);
}

namespace {

// Runs a stream call with the port found and g_mutex held.
template <class Fn>
MmResult WithStream(MidiOutHandle handle, Call call, Fn fn) {
    // Declared outside the locked block, so if this becomes the last reference, the port is
    // destroyed after g_mutex is released.
    std::shared_ptr<MidiOutPort> port;
    MmResult result;
    {
        std::lock_guard lock(g_mutex);
        port = FindPort<MidiOutPort>(handle);
        if (!port || !port->stream)
            return kMmInvalidHandle;
        // An injected error returns before fn runs, so the port's state and the caller's arguments
        // stay untouched.
        if (MmResult error = Injected(port->driver, call))
            return error;
        result = fn(port);
    }
    return result;
}

void SchedulePlay(const std::shared_ptr<MidiOutPort>& port) {
    // The task holds its own shared_ptr, which keeps the port alive until the task has run.
    port->worker.Post([port] { PlayStream(port); });
}

}  // namespace

MmResult MidiStreamOut(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiOutPort>(handle);
    if (!port || !port->stream)
        return kMmInvalidHandle;
    if (!ValidHeader(header, size) || header->bytesRecorded > header->bufferLength)
        return kMmInvalidParam;
    if (MmResult error = QueueLocked(port->driver, header, Call::StreamOut))
        return error;
    // A kept header still counts as success, but never enters streamQueue and schedules nothing.
    if (KeptByDriverLocked(*port, header))
        return kMmNoError;
    port->streamQueue.push_back(header);
    if (!port->paused)
        SchedulePlay(port);
    return kMmNoError;
}

MmResult MidiStreamProperty(MidiOutHandle handle, uint8_t* data, uint32_t flags) {
    auto* prop = reinterpret_cast<MidiPropValue*>(data);
    bool get = flags & kMidiPropGet, set = flags & kMidiPropSet;
    bool tempo = flags & kMidiPropTempo, timeDiv = flags & kMidiPropTimeDiv;
    return WithStream(handle, Call::StreamProperty,
                      [&](const std::shared_ptr<MidiOutPort>& port) -> MmResult {
                          // Equal flags mean both or neither were given: get with set, or tempo
                          // with timeDiv, is as invalid as naming none.
                          if (get == set || tempo == timeDiv)
                              return kMmInvalidFlag;
                          if (!prop || prop->size != sizeof(MidiPropValue))
                              return kMmInvalidParam;
                          // A reference into the port, so the assignment below changes the stream
                          // itself; zero is refused before it gets there.
                          uint32_t& value = tempo ? port->tempo : port->timeDiv;
                          if (get)
                              prop->value = value;
                          else if (prop->value == 0)
                              return kMmInvalidParam;
                          else
                              value = prop->value;
                          return kMmNoError;
                      });
}

MmResult MidiStreamPosition(MidiOutHandle handle, MmTime* time, uint32_t size) {
    return WithStream(handle, Call::StreamPosition,
                      [&](const std::shared_ptr<MidiOutPort>& port) -> MmResult {
                          if (!time || size != sizeof(MmTime))
                              return kMmInvalidParam;
                          // Any type other than milliseconds is answered in ticks and rewritten to
                          // say so; callers must read the type back.
                          if (time->type == kTimeMs) {
                              time->u.ms = static_cast<uint32_t>(port->ms);
                          } else {
                              time->type = kTimeTicks;
                              time->u.ticks = port->ticks;
                          }
                          return kMmNoError;
                      });
}

MmResult MidiStreamPause(MidiOutHandle handle) {
    return WithStream(handle, Call::StreamPause, [](const std::shared_ptr<MidiOutPort>& port) {
        port->paused = true;
        return kMmNoError;
    });
}

MmResult MidiStreamRestart(MidiOutHandle handle) {
    return WithStream(handle, Call::StreamRestart, [](const std::shared_ptr<MidiOutPort>& port) {
        port->paused = false;
        // Buffers queued during the pause had no task scheduled for them, so one is posted here.
        SchedulePlay(port);
        return kMmNoError;
    });
}

MmResult MidiStreamStop(MidiOutHandle handle) {
    std::shared_ptr<MidiOutPort> stopped;
    MmResult result = WithStream(handle, Call::StreamStop, [&](const std::shared_ptr<MidiOutPort>& port) {
        port->paused = true;
        port->ticks = 0;
        port->ms = 0;
        ReturnHeldLocked(port);
        stopped = port;
        return kMmNoError;
    });
    // Waits after WithStream has released g_mutex, so a worker task that needs it can finish; a
    // failed call leaves stopped null and skips the wait.
    if (stopped)
        stopped->worker.WaitIdle();
    return result;
}

}  // namespace platform
