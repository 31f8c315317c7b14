// The MIDI back-end on Windows, shared by its parts: WinMM itself. The records of midi.h have the system's
// sizes, and the capability and time records its layout, so they pass as they are. A header does not: the
// system packs its header, which moves its queue links onto our offset field. Each prepared header therefore
// has a system header of its own that shares its data buffer; the driver works on that one, and our callback
// copies what the driver wrote back before the client hears of it.
//
// Every port is opened with that callback, which then reports to the client the way the client asked:
// calling its function, posting to its thread or window, or setting its event. Included by the back-end's
// own files only.
#pragma once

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
    explicit MidiOutPort(bool isStream = false) : stream(isStream) {
        systemSlot = reinterpret_cast<void**>(&system);
    }
    HMIDIOUT system = nullptr;  // a stream's handle too: the output calls take it
    bool stream = false;
};

namespace midi_ports {

// The system's copy of a prepared header, found through the client header's reserved field.
struct CShadowHeader {
    MIDIHDR system;  // first, so that the driver's header pointer is ours
    MidiHeader* client;
};

inline CShadowHeader* ShadowOf(const MidiHeader* header) {
    return static_cast<CShadowHeader*>(header->reserved);
}

inline bool CarriesHeader(UINT message) {
    return message == MIM_LONGDATA || message == MIM_LONGERROR || message == MOM_DONE ||
           message == MOM_POSITIONCB;
}

inline void Release(CPortBase* port) {
    if (port->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete port;
    }
}

// The system's handle goes into the port as soon as it is known: the open report may arrive, and the
// client call back into the port, before the open call has handed the handle back.
inline void TakeHandle(CPortBase& port, HANDLE system) {
    if (system != nullptr) {
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(port.systemSlot), system,
                                          nullptr);
    }
}

inline bool IsCloseReport(UINT message) {
    return message == MIM_CLOSE || message == MOM_CLOSE;
}

inline void Forward(CPortBase* port, UINT message, DWORD_PTR param1, DWORD_PTR param2);

inline void CALLBACK OnDriver(HANDLE system, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                              DWORD_PTR param2) {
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

inline void Forward(CPortBase* port, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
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
inline MmResult TakeMode(CPortBase& port, uintptr_t callback, uintptr_t instance, uint32_t flags) {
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

inline DWORD SystemFlags(uint32_t flags) {
    return CALLBACK_FUNCTION | (flags & ~kCallbackTypeMask);
}

// Opens a port of either side: the client's way of being told checked and kept, then the system's open call
// (`open(&system, callback, instance, flags)`), whose open report may already use the port. A failed open
// leaves nothing behind.
template <class Port, class System, class Open, class... PortArgs>
MmResult OpenWith(Port** handle, Open open, uintptr_t callback, uintptr_t instance, uint32_t flags,
                  PortArgs... portArgs) {
    if (handle == nullptr) {
        return kMmInvalidParam;
    }
    *handle = nullptr;
    auto* port = new (std::nothrow) Port(portArgs...);
    if (port == nullptr) {
        return kMmNoMemory;
    }
    MmResult error = TakeMode(*port, callback, instance, flags);
    if (error == kMmNoError) {
        *handle = port;
        System system = nullptr;
        error = open(&system, reinterpret_cast<DWORD_PTR>(&OnDriver), reinterpret_cast<DWORD_PTR>(port),
                     SystemFlags(flags));
        if (error == kMmNoError) {
            TakeHandle(*port, system);  // unless the open report brought it already
        }
    }
    if (error != kMmNoError) {
        *handle = nullptr;
        delete port;
    }
    return error;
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

inline HMIDISTRM AsStream(MidiOutHandle handle) {
    return reinterpret_cast<HMIDISTRM>(handle->system);
}

}  // namespace midi_ports

using namespace midi_ports;

}  // namespace platform
