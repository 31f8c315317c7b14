// MIDI input on the virtual drivers, and the clock that stamps it.
#include "platform/posix/midi_ports.h"

namespace platform {

// Reads g_clock without taking g_mutex, so it can be called with the mutex held, as MidiInStart
// does. With no clock set it counts milliseconds from the first SystemClock call.
uint32_t TimeGetTime() {
    vmidi::ClockFn clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : SystemClock();
}

uint32_t MidiInGetNumDevs() {
    std::lock_guard lock(g_mutex);
    jack_midi::RefreshLocked();
    // Counts absent JACK drivers too, since ids are list positions: an id below this count can
    // still give kMmBadDeviceId.
    return static_cast<uint32_t>(InputDriversLocked().size());
}

MmResult MidiInGetDevCaps(uint32_t deviceId, MidiInCaps* caps, uint32_t size) {
    std::lock_guard lock(g_mutex);
    Driver* found = MidiInPort::DriverOf(deviceId);
    if (!found)
        return kMmBadDeviceId;
    if (!caps || size < sizeof(MidiInCaps))
        return kMmInvalidParam;
    Driver& driver = *found;
    // Asked only after the argument checks, so a call with a bad id or pointer does not use up a
    // counted fault.
    if (MmResult error = Injected(&driver, Call::GetDevCaps))
        return error;
    MidiInCaps c{};
    c.manufacturerId = 0x7FFF;
    c.productId = 3;
    c.driverVersion = 0x0100;
    std::snprintf(c.name, sizeof c.name, "%s", driver.name.c_str());
    *caps = c;
    return kMmNoError;
}

MmResult MidiInGetErrorText(MmResult error, char* text, uint32_t size) {
    return ErrorText(error, text, size);
}

MmResult MidiInOpen(MidiInHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                    uint32_t flags) {
    // If OpenPort refuses, the new port is simply freed, because its thread starts only after the
    // last check.
    return OpenPort(handle, std::make_shared<MidiInPort>(), deviceId, callback, instance, flags);
}

MmResult MidiInClose(MidiInHandle handle) {
    // Refused with kMidiErrStillPlaying while buffers are queued, so a client calls MidiInReset
    // first; MidiInStop does not hand them back.
    return ClosePort(handle, false);
}

MmResult MidiInPrepareHeader(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiInPort>(handle);
    return port ? PrepareCommon(port.get(), header, size, false) : kMmInvalidHandle;
}

MmResult MidiInUnprepareHeader(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiInPort>(handle);
    return port ? UnprepareCommon(port.get(), header, size) : kMmInvalidHandle;
}

MmResult MidiInAddBuffer(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiInPort>(handle);
    if (!port)
        return kMmInvalidHandle;
    // Stricter than ValidHeader, which accepts a zero length: DeliverLongLocked would use up such
    // a buffer without storing a byte in it.
    if (!ValidHeader(header, size) || !header->data || header->bufferLength == 0)
        return kMmInvalidParam;
    if (MmResult error = QueueLocked(port->driver, header, Call::AddBuffer))
        return error;
    // Buffers are filled in the order they were added, and may be added before the port is
    // started. The client's memory must stay valid until the header comes back done.
    port->buffers.push_back(header);
    return kMmNoError;
}

MmResult MidiInStart(MidiInHandle handle) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiInPort>(handle);
    if (!port)
        return kMmInvalidHandle;
    if (MmResult error = Injected(port->driver, Call::Start))
        return error;
    port->started = true;
    // Zero point of the input time stamps: started at clock 5000, a message arriving at 5250 is
    // stamped 250. Each start sets it anew.
    port->startTime = TimeGetTime();
    ++port->driver->stats.starts;
    return kMmNoError;
}

MmResult MidiInStop(MidiInHandle handle) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiInPort>(handle);
    if (!port)
        return kMmInvalidHandle;
    if (MmResult error = Injected(port->driver, Call::Stop))
        return error;
    // Later input is counted as dropped, while callbacks already posted are still made and the
    // buffers stay queued for the next start.
    port->started = false;
    ++port->driver->stats.stops;
    return kMmNoError;
}

MmResult MidiInReset(MidiInHandle handle) {
    std::shared_ptr<MidiInPort> port;
    {
        std::lock_guard lock(g_mutex);
        port = FindPort<MidiInPort>(handle);
        if (!port)
            return kMmInvalidHandle;
        if (MmResult error = Injected(port->driver, Call::Reset))
            return error;
        port->started = false;
        ++port->driver->stats.resets;
        for (MidiHeader* header : port->buffers) {
            // A length of zero tells the client that the buffer came back without data.
            header->bytesRecorded = 0;
            MarkDone(header);
            NotifyLater(port, kMimLongData, reinterpret_cast<uintptr_t>(header), 0);
        }
        // Long messages still waiting on the worker now find no buffer and count as dropped input.
        port->buffers.clear();
    }
    // Waits without g_mutex, because tasks on the worker may lock it themselves. Called from the
    // port's own callback it returns at once, and the buffers are reported after that callback.
    port->worker.WaitIdle();
    return kMmNoError;
}

MmResult MidiInMessage(MidiInHandle handle, uint32_t, uintptr_t, uintptr_t) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiInPort>(handle);
    if (!port)
        return kMmInvalidHandle;
    return Injected(port->driver, Call::Message);
}

}  // namespace platform
