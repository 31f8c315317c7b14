// The MIDI services on Windows: WinMM itself. The records of midi.h have the system's sizes, and the
// capability and time records its layout, so they pass as they are. A header does not: the system packs
// its header, which moves its queue links onto our offset field. Each prepared header therefore has a
// system header of its own that shares its data buffer; the driver works on that one, and our callback
// copies what the driver wrote back before the client hears of it.
//
// Every port is opened with that callback, which then reports to the client the way the client asked:
// calling its function, posting to its thread or window, or setting its event.
#include "platform/midi.h"

#include <windows.h>

// after windows.h, whose types it uses
#include <mmsystem.h>
// The system names its ANSI and wide forms through a macro that would rename ours.
#undef PostThreadMessage

#include <atomic>
#include <cstring>

#include "platform/threads.h"

static_assert(sizeof(platform::MidiInCaps) == sizeof(MIDIINCAPSA));
static_assert(sizeof(platform::MidiOutCaps) == sizeof(MIDIOUTCAPSA));
static_assert(sizeof(platform::MmTime) == sizeof(MMTIME));
static_assert(sizeof(platform::MidiPropValue) == sizeof(MIDIPROPTEMPO));
static_assert(sizeof(platform::MidiStreamEvent) == 3 * sizeof(DWORD));

