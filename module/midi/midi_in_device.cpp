/*
 * Receives MIDI from an input driver and turns each report into a call of one virtual handler. In
 * function mode the driver callback pushes the report to the shared work queue, whose thread leads
 * it to OnDriverMessage; short messages go on to DispatchByStatus, long ones pass through
 * OnLongData, which then queues the buffer with the driver again. Open registers with the queue,
 * opens the driver, builds the buffer pool and starts input, in that order. Close raises m_closing
 * first, and handlers and buffer returns on other threads test that flag to stop feeding the
 * driver.
 */
#include "midi/midi_in_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/trace.h"
#include "midi/midi_work_queue.h"
#include "platform/midi_backend.h"
#include "platform/threads.h"

using platform::HeaderFlags;
using platform::MidiHeader;
using platform::SetHeaderFlags;

namespace {

constexpr uint32_t kHeaderSize = sizeof(MidiHeader);
constexpr int kQueuePolls = 20;
constexpr uint32_t kQueuePollMs = 50;
// Close takes about this long at most, whatever the driver or a handler does.
constexpr auto kCloseLimit = std::chrono::milliseconds(1000);
// A handler of the device that is running when the limit is reached gets this much more to return.
constexpr auto kHandlerGrace = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

}  // namespace

// Runs on the driver's thread, where hardly any system call is allowed: it only queues and signals.
void MidiInDriverCallback(void*, uint32_t code, uintptr_t instance, uintptr_t param1, uintptr_t param2) {
    auto* device = reinterpret_cast<CMidiInDevice*>(instance);
    if (!device)
        return;
    CMidiWorkQueue& queue = CMidiWorkQueue::Instance();
    // Without a running work thread the handlers run right here, on the driver's own thread.
    if (!queue.IsRunning()) {
        device->OnDriverMessage(code, param1, param2);
        return;
    }
    queue.Push(code, device, param1, param2);
}

CMidiInDevice::CMidiInDevice() : CMidiDevice("CMidiInDevice") {
    CMidiWorkQueue::Instance().AddDevice();
}

CMidiInDevice::~CMidiInDevice() {
    // In a destructor the overrides of derived classes are already gone, hence the qualified call.
    // The driver must be closed before FreeBuffers, because it may still hold buffers of the pool.
    if (m_isOpen)
        CMidiInDevice::Close();
    FreeBuffers();
    CMidiWorkQueue::Instance().RemoveDevice();
}

const char* CMidiInDevice::GetErrorText(uint32_t error) {
    // An error without a text still gives a readable string. The result points into m_errorText,
    // so the next call overwrites it.
    if (platform::MidiInGetErrorText(error, m_errorText, sizeof m_errorText) != platform::kMmNoError ||
        !m_errorText[0])
        std::snprintf(m_errorText, sizeof m_errorText, "MIDI error %u", error);
    return m_errorText;
}

