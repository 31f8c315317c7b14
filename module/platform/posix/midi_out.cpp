// MIDI output on the virtual drivers.
#include "platform/posix/midi_ports.h"

namespace platform {

uint32_t MidiOutGetNumDevs() {
    std::lock_guard lock(g_mutex);
    jack_midi::RefreshLocked();
    return static_cast<uint32_t>(OutputDriversLocked().size());
}

namespace {

// A patch or drum-key cache call: the drivers keep no patches, they count the calls they accept.
MmResult CacheCall(MidiOutHandle handle, const uint16_t* table, Call call, int vmidi::DriverStats::*count) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiOutPort>(handle);
    if (!port)
        return kMmInvalidHandle;
    // Comes before the table check, so a driver without caching answers kMmNotSupported even for a
    // null table.
    if (!(port->driver->support & kMidiCapsCache))
        return kMmNotSupported;
    if (!table)
        return kMmInvalidParam;
    if (MmResult error = Injected(port->driver, call))
        return error;
    // The member pointer picks which counter of the driver's statistics goes up.
    ++(port->driver->stats.*count);
    return kMmNoError;
}

}  // namespace

MmResult MidiOutGetDevCaps(uint32_t deviceId, MidiOutCaps* caps, uint32_t size) {
    std::lock_guard lock(g_mutex);
    Driver* driver = OutputDriverOf(deviceId);
    if (!driver)
        return kMmBadDeviceId;
    if (!caps || size < sizeof(MidiOutCaps))
        return kMmInvalidParam;
    if (MmResult error = Injected(driver, Call::GetDevCaps))
        return error;
    // For kMidiMapper the driver is the first present output: the record has the mapper's own name
    // and product id, but that driver's support flags.
    FillOutCaps(*driver, caps, deviceId == kMidiMapper);
    return kMmNoError;
}

MmResult MidiOutGetErrorText(MmResult error, char* text, uint32_t size) {
    return ErrorText(error, text, size);
}

MmResult MidiOutOpen(MidiOutHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                     uint32_t flags) {
    return OpenOutput(handle, deviceId, callback, instance, flags, false);
}

MmResult MidiOutClose(MidiOutHandle handle) {
    // A handle opened as a stream gets kMmInvalidHandle here. Long messages still on the worker do
    // not prevent closing: they are sent and reported before the close report.
    return ClosePort(handle, false);
}

MmResult MidiOutPrepareHeader(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiOutPort>(handle);
    // On a stream port the header is also flagged kMhdrIsStream, which unpreparing clears again.
    return port ? PrepareCommon(port.get(), header, size, port->stream) : kMmInvalidHandle;
}

MmResult MidiOutUnprepareHeader(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiOutPort>(handle);
    return port ? UnprepareCommon(port.get(), header, size) : kMmInvalidHandle;
}

MmResult MidiOutShortMsg(MidiOutHandle handle, uint32_t message) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiOutPort>(handle);
    if (!port)
        return kMmInvalidHandle;
    if (MmResult error = Injected(port->driver, Call::ShortMsg))
        return error;
    // Done on the caller's thread before the call returns; a short message has no completion
    // callback.
    RecordLocked(port->driver, {false, message, {}, 0});
    return kMmNoError;
}

MmResult MidiOutLongMsg(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiOutPort>(handle);
    if (!port)
        return kMmInvalidHandle;
    // An empty message is accepted, even with null data: it records zero bytes and is reported
    // done like the others.
    if (!ValidHeader(header, size))
        return kMmInvalidParam;
    // Marks the header as queued, so sending it again before it is done gives
    // kMidiErrStillPlaying.
    if (MmResult error = QueueLocked(port->driver, header, Call::LongMsg))
        return error;
    // The call succeeds, but nothing is recorded or reported until MidiOutReset returns the
    // header; until then the port cannot be closed.
    if (KeptByDriverLocked(*port, header))
        return kMmNoError;
    // An output driver sends the whole buffer.
    std::vector<uint8_t> bytes = BytesOf(header, header->bufferLength);
    // The worker sends long messages in the order of the calls. The task holds the port by shared
    // pointer and has its own copy of the bytes, but the header itself must stay valid until it is
    // marked done.
    port->worker.Post([port, header, bytes = std::move(bytes)] {
        {
            std::lock_guard lock(g_mutex);
            RecordLocked(port->driver, {true, 0, bytes, 0});
            // Marked before the report, so that the callback can already unprepare the header or
            // send it again.
            MarkDone(header);
        }
        // Made after g_mutex is released, since the callback may call back into these functions,
        // which lock it.
        Notify(*port, port.get(), kMomDone, reinterpret_cast<uintptr_t>(header), 0);
    });
    return kMmNoError;
}

MmResult MidiOutReset(MidiOutHandle handle) {
    std::shared_ptr<MidiOutPort> port;
    {
        std::lock_guard lock(g_mutex);
        port = FindPort<MidiOutPort>(handle);
        if (!port)
            return kMmInvalidHandle;
        if (MmResult error = Injected(port->driver, Call::Reset))
            return error;
        ++port->driver->stats.resets;
        // Returns only the headers kept in stuck or streamQueue. Long messages already posted to
        // the worker are not cancelled; they are still sent and reported in their turn.
        ReturnHeldLocked(port);
    }
    // Outside the lock, as the posted long messages need g_mutex to finish; holding it here would
    // deadlock.
    port->worker.WaitIdle();
    return kMmNoError;
}

MmResult MidiOutMessage(MidiOutHandle handle, uint32_t, uintptr_t, uintptr_t) {
    std::lock_guard lock(g_mutex);
    auto port = FindPort<MidiOutPort>(handle);
    if (!port)
        return kMmInvalidHandle;
    // No message is interpreted: the result is the injected error, or kMmNoError.
    return Injected(port->driver, Call::Message);
}

MmResult MidiOutCachePatches(MidiOutHandle handle, uint32_t, uint16_t* patches, uint32_t) {
    // The bank and flags are ignored, and the patch table is only checked for null, not read.
    return CacheCall(handle, patches, Call::CachePatches, &vmidi::DriverStats::cachePatches);
}

MmResult MidiOutCacheDrumPatches(MidiOutHandle handle, uint32_t, uint16_t* keys, uint32_t) {
    return CacheCall(handle, keys, Call::CacheDrumPatches, &vmidi::DriverStats::cacheDrumPatches);
}

}  // namespace platform