namespace platform {

// What the client asked for when it opened a port.
//
// A port outlives its close call until the driver's close report has been through the callback: a driver
// may still be inside the callback, or only about to report the close, when the close call returns. The
// close call and the close report each hold one of two references; the last to let go frees the port. (A
// driver that never reports the close leaves its port behind, which is better than freeing it under it.)
struct CPortBase {
    uint32_t mode = kCallbackNull;
    uintptr_t callback = 0;
    uintptr_t instance = 0;
    void** systemSlot = nullptr;  // where the derived port keeps the system's handle
    std::atomic<int> references{2};
    virtual ~CPortBase() = default;
};

struct MidiInPort : CPortBase {
    MidiInPort() { systemSlot = reinterpret_cast<void**>(&system); }
    HMIDIIN system = nullptr;
};

struct MidiOutPort : CPortBase {
    MidiOutPort() { systemSlot = reinterpret_cast<void**>(&system); }
    HMIDIOUT system = nullptr;  // a stream's handle too: the output calls take it
    bool stream = false;
};

namespace {

// The system's copy of a prepared header, found through the client header's reserved field.
struct CShadowHeader {
    MIDIHDR system;  // first, so that the driver's header pointer is ours
    MidiHeader* client;
};

CShadowHeader* ShadowOf(const MidiHeader* header) {
    return static_cast<CShadowHeader*>(header->reserved);
}

bool CarriesHeader(UINT message) {
    return message == MIM_LONGDATA || message == MIM_LONGERROR || message == MOM_DONE ||
           message == MOM_POSITIONCB;
}

void Release(CPortBase* port) {
    if (port->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete port;
    }
}

// The system's handle goes into the port as soon as it is known: the open report may arrive, and the
// client call back into the port, before the open call has handed the handle back.
void TakeHandle(CPortBase& port, HANDLE system) {
    if (system != nullptr) {
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(port.systemSlot), system,
                                          nullptr);
    }
}

bool IsCloseReport(UINT message) {
    return message == MIM_CLOSE || message == MOM_CLOSE;
}

void Forward(CPortBase* port, UINT message, DWORD_PTR param1, DWORD_PTR param2);

void CALLBACK OnDriver(HANDLE system, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2) {
    auto* port = reinterpret_cast<CPortBase*>(instance);
    if (port == nullptr) {
        return;
    }
    TakeHandle(*port, system);
    Forward(port, message, param1, param2);
    if (IsCloseReport(message)) {
        Release(port);  // the last call for this port
    }
}

void Forward(CPortBase* port, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    if (CarriesHeader(message) && param1 != 0) {
        auto* shadow = reinterpret_cast<CShadowHeader*>(param1);
        MidiHeader& client = *shadow->client;
        client.bytesRecorded = shadow->system.dwBytesRecorded;
        client.offset = shadow->system.dwOffset;
        SetHeaderFlags(client, shadow->system.dwFlags);
        param1 = reinterpret_cast<DWORD_PTR>(&client);
    }
    switch (port->mode) {
        case kCallbackFunction:
            reinterpret_cast<MidiCallback>(port->callback)(port, message, port->instance, param1, param2);
            break;
        case kCallbackThread:
            PostThreadMessage(static_cast<uint32_t>(port->callback), message,
                              reinterpret_cast<uintptr_t>(port), param1);
            break;
        case kCallbackWindow:
            PostMessageA(reinterpret_cast<HWND>(port->callback), message, reinterpret_cast<WPARAM>(port),
                         static_cast<LPARAM>(param1));
            break;
        case kCallbackEvent:
            SetEvent(reinterpret_cast<HANDLE>(port->callback));
            break;
        default:
            break;
    }
}

// Checks the client's way of being told, as the system would, and keeps it in the port.
MmResult TakeMode(CPortBase& port, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    port.mode = flags & kCallbackTypeMask;
    port.callback = callback;
    port.instance = instance;
    switch (port.mode) {
        case kCallbackNull:
            return kMmNoError;
        case kCallbackFunction:
        case kCallbackEvent:
        case kCallbackWindow:
            return callback != 0 ? kMmNoError : kMmInvalidParam;
        case kCallbackThread:
            if (callback == 0) {
                return kMmInvalidParam;
            }
            if (callback == GetCurrentThreadId()) {
                // The open message is posted at once: the thread needs its queue before that.
                MSG msg;
                PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
            }
            return kMmNoError;
        default:
            return kMmInvalidFlag;
    }
}

DWORD SystemFlags(uint32_t flags) {
    return CALLBACK_FUNCTION | (flags & ~kCallbackTypeMask);
}

template <class Prepare>
MmResult PrepareWith(MidiHeader* header, uint32_t size, Prepare prepare) {
    if (header == nullptr || size < sizeof(MidiHeader)) {
        return kMmInvalidParam;
    }
    if ((HeaderFlags(*header) & kMhdrPrepared) && ShadowOf(header) != nullptr) {
        return kMmNoError;
    }
    auto* shadow = new (std::nothrow) CShadowHeader{};
    if (shadow == nullptr) {
        return kMmNoMemory;
    }
    shadow->client = header;
    shadow->system.lpData = header->data;
    shadow->system.dwBufferLength = header->bufferLength;
    shadow->system.dwBytesRecorded = header->bytesRecorded;
    const MmResult error = prepare(&shadow->system, static_cast<UINT>(sizeof(MIDIHDR)));
    if (error != kMmNoError) {
        delete shadow;
        return error;
    }
    header->reserved = shadow;
    SetHeaderFlags(*header, shadow->system.dwFlags);
    return kMmNoError;
}

template <class Unprepare>
MmResult UnprepareWith(MidiHeader* header, uint32_t size, Unprepare unprepare) {
    if (header == nullptr || size < sizeof(MidiHeader)) {
        return kMmInvalidParam;
    }
    CShadowHeader* shadow = ShadowOf(header);
    if (!(HeaderFlags(*header) & kMhdrPrepared) || shadow == nullptr) {
        return kMmNoError;
    }
    const MmResult error = unprepare(&shadow->system, static_cast<UINT>(sizeof(MIDIHDR)));
    if (error != kMmNoError) {
        return error;
    }
    SetHeaderFlags(*header, shadow->system.dwFlags);
    header->reserved = nullptr;
    delete shadow;
    return kMmNoError;
}

// Hands a prepared header to the driver. The client's flags show it queued before the driver can call
// back, so that the callback's copy is the last word.
template <class Submit>
MmResult SubmitWith(MidiHeader* header, uint32_t size, Submit submit) {
    if (header == nullptr || size < sizeof(MidiHeader)) {
        return kMmInvalidParam;
    }
    CShadowHeader* shadow = ShadowOf(header);
    const uint32_t flags = HeaderFlags(*header);
    if (!(flags & kMhdrPrepared) || shadow == nullptr) {
        return kMidiErrUnprepared;
    }
    if (flags & kMhdrInQueue) {
        return kMidiErrStillPlaying;
    }
    shadow->system.lpData = header->data;
    shadow->system.dwBufferLength = header->bufferLength;
    shadow->system.dwBytesRecorded = header->bytesRecorded;
    shadow->system.dwUser = static_cast<DWORD_PTR>(header->user);
    SetHeaderFlags(*header, (flags & ~kMhdrDone) | kMhdrInQueue);
    const MmResult error = submit(&shadow->system, static_cast<UINT>(sizeof(MIDIHDR)));
    if (error != kMmNoError) {
        SetHeaderFlags(*header, flags);
    }
    return error;
}

HMIDISTRM AsStream(MidiOutHandle handle) {
    return reinterpret_cast<HMIDISTRM>(handle->system);
}

}  // namespace