int CMidiInDevice::Open(int deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    if (m_isOpen)
        Close();
    switch (flags & platform::kCallbackTypeMask) {
        case platform::kCallbackFunction:
            // Function mode is the one that feeds the work queue, so its thread has to exist
            // before the driver can report. In thread mode the client forwards the messages
            // itself.
            CMidiWorkQueue::Instance().EnsureThread();
            if (callback == kAbsent)
                callback = reinterpret_cast<uintptr_t>(&MidiInDriverCallback);
            if (instance == kAbsent)
                instance = reinterpret_cast<uintptr_t>(this);
            break;
        case platform::kCallbackThread:
            if (callback == kAbsent)
                callback = platform::CurrentThreadId();
            if (instance == kAbsent)
                instance = platform::ModuleInstance();
            break;
        default:
            return 0;
    }
    CMidiWorkQueue& queue = CMidiWorkQueue::Instance();
    try {
        // Registration comes before the driver is opened, so the queue already knows the device
        // when the first report arrives. The failure paths below undo it.
        queue.Register(this);
    } catch (...) {
        TraceMessage(kTraceMidi, "%s::Open: out of memory\n", m_className);
        return 0;
    }
    platform::MmResult error;
    try {
        error = platform::MidiInOpen(&m_handle, static_cast<uint32_t>(deviceId), callback, instance, flags);
    } catch (...) {
        // An exception is turned into an error code, so that both kinds of failure share the
        // cleanup below.
        error = platform::kMmBadDeviceId;
    }
    if (error != platform::kMmNoError) {
        TraceMessage(kTraceMidi, "%s::Open:midiInOpen(): %s\n", m_className, GetErrorText(error));
        m_handle = nullptr;
        queue.Purge(this);
        queue.Unregister(this);
        return 0;
    }
    if (!AllocateBuffers()) {
        // Not marked open yet, so the driver is closed here rather than by Close.
        m_closing.store(1);
        platform::MidiInReset(m_handle);
        platform::MidiInClose(m_handle);
        m_handle = nullptr;
        const Clock::time_point limit = Clock::now() + kCloseLimit;
        // Purge is repeated while a handler of this device is still running, for one second at
        // most. On the work thread there is no waiting, since that handler would be the caller
        // itself.
        while (queue.Purge(this) && !queue.OnWorkThread() && Clock::now() < limit)
            platform::SleepMs(1);
        queue.Unregister(this);
        m_closing.store(0);
        return 0;
    }
    // This must precede Start, which refuses to work while the device is not marked open.
    MarkOpen(deviceId);
    platform::MidiInGetDevCaps(static_cast<uint32_t>(deviceId), &m_caps, sizeof m_caps);
    return Start();
}

int CMidiInDevice::Open(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    // OpenNamed expects the mapper at the front, so an empty name holds that place: driver 0 is at
    // index 1, driver 1 at index 2.
    std::vector<std::string> names{std::string()};  // no input mapper
    uint32_t count = platform::MidiInGetNumDevs();
    for (uint32_t id = 0; id < count; ++id) {
        // The driver's full name: a capability record holds 31 characters of it.
        names.emplace_back(platform::MidiInDriverName(id));
    }
    return OpenNamed(name, callback, instance, flags, names);
}

size_t CMidiInDevice::SlotStride() const {
    // Each header sits at an 8-byte boundary, whatever the buffer size.
    return (kHeaderSize + static_cast<size_t>(m_bufferSize) + 7) & ~size_t{7};
}

bool CMidiInDevice::SetBuffers(int count, int size) {
    // SlotStride and IsOwnBuffer work from the current count and size, so these must not change
    // under a pool in use. The old pool is dropped below and the next Open builds one with the new
    // sizes.
    if (m_isOpen)
        return false;
    m_bufferCount = std::clamp(count, 2, 1024);
    m_bufferSize = std::clamp(size, 1, 65536);
    FreeBuffers();
    return true;
}

bool CMidiInDevice::AllocateBuffers() {
    FreeBuffers();
    size_t stride = SlotStride();
    m_bufferMemory = platform::GlobalAllocShared(stride * static_cast<size_t>(m_bufferCount));
    // Both arrays are allocated without throwing, so a single test below catches a failure of any
    // of the three allocations, and FreeBuffers releases whatever was obtained.
    m_buffers = new (std::nothrow) MidiHeader*[m_bufferCount];
    m_returned = new (std::nothrow) std::atomic<uint8_t>[m_bufferCount] {};
    if (!m_bufferMemory || !m_buffers || !m_returned) {
        FreeBuffers();
        return false;
    }
    m_bufferBase = static_cast<uint8_t*>(platform::GlobalLockBlock(m_bufferMemory));
    for (int i = 0; i < m_bufferCount; ++i) {
        auto* header = reinterpret_cast<MidiHeader*>(m_bufferBase + stride * static_cast<size_t>(i));
        std::memset(header, 0, kHeaderSize);
        // The data area starts right behind its header in the same slot, so one block serves the
        // whole pool.
        header->data = reinterpret_cast<char*>(header + 1);
        header->bufferLength = static_cast<uint32_t>(m_bufferSize);
        m_buffers[i] = header;
    }
    // Buffers are queued in a second pass, once every header is set up and entered in the table.
    for (int i = 0; i < m_bufferCount; ++i)
        AddHeader(m_buffers[i]);
    return true;
}