uint32_t TimeGetTime() {
    return timeGetTime();
}

uint32_t MidiInGetNumDevs() {
    return midiInGetNumDevs();
}

MmResult MidiInGetDevCaps(uint32_t deviceId, MidiInCaps* caps, uint32_t size) {
    return midiInGetDevCapsA(deviceId, reinterpret_cast<MIDIINCAPSA*>(caps), size);
}

MmResult MidiInGetErrorText(MmResult error, char* text, uint32_t size) {
    return midiInGetErrorTextA(error, text, size);
}

MmResult MidiInOpen(MidiInHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                    uint32_t flags) {
    if (handle == nullptr) {
        return kMmInvalidParam;
    }
    *handle = nullptr;
    auto* port = new (std::nothrow) MidiInPort();
    if (port == nullptr) {
        return kMmNoMemory;
    }
    MmResult error = TakeMode(*port, callback, instance, flags);
    if (error == kMmNoError) {
        *handle = port;  // the open message may already use it
        HMIDIIN system = nullptr;
        error = midiInOpen(&system, deviceId, reinterpret_cast<DWORD_PTR>(&OnDriver),
                           reinterpret_cast<DWORD_PTR>(port), SystemFlags(flags));
        if (error == kMmNoError) {
            TakeHandle(*port, system);
        }
    }
    if (error != kMmNoError) {
        *handle = nullptr;
        delete port;
    }
    return error;
}

MmResult MidiInClose(MidiInHandle handle) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    const MmResult error = midiInClose(handle->system);
    if (error == kMmNoError) {
        Release(handle);
    }
    return error;
}

MmResult MidiInPrepareHeader(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return PrepareWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiInPrepareHeader(handle->system, system, systemSize);
    });
}

MmResult MidiInUnprepareHeader(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return UnprepareWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiInUnprepareHeader(handle->system, system, systemSize);
    });
}

MmResult MidiInAddBuffer(MidiInHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return SubmitWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        system->dwBytesRecorded = 0;
        return midiInAddBuffer(handle->system, system, systemSize);
    });
}

MmResult MidiInStart(MidiInHandle handle) {
    return handle ? midiInStart(handle->system) : kMmInvalidHandle;
}

MmResult MidiInStop(MidiInHandle handle) {
    return handle ? midiInStop(handle->system) : kMmInvalidHandle;
}

MmResult MidiInReset(MidiInHandle handle) {
    return handle ? midiInReset(handle->system) : kMmInvalidHandle;
}

MmResult MidiInMessage(MidiInHandle handle, uint32_t message, uintptr_t param1, uintptr_t param2) {
    return handle ? midiInMessage(handle->system, message, param1, param2) : kMmInvalidHandle;
}

uint32_t MidiOutGetNumDevs() {
    return midiOutGetNumDevs();
}

MmResult MidiOutGetDevCaps(uint32_t deviceId, MidiOutCaps* caps, uint32_t size) {
    return midiOutGetDevCapsA(deviceId, reinterpret_cast<MIDIOUTCAPSA*>(caps), size);
}

MmResult MidiOutGetErrorText(MmResult error, char* text, uint32_t size) {
    return midiOutGetErrorTextA(error, text, size);
}

MmResult MidiOutOpen(MidiOutHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                     uint32_t flags) {
    if (handle == nullptr) {
        return kMmInvalidParam;
    }
    *handle = nullptr;
    auto* port = new (std::nothrow) MidiOutPort();
    if (port == nullptr) {
        return kMmNoMemory;
    }
    MmResult error = TakeMode(*port, callback, instance, flags);
    if (error == kMmNoError) {
        *handle = port;
        HMIDIOUT system = nullptr;
        error = midiOutOpen(&system, deviceId, reinterpret_cast<DWORD_PTR>(&OnDriver),
                            reinterpret_cast<DWORD_PTR>(port), SystemFlags(flags));
        if (error == kMmNoError) {
            TakeHandle(*port, system);
        }
    }
    if (error != kMmNoError) {
        *handle = nullptr;
        delete port;
    }
    return error;
}

MmResult MidiOutClose(MidiOutHandle handle) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    const MmResult error = handle->stream ? midiStreamClose(AsStream(handle)) : midiOutClose(handle->system);
    if (error == kMmNoError) {
        Release(handle);
    }
    return error;
}

MmResult MidiOutPrepareHeader(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return PrepareWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiOutPrepareHeader(handle->system, system, systemSize);
    });
}

MmResult MidiOutUnprepareHeader(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return UnprepareWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiOutUnprepareHeader(handle->system, system, systemSize);
    });
}

MmResult MidiOutShortMsg(MidiOutHandle handle, uint32_t message) {
    return handle ? midiOutShortMsg(handle->system, message) : kMmInvalidHandle;
}

MmResult MidiOutLongMsg(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr) {
        return kMmInvalidHandle;
    }
    return SubmitWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiOutLongMsg(handle->system, system, systemSize);
    });
}

MmResult MidiOutReset(MidiOutHandle handle) {
    return handle ? midiOutReset(handle->system) : kMmInvalidHandle;
}

MmResult MidiOutMessage(MidiOutHandle handle, uint32_t message, uintptr_t param1, uintptr_t param2) {
    return handle ? midiOutMessage(handle->system, message, param1, param2) : kMmInvalidHandle;
}

MmResult MidiOutCachePatches(MidiOutHandle handle, uint32_t bank, uint16_t* patches, uint32_t flags) {
    return handle ? midiOutCachePatches(handle->system, bank, reinterpret_cast<WORD*>(patches), flags)
                  : kMmInvalidHandle;
}

MmResult MidiOutCacheDrumPatches(MidiOutHandle handle, uint32_t patch, uint16_t* keys, uint32_t flags) {
    return handle ? midiOutCacheDrumPatches(handle->system, patch, reinterpret_cast<WORD*>(keys), flags)
                  : kMmInvalidHandle;
}

MmResult MidiStreamOpen(MidiOutHandle* handle, uint32_t* deviceIds, uint32_t count, uintptr_t callback,
                        uintptr_t instance, uint32_t flags) {
    if (handle == nullptr || deviceIds == nullptr) {
        return kMmInvalidParam;
    }
    *handle = nullptr;
    auto* port = new (std::nothrow) MidiOutPort();
    if (port == nullptr) {
        return kMmNoMemory;
    }
    port->stream = true;
    MmResult error = TakeMode(*port, callback, instance, flags);
    if (error == kMmNoError) {
        *handle = port;
        HMIDISTRM stream = nullptr;
        static_assert(sizeof(UINT) == sizeof(uint32_t));
        error = midiStreamOpen(&stream, reinterpret_cast<UINT*>(deviceIds), count,
                               reinterpret_cast<DWORD_PTR>(&OnDriver), reinterpret_cast<DWORD_PTR>(port),
                               SystemFlags(flags));
        if (error == kMmNoError) {
            TakeHandle(*port, stream);  // unless the open report brought it already
        }
    }
    if (error != kMmNoError) {
        *handle = nullptr;
        delete port;
    }
    return error;
}

MmResult MidiStreamClose(MidiOutHandle handle) {
    return MidiOutClose(handle);
}

MmResult MidiStreamOut(MidiOutHandle handle, MidiHeader* header, uint32_t size) {
    if (handle == nullptr || !handle->stream) {
        return kMmInvalidHandle;
    }
    return SubmitWith(header, size, [&](MIDIHDR* system, UINT systemSize) {
        return midiStreamOut(AsStream(handle), system, systemSize);
    });
}

MmResult MidiStreamProperty(MidiOutHandle handle, uint8_t* data, uint32_t flags) {
    if (handle == nullptr || !handle->stream) {
        return kMmInvalidHandle;
    }
    return midiStreamProperty(AsStream(handle), data, flags);
}

MmResult MidiStreamPosition(MidiOutHandle handle, MmTime* time, uint32_t size) {
    if (handle == nullptr || !handle->stream) {
        return kMmInvalidHandle;
    }
    return midiStreamPosition(AsStream(handle), reinterpret_cast<MMTIME*>(time), size);
}

MmResult MidiStreamPause(MidiOutHandle handle) {
    return handle && handle->stream ? midiStreamPause(AsStream(handle)) : kMmInvalidHandle;
}

MmResult MidiStreamRestart(MidiOutHandle handle) {
    return handle && handle->stream ? midiStreamRestart(AsStream(handle)) : kMmInvalidHandle;
}

MmResult MidiStreamStop(MidiOutHandle handle) {
    return handle && handle->stream ? midiStreamStop(AsStream(handle)) : kMmInvalidHandle;
}

}  // namespace platform