void CMidiInDevice::FreeBuffers() {
    CMidiReceivePool{m_bufferMemory, m_buffers, m_returned}.Free();
    m_bufferMemory = nullptr;
    m_buffers = nullptr;
    m_returned = nullptr;
    m_bufferBase = nullptr;
}

bool CMidiInDevice::MarkReturned(const MidiHeader* header) {
    if (m_closing.load() || !m_returned || !IsOwnBuffer(header))
        return false;
    // IsOwnBuffer has made sure that the distance is a whole number of slots: with a stride of
    // 256, a header 512 bytes past the base has index 2.
    size_t index =
        (reinterpret_cast<uintptr_t>(header) - reinterpret_cast<uintptr_t>(m_bufferBase)) / SlotStride();
    // The buffer's own mark is set before the general flag, so whoever sees the flag also finds
    // the mark.
    m_returned[index].store(1);
    m_returnsWaiting.store(true);
    return true;
}

void CMidiInDevice::GiveBackReturned() {
    for (int i = 0; m_returned && i < m_bufferCount; ++i)
        if (m_returned[i].exchange(0) && !m_closing.load())
            AddHeader(m_buffers[i]);
}

bool CMidiInDevice::IsOwnBuffer(const MidiHeader* header) const {
    if (!header || !m_bufferBase || !m_buffers)
        return false;
    // The check works on the address alone and does not read the header, which may be foreign.
    // With two slots of 256 bytes, offsets 0 and 256 pass, while 128 and 512 fail.
    auto address = reinterpret_cast<uintptr_t>(header);
    auto base = reinterpret_cast<uintptr_t>(m_bufferBase);
    size_t stride = SlotStride();
    return address >= base && address < base + stride * static_cast<size_t>(m_bufferCount) &&
           (address - base) % stride == 0;
}

int CMidiInDevice::AddHeader(MidiHeader* header) {
    if (!header)
        return 0;
    if (!m_handle) {
        // With no driver left to unprepare the header, its flags are cleared by hand, so that it
        // does not look prepared to a later open.
        SetHeaderFlags(*header, HeaderFlags(*header) & ~(platform::kMhdrDone | platform::kMhdrPrepared));
        if (!m_closing.load())
            TraceMessage(kTraceMidi, "%s::AddHeader: device unavailable!\n", m_className);
        return 0;
    }
    // A buffer coming back from the driver is still prepared. It is unprepared first, gets its
    // full length back, and is then prepared and queued afresh.
    if (HeaderFlags(*header) & platform::kMhdrPrepared) {
        platform::MmResult error = platform::MidiInUnprepareHeader(m_handle, header, kHeaderSize);
        if (error)
            TraceMessage(kTraceMidi, "%s::AddHeader:midiInUnprepareHeader()=%d\n", m_className,
                         static_cast<int>(error));
        header->bufferLength = static_cast<uint32_t>(m_bufferSize);
    }
    SetHeaderFlags(*header, HeaderFlags(*header) & ~platform::kMhdrDone);
    header->bytesRecorded = 0;
    // While closing, the buffer is left unprepared and out of the driver's queue, which is what
    // Close needs. This counts as success.
    if (m_closing.load())
        return 1;
    if (platform::MmResult error = platform::MidiInPrepareHeader(m_handle, header, kHeaderSize)) {
        TraceMessage(kTraceMidi, "%s::AddHeader:midiInPrepareHeader()=%d\n", m_className,
                     static_cast<int>(error));
        return 0;
    }
    if (platform::MmResult error = platform::MidiInAddBuffer(m_handle, header, kHeaderSize)) {
        TraceMessage(kTraceMidi, "%s::AddHeader:midiInAddBuffer()=%d\n", m_className,
                     static_cast<int>(error));
        return 0;
    }
    return 1;
}

int CMidiInDevice::Start() {
    if (!m_isOpen)
        return 0;
    if (m_started.load())
        return 1;
    if (platform::MmResult error = platform::MidiInStart(m_handle)) {
        TraceMessage(kTraceMidi, "%s::Start:midiInStart(): %s\n", m_className, GetErrorText(error));
        return 0;
    }
    // The time is taken only after the driver has started, and GetElapsedTime counts from it.
    m_startTime.store(platform::TimeGetTime());
    m_started.store(1);
    return 1;
}

int CMidiInDevice::Stop() {
    if (!m_isOpen || !m_started.load())
        return 0;
    // The flag drops before the driver is called, so the device counts as stopped even when the
    // driver reports an error.
    m_started.store(0);
    platform::MmResult error = platform::MidiInStop(m_handle);
    if (error)
        TraceMessage(kTraceMidi, "%s::Stop:midiInStop(): %s\n", m_className, GetErrorText(error));
    m_startTime.store(0);
    return error ? 0 : 1;
}

int CMidiInDevice::Reset() {
    if (!m_isOpen)
        return 0;
    m_started.store(0);
    // Unlike Stop, this also works on a device that was not started, and it makes the driver hand
    // back the buffers it still holds.
    platform::MmResult error = platform::MidiInReset(m_handle);
    if (error)
        TraceMessage(kTraceMidi, "%s::Reset:midiInReset(): %s\n", m_className, GetErrorText(error));
    m_startTime.store(0);
    return error ? 0 : 1;
}

uint32_t CMidiInDevice::Message(uint32_t message, uintptr_t param1, uintptr_t param2) {
    if (!m_handle) {
        TraceMessage(kTraceMidi, "%s::Message: device unavailable!\n", m_className);
        return 0;
    }
    return platform::MidiInMessage(m_handle, message, param1, param2);
}

void CMidiInDevice::WaitForQueue() {
    CMidiWorkQueue& queue = CMidiWorkQueue::Instance();
    if (!queue.IsRunning())
        return;
    // Twenty polls of 50 ms make one second at most; the loop ends as soon as nothing is pending.
    for (int i = 0; i < kQueuePolls && m_pending.load() > 0; ++i) {
        TraceMessage(kTraceMidiThread, "Waiting for MIDI In work thread queue to become empty (%d)\n",
                     m_pending.load());
        platform::SleepMs(kQueuePollMs);
    }
    if (m_pending.load() > 0)
        TraceMessage(kTraceMidiThread,
                     "Given up waiting for MIDI In work thread queue to become empty (%d)\n",
                     m_pending.load());
}

int CMidiInDevice::Close() {
    if (!m_isOpen) {
        TraceMessage(kTraceMidi, "%s::Close: device unavailable!\n", m_className);
        return 0;
    }
    CMidiWorkQueue& queue = CMidiWorkQueue::Instance();
    // On a work thread nothing queued can be handled while we wait: what is queued is dropped instead.
    const bool onWorkThread = queue.OnWorkThread();
    const Clock::time_point started = Clock::now();
    // The flag must be up before Reset, which makes the driver return its buffers; otherwise the
    // handlers would queue them again while the driver is being closed.
    m_closing.store(1);
    Stop();
    Reset();
    platform::YieldThread();
    if (!onWorkThread)
        WaitForQueue();
    // Headers can only be unprepared while the handle is open, so this comes before the driver is
    // closed. Those already unprepared by AddHeader are skipped.
    for (int i = 0; m_buffers && i < m_bufferCount; ++i) {
        if (!(HeaderFlags(*m_buffers[i]) & platform::kMhdrPrepared))
            continue;
        if (platform::MmResult error = platform::MidiInUnprepareHeader(m_handle, m_buffers[i], kHeaderSize))
            TraceMessage(kTraceMidi, "%s::UnprepareBuf:midiInUnprepareHeader(): %s\n", m_className,
                         GetErrorText(error));
    }
    if (platform::MmResult error = platform::MidiInClose(m_handle))
        TraceMessage(kTraceMidi, "%s::Close: midiInClose()=%d\n", m_className, static_cast<int>(error));
    platform::YieldThread();

    // Only the close report can still be queued now; it goes quickly unless the work thread is held up.
    const Clock::time_point limit = std::max(started + kCloseLimit, Clock::now() + kHandlerGrace);
    // The limit is the later of two times: if 100 ms have passed since the start, it lies at 1000
    // ms; if 990 ms have passed, at 1040 ms.
    if (!onWorkThread && queue.IsRunning())
        while (m_pending.load() > 0 && Clock::now() < limit)
            platform::SleepMs(1);
    // What is still queued must never reach this device once it is closed, and a handler running now must
    // finish before the device can go away, or be given up on.
    bool closeReport = false;
    // Purge drops what is queued for the device and tells whether a handler is still running. Only
    // this first call asks about a dropped close report, which is needed when Close runs inside a
    // handler.
    bool busy = queue.Purge(this, &closeReport);
    while (busy && !onWorkThread && Clock::now() < limit) {
        platform::SleepMs(1);
        busy = queue.Purge(this);
    }
    if (busy && !onWorkThread) {
        TraceMessage(kTraceMidiThread, "%s::Close: given up on a handler that does not return\n",
                     m_className);
        // The stuck handler may still read its buffer: the pool goes with the thread, which frees it last.
        if (queue.AbandonFor(this, CMidiReceivePool{m_bufferMemory, m_buffers, m_returned})) {
            // The pool now belongs to the abandoned thread. Clearing the pointers keeps
            // FreeBuffers from releasing it a second time.
            m_bufferMemory = nullptr;
            m_buffers = nullptr;
            m_returned = nullptr;
            m_bufferBase = nullptr;
        }
    }
    // Unregistering waits until the purging is over. A pool that was not given away stays
    // allocated until the next open, SetBuffers or the destructor frees it.
    queue.Unregister(this);
    m_handle = nullptr;
    m_closing.store(0);
    // Closed from a handler: the close report was dropped with the rest, so it is made here, before Close
    // returns, as it is when another thread closes.
    if (onWorkThread && closeReport)
        OnClose();
    return CMidiDevice::Close();
}

void CMidiInDevice::GetCaps(platform::MidiInCaps* caps) const {
    if (caps)
        *caps = m_caps;
}

uint32_t CMidiInDevice::GetElapsedTime() const {
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    // After Stop or Reset the start is 0, so the result is the plain clock value.
    return platform::TimeGetTime() - m_startTime.load();
}

void CMidiInDevice::OnDriverMessage(uint32_t code, uintptr_t param1, uintptr_t param2) {
    // Open and close reports are passed on before m_closing is tested, so the close report still
    // gets through during Close. Long messages make that test in their own handlers.
    switch (code) {
        case platform::kMimOpen:
            OnOpen();
            return;
        case platform::kMimClose:
            OnClose();
            return;
        case platform::kMimLongData:
            OnLongData(reinterpret_cast<MidiHeader*>(param1), static_cast<uint32_t>(param2));
            return;
        case platform::kMimLongError:
            OnLongError(reinterpret_cast<MidiHeader*>(param1), static_cast<uint32_t>(param2));
            return;
        case platform::kMimData:
        case platform::kMimError:
        case platform::kMimMoreData:
            break;
        default:
            return;
    }
    if (m_closing.load())
        return;
    CMidiMsg message;
    message.SetShortMessage(static_cast<uint32_t>(param1));
    message.m_flags &= ~CMidiMsg::kFromEvent;
    message.m_time = static_cast<uint32_t>(param2);
    if (code == platform::kMimError)
        OnError(message);
    else if (code == platform::kMimMoreData)
        OnMoreData(message);
    else
        DispatchByStatus(message);
}

void CMidiInDevice::OnLongData(MidiHeader* header, uint32_t time) {
    if (m_closing.load() || !IsOwnBuffer(header))
        return;
    // A buffer returned empty carries no message but still goes back to the driver. Dispatch comes
    // before AddHeader, which clears bytesRecorded and lets the driver fill the buffer again.
    if (header->bytesRecorded) {
        CMidiMsg message(header);
        message.m_flags &= ~CMidiMsg::kFromEvent;
        message.m_time = time;
        DispatchByStatus(message);
    }
    // A handler may have closed the device, or even destroyed it, or the thread was given up on.
    if (!CMidiWorkQueue::Instance().MayTouchCurrent() || m_closing.load() || !m_isOpen)
        return;
    AddHeader(header);
}

void CMidiInDevice::OnLongError(MidiHeader* header, uint32_t time) {
    if (m_closing.load() || !IsOwnBuffer(header))
        return;
    if (header->bytesRecorded) {
        CMidiMsg message(header);
        message.m_flags &= ~CMidiMsg::kFromEvent;
        // A zero stamp is replaced by the time since Start, the same scale the driver's stamps
        // use.
        message.m_time = time ? time : GetElapsedTime();
        OnError(message);
    }
    // MayTouchCurrent has to be asked first, because the members tested after it may no longer
    // exist.
    if (!CMidiWorkQueue::Instance().MayTouchCurrent() || m_closing.load() || !m_isOpen)
        return;
    AddHeader(header);
}

void CMidiInDevice::DispatchByStatus(CMidiMsg& message) {
    // An empty long message has no status byte to read and counts as 0. Anything below 0x80 is
    // then handled as system exclusive, so a buffer that begins with data byte 0x12 reaches
    // OnSysEx.
    uint8_t status = message.IsShort() || message.GetLength() ? message.GetStatus() : 0;
    if (status < 0x80)
        status = 0xF0;
    int channel = status & 0x0F;
    int d1 = message.GetByte(1);
    int d2 = message.GetByte(2);
    // The high half selects the message and the low half the channel, counted from 0: 0x93 is a
    // note-on for channel 3. System messages fall through to the second switch, where the whole
    // byte counts.
    switch (status & 0xF0) {
        case 0x80:
            // Handlers get a fixed release velocity of 0x40; the received one is not passed on.
            OnNoteOff(channel, d1, 0x40);
            return;
        case 0x90:
            // A note-on with velocity 0, which MIDI uses as a note-off, arrives here unchanged, so
            // the handler must deal with it.
            OnNoteOn(channel, d1, d2);
            return;
        case 0xA0:
            OnPolyPressure(channel, d1, d2);
            return;
        case 0xB0:
            OnControlChange(channel, d1, d2);
            return;
        case 0xC0:
            OnProgramChange(channel, d1);
            return;
        case 0xD0:
            OnChannelPressure(channel, d1);
            return;
        case 0xE0:
            // Two 7-bit halves, low one first, give 0 to 16383: bytes 0x00 and 0x40 make 8192, the
            // centre.
            OnPitchBend(channel, d2 << 7 | d1);
            return;
        default:
            break;
    }
    switch (status) {
        case 0xF0:
            OnSysEx(message);
            break;
        case 0xF1:
            OnMtcQuarterFrame(d1);
            break;
        case 0xF2:
            // Joined like the pitch bend: bytes 0x10 and 0x01 give position 144.
            OnSongPosition(d2 << 7 | d1);
            break;
        case 0xF3:
            OnSongSelect(d1);
            break;
        case 0xF6:
            OnTuneRequest();
            break;
        case 0xF8:
            OnClock(message.m_time);
            break;
        case 0xF9:
            OnTick(message.m_time);
            break;
        case 0xFA:
            OnStart(message.m_time);
            break;
        case 0xFB:
            OnContinue(message.m_time);
            break;
        case 0xFC:
            OnStop(message.m_time);
            break;
        case 0xFE:
            OnActiveSensing(message.m_time);
            break;
        case 0xFF:
            OnReset(message);
            break;
        default:  // 0xF4, 0xF5, 0xF7, 0xFD
            OnOtherMessage(message);
            break;
    }
}
