// The MIDI back-end on POSIX, shared by its parts: drivers with a thread per open port that makes the
// callbacks. The drivers are either virtual ones, or the MIDI ports of a JACK server (jack_midi.h), whose
// messages pass through the same ports. One mutex guards every driver and port; callbacks are made without it,
// so a client may call back in. Included by the back-end's own files only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/midi.h"
#include "platform/posix/jack_midi.h"
#include "platform/posix/virtual_midi.h"
#include "platform/threads.h"

namespace platform {

using vmidi::Call;

namespace midi_ports {

// Runs the callbacks of one port in order on its own thread.
class Worker {
  public:
    // The owner must be the object that contains this worker. Its reference is dropped only when
    // Run returns, so a started port stays in memory until Stop has been called, even after it has
    // left g_ports.
    template <class Owner>
    void Start(std::shared_ptr<Owner> owner) {
        // The thread keeps its port alive, so a port closed from its own callback outlives that callback.
        m_thread = std::thread([this, owner] { Run(); });
    }

    // Tasks run in the order they are posted. Callers may hold g_mutex here, because Run never
    // holds m_mutex while a task runs, so a task that takes g_mutex cannot form a lock cycle with
    // Post.
    void Post(std::function<void()> task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_all();
    }

    // Run stores m_id under the same mutex. Until the new thread has got that far, m_id is the
    // empty id, which equals no running thread, so the answer is false.
    bool OnWorker() {
        std::lock_guard lock(m_mutex);
        return m_id == std::this_thread::get_id();
    }

    // Blocks until the queue is empty and no task is running. On the worker itself it returns at
    // once, since the task making the call keeps m_busy set and the wait could not end. Call it
    // without g_mutex, which a queued task may need in order to finish.
    void WaitIdle() {
        if (OnWorker())
            return;
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_tasks.empty() && !m_busy; });
    }

    // Makes the callbacks still owed, then ends the thread.
    void Stop() {
        // Asked before the lock below is taken, because OnWorker locks m_mutex itself and that
        // mutex is not recursive.
        bool self = OnWorker();
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // A thread cannot join itself, and destroying a joinable std::thread ends the process. A
        // port closed from its own callback therefore detaches, and the loop in Run makes the
        // remaining callbacks after the present one returns.
        if (self)
            m_thread.detach();
        else if (m_thread.joinable())
            m_thread.join();
    }

  private:
    void Run() {
        std::unique_lock lock(m_mutex);
        m_id = std::this_thread::get_id();
        for (;;) {
            // Stopping alone does not end the loop: the wait also returns while tasks remain, and
            // only an empty queue leads to the break. With two tasks queued at Stop, both run
            // first.
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                break;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Set before the lock is released, so that WaitIdle does not take an empty queue for
            // idleness while the last task is still running.
            m_busy = true;
            // The task runs unlocked so that it can post to this worker or ask OnWorker without
            // deadlock.
            lock.unlock();
            task();
            lock.lock();
            m_busy = false;
            if (m_tasks.empty())
                m_idle.notify_all();
        }
        m_idle.notify_all();
    }

    // Guards the queue, the thread id and both flags, but not m_thread, which is touched only by
    // Start and Stop.
    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::deque<std::function<void()>> m_tasks;
    std::thread m_thread;
    std::thread::id m_id;
    bool m_busy = false;
    bool m_stopping = false;
};

struct Fault {
    MmResult error;
    int remaining;  // -1: always
};

struct Driver {
    std::string name;
    bool output = false;
    uint32_t support = 0;
    std::string loopTarget;
    std::map<Call, Fault> faults;
    bool throwInOpen = false;
    bool longNeverDone = false;
    vmidi::DriverStats stats;
    std::vector<vmidi::Received> received;
    bool open = false;
    // A JACK port: what a virtual driver records, it sends to JACK, and its input comes from JACK. A JACK
    // driver stays in its list when its port goes, absent, so that it keeps its device id when it comes back.
    bool jack = false;
    bool present = true;
    struct JackSlot* jackSlot = nullptr;  // while open: this process's own port connected to it
};

inline std::mutex g_mutex;
// Drivers live until RemoveAllDrivers (JACK's until the back-end changes); ports refer to them by pointer.
inline std::vector<std::unique_ptr<Driver>> g_inputs;
inline std::vector<std::unique_ptr<Driver>> g_outputs;
inline std::vector<std::unique_ptr<Driver>> g_jackInputs;
inline std::vector<std::unique_ptr<Driver>> g_jackOutputs;

// The driver lists of the back-end in use, chosen on first use (midi_backend.cpp); with g_mutex held.
std::vector<std::unique_ptr<Driver>>& InputDriversLocked();
std::vector<std::unique_ptr<Driver>>& OutputDriversLocked();

inline Driver* PresentOrNull(Driver* driver) {
    return driver && driver->present ? driver : nullptr;
}

inline Driver* OutputDriverOf(uint32_t deviceId) {
    auto& outputs = OutputDriversLocked();
    if (deviceId == kMidiMapper) {
        for (auto& driver : outputs)
            if (driver->present)
                return driver.get();
        return nullptr;
    }
    return deviceId < outputs.size() ? PresentOrNull(outputs[deviceId].get()) : nullptr;
}

}  // namespace midi_ports

using namespace midi_ports;

// The address of the port object serves as the client's handle and as the key in g_ports. The
// virtual destructor also makes the type polymorphic, which the dynamic casts in FindPort and
// OpenPortOf need.
struct PortBase {
    Driver* driver = nullptr;
    // Depends on mode: the address of a function for kCallbackFunction, a thread id for
    // kCallbackThread.
    uintptr_t callback = 0;
    uintptr_t instance = 0;
    uint32_t mode = kCallbackNull;
    Worker worker;
    virtual ~PortBase() = default;
};

// Each side's port also says what its open and close calls differ in (OpenPort, ClosePort).
struct MidiInPort : PortBase {
    bool started = false;
    uint32_t startTime = 0;
    // Headers belonging to the client, filled from the front. The port does not own or free them.
    std::deque<MidiHeader*> buffers;

    static constexpr const char* kSide = "input";
    static constexpr uint32_t kOpenReport = kMimOpen;
    static constexpr uint32_t kCloseReport = kMimClose;
    static Driver* DriverOf(uint32_t deviceId) {
        auto& inputs = InputDriversLocked();
        return deviceId < inputs.size() ? PresentOrNull(inputs[deviceId].get()) : nullptr;
    }
    bool IsStream() const { return false; }
    MmResult Refusal(const Driver&) const { return kMmNoError; }
    bool Holding() const { return !buffers.empty(); }
};

struct MidiOutPort : PortBase {
    bool stream = false;
    std::vector<MidiHeader*> stuck;  // long messages and stream buffers the driver never finishes
    // Stream state.
    bool paused = true;
    // Microseconds per quarter note, while timeDiv is ticks per quarter note. At the defaults one
    // tick lasts 500000 / 96 / 1000, about 5.208 ms.
    uint32_t tempo = 500000;
    uint32_t timeDiv = 96;
    uint32_t ticks = 0;
    // Kept as a double so that fractions of a millisecond add up across events; MidiStreamPosition
    // truncates only the value it reports.
    double ms = 0;
    std::deque<MidiHeader*> streamQueue;

    static constexpr const char* kSide = "output";
    static constexpr uint32_t kOpenReport = kMomOpen;
    static constexpr uint32_t kCloseReport = kMomClose;
    static Driver* DriverOf(uint32_t deviceId) { return OutputDriverOf(deviceId); }
    bool IsStream() const { return stream; }
    MmResult Refusal(const Driver& driver) const {
        return stream && !(driver.support & kMidiCapsStream) ? kMmNotSupported : kMmNoError;
    }
    bool Holding() const { return !stuck.empty() || !streamQueue.empty(); }
};

namespace midi_ports {

inline std::map<void*, std::shared_ptr<PortBase>> g_ports;
inline std::atomic<vmidi::ClockFn> g_clock{nullptr};

// A virtual driver by name (the test control's drivers).
inline Driver* FindDriver(const std::string& name) {
    for (auto* list : {&g_inputs, &g_outputs})
        for (auto& driver : *list)
            if (driver->name == name)
                return driver.get();
    return nullptr;
}

// Null for an unknown handle and also for a port of the other direction, so an input handle passed
// to an output call is refused. The lookup does not dereference the handle, so a stale one is
// merely not found. Needs g_mutex.
template <class Port>
std::shared_ptr<Port> FindPort(void* handle) {
    auto it = g_ports.find(handle);
    if (it == g_ports.end())
        return nullptr;
    return std::dynamic_pointer_cast<Port>(it->second);
}

// Searches by driver rather than by handle. A driver whose open port is of the other direction
// gives null, as a closed one does.
template <class Port>
std::shared_ptr<Port> OpenPortOf(const Driver* driver) {
    for (auto& [handle, port] : g_ports)
        if (port->driver == driver)
            return std::dynamic_pointer_cast<Port>(port);
    return nullptr;
}

// The error injected into this call, or no error; counts the injection down.
inline MmResult Injected(Driver* driver, Call call) {
    auto it = driver->faults.find(call);
    if (it == driver->faults.end())
        return kMmNoError;
    MmResult error = it->second.error;
    // With remaining at 2, the first call leaves 1, the second reaches 0 and erases the entry, and
    // the third finds no fault. A value of -1 fails the first test, so it is never counted down.
    if (it->second.remaining > 0 && --it->second.remaining == 0)
        driver->faults.erase(it);
    return error;
}

// Makes the callback on the calling thread, so g_mutex must not be held: the client may call back
// into the API. In thread mode the message carries the handle and p1 only; p2 is not passed on.
inline void Notify(PortBase& port, void* handle, uint32_t message, uintptr_t p1, uintptr_t p2) {
    if (port.mode == kCallbackFunction && port.callback)
        reinterpret_cast<MidiCallback>(port.callback)(handle, message, port.instance, p1, p2);
    else if (port.mode == kCallbackThread)
        PostThreadMessage(static_cast<uint32_t>(port.callback), message, reinterpret_cast<uintptr_t>(handle),
                          p1);
}

// For callers that hold g_mutex. The captured shared pointer keeps the port valid until the
// callback has been made, even if it is closed meanwhile.
template <class Port>
void NotifyLater(const std::shared_ptr<Port>& port, uint32_t message, uintptr_t p1, uintptr_t p2) {
    port->worker.Post([port, message, p1, p2] { Notify(*port, port.get(), message, p1, p2); });
}

inline void MarkDone(MidiHeader* header) {
    SetHeaderFlags(*header, (HeaderFlags(*header) & ~kMhdrInQueue) | kMhdrDone);
}

// --- input side, with g_mutex held ---

inline bool DeliverShortLocked(Driver* driver, uint32_t message, uint32_t code = kMimData) {
    auto port = OpenPortOf<MidiInPort>(driver);
    if (!port || !port->started) {
        // A message for a port that is closed or not started is counted and lost, not kept for a
        // later start.
        ++driver->stats.droppedInput;
        return false;
    }
    NotifyLater(port, code, message, TimeGetTime() - port->startTime);
    return true;
}

inline bool DeliverLongLocked(Driver* driver, std::vector<uint8_t> bytes) {
    auto port = OpenPortOf<MidiInPort>(driver);
    if (!port || !port->started) {
        ++driver->stats.droppedInput;
        return false;
    }
    uint32_t time = TimeGetTime() - port->startTime;
    // The buffers are taken when the driver gets to the message, after what it received before.
    port->worker.Post([port, bytes = std::move(bytes), time] {
        std::vector<MidiHeader*> filled;
        {
            std::lock_guard lock(g_mutex);
            size_t offset = 0;
            while (offset < bytes.size()) {
                if (port->buffers.empty()) {
                    ++port->driver->stats.droppedInput;
                    break;
                }
                MidiHeader* header = port->buffers.front();
                port->buffers.pop_front();
                // A message longer than a buffer is split: 10 bytes into buffers of 4 give 4, 4
                // and 2, with one callback for each. If only one buffer is waiting, the first 4
                // bytes are delivered, the other 6 are lost, and the drop counter rises by one.
                size_t n = std::min<size_t>(bytes.size() - offset, header->bufferLength);
                std::memcpy(header->data, bytes.data() + offset, n);
                header->bytesRecorded = static_cast<uint32_t>(n);
                offset += n;
                MarkDone(header);
                filled.push_back(header);
            }
        }
        // Made after g_mutex is released, so the client can hand the buffer back from inside its
        // callback.
        for (MidiHeader* header : filled)
            Notify(*port, port.get(), kMimLongData, reinterpret_cast<uintptr_t>(header), time);
    });
    return true;
}

// --- output side ---

inline void RecordLocked(Driver* driver, vmidi::Received received) {
    if (driver->jack) {
        jack_midi::SendLocked(*driver, received);
        return;
    }
    if (!driver->loopTarget.empty()) {
        if (Driver* target = FindDriver(driver->loopTarget)) {
            if (received.isLong)
                DeliverLongLocked(target, received.bytes);
            else
                DeliverShortLocked(target, received.shortMsg);
        }
    }
    driver->received.push_back(std::move(received));
}

inline std::vector<uint8_t> BytesOf(const MidiHeader* header, uint32_t length) {
    auto* data = reinterpret_cast<const uint8_t*>(header->data);
    return std::vector<uint8_t>(data, data + length);
}

// Plays the queued stream buffers while the stream runs.
inline void PlayStream(const std::shared_ptr<MidiOutPort>& port) {
    // Takes one buffer per turn and holds g_mutex for all of its events. A pause or stop therefore
    // takes effect between buffers, never in the middle of one. Nothing waits for real time:
    // position advances by the delta times as fast as the events are read.
    for (;;) {
        MidiHeader* header = nullptr;
        std::vector<MidiHeader*> positions;
        {
            std::lock_guard lock(g_mutex);
            if (port->paused || port->streamQueue.empty())
                return;
            header = port->streamQueue.front();
            port->streamQueue.pop_front();
            auto* data = reinterpret_cast<const uint8_t*>(header->data);
            uint32_t length = std::min(header->bytesRecorded, header->bufferLength);
            uint32_t offset = 0;
            while (offset + sizeof(MidiStreamEvent) <= length) {
                MidiStreamEvent event;
                std::memcpy(&event, data + offset, sizeof event);
                uint32_t eventOffset = offset;
                offset += sizeof event;
                port->ticks += event.deltaTime;
                // Drops the top bit and replaces zero by 96, so the division below never has a
                // zero divisor. With tempo 500000 and division 96, a delta of 48 ticks adds 48 *
                // 500000 / 96 / 1000 = 250 ms.
                uint32_t division = port->timeDiv & 0x7FFF ? port->timeDiv & 0x7FFF : 96;
                port->ms += static_cast<double>(event.deltaTime) * port->tempo / division / 1000.0;
                // Only the callback flag is removed, so an event that asks for a callback still
                // compares equal to its plain type.
                uint32_t type = (event.event >> 24) & ~(kMevtFlagCallback >> 24);
                uint32_t parm = event.event & 0xFFFFFF;
                if (event.event & kMevtFlagLong) {
                    // Limits the stated data length to what the buffer still holds, so a wrong
                    // length cannot read past it.
                    uint32_t n = std::min(parm, length - offset);
                    if (type == kMevtLongMsg)
                        RecordLocked(
                            port->driver,
                            {true, 0, std::vector<uint8_t>(data + offset, data + offset + n), port->ticks});
                    // Event data is padded to four bytes: 5 bytes advance the offset by 8. If the
                    // rounding passes the end, the loop condition stops the reading.
                    offset += (n + 3) & ~3u;
                } else if (type == kMevtShortMsg) {
                    RecordLocked(port->driver, {false, parm, {}, port->ticks});
                } else if (type == kMevtTempo && parm) {
                    port->tempo = parm;
                }
                if (event.event & kMevtFlagCallback) {
                    header->offset = eventOffset;
                    positions.push_back(header);
                }
            }
            MarkDone(header);
        }
        // The position callbacks of a buffer come before its done callback, and all run without
        // g_mutex.
        for (MidiHeader* h : positions)
            Notify(*port, port.get(), kMomPositionCb, reinterpret_cast<uintptr_t>(h), 0);
        Notify(*port, port.get(), kMomDone, reinterpret_cast<uintptr_t>(header), 0);
    }
}

// Hands every header the driver holds back done; with g_mutex held.
inline void ReturnHeldLocked(const std::shared_ptr<MidiOutPort>& port) {
    // Both lists are copied and cleared first, so the port no longer holds the headers when they
    // are marked done. Stuck buffers are returned before queued ones, and the callbacks go through
    // the worker because g_mutex is held.
    std::vector<MidiHeader*> held(port->stuck.begin(), port->stuck.end());
    held.insert(held.end(), port->streamQueue.begin(), port->streamQueue.end());
    port->stuck.clear();
    port->streamQueue.clear();
    for (MidiHeader* header : held) {
        MarkDone(header);
        NotifyLater(port, kMomDone, reinterpret_cast<uintptr_t>(header), 0);
    }
}

// A null data pointer is accepted only for a buffer of length zero. The size must match exactly,
// which catches a caller built with another layout of the header.
inline bool ValidHeader(const MidiHeader* header, uint32_t size) {
    return header && size == sizeof(MidiHeader) && (header->data || header->bufferLength == 0);
}

inline void FillOutCaps(const Driver& driver, MidiOutCaps* caps, bool mapper) {
    MidiOutCaps c{};
    c.manufacturerId = 0x7FFF;
    c.productId = mapper ? 1 : 2;
    c.driverVersion = 0x0100;
    // A driver name too long for the field is cut and still terminated.
    std::snprintf(c.name, sizeof c.name, "%s", mapper ? "Quorvantis MIDI Mapper" : driver.name.c_str());
    c.technology = mapper ? 5 : 7;
    c.voices = 0;
    c.notes = 0;
    c.channelMask = 0xFFFF;
    c.support = driver.support;
    *caps = c;
}

// Function mode needs a non-null callback. Thread mode accepts any value here, and
// PostThreadMessage later refuses thread id 0.
inline bool ValidMode(uint32_t flags, uintptr_t callback) {
    uint32_t mode = flags & kCallbackTypeMask;
    if (mode == kCallbackFunction)
        return callback != 0;
    return mode == kCallbackNull || mode == kCallbackThread;
}

inline const char* ErrorTextOf(MmResult error) {
    switch (error) {
        case kMmNoError:
            return "The call succeeded.";
        case kMmError:
            return "The driver reported an unspecified error.";
        case kMmBadDeviceId:
            return "There is no MIDI device with that device id.";
        case kMmNotEnabled:
            return "The driver failed to load or is disabled.";
        case kMmAllocated:
            return "The device is already open by another client.";
        case kMmInvalidHandle:
            return "The device handle is not valid.";
        case kMmNoDriver:
            return "No driver is installed for the device.";
        case kMmNoMemory:
            return "The driver could not allocate the memory it needs.";
        case kMmNotSupported:
            return "The driver does not support this function.";
        case kMmBadErrorNumber:
            return "The error number is not known.";
        case kMmInvalidFlag:
            return "A flag passed to the driver is not valid.";
        case kMmInvalidParam:
            return "A parameter passed to the driver is not valid.";
        case kMidiErrUnprepared:
            return "The buffer was not prepared for the device.";
        case kMidiErrStillPlaying:
            return "The device still holds buffers of this client.";
        case kMidiErrNoMap:
            return "There is no MIDI map for the mapper to use.";
        case kMidiErrNotReady:
            return "The device is busy and not ready for more data.";
        case kMidiErrNoDevice:
            return "The device the MIDI map names is not present.";
        case kMidiErrInvalidSetup:
            return "The MIDI setup is not valid.";
        case kMidiErrBadOpenMode:
            return "The call is not possible in the mode the device was opened in.";
        default:
            return nullptr;
    }
}

// Unknown errors leave an empty string and return kMmBadErrorNumber. Text that does not fit is cut
// to size - 1 characters, and the call still succeeds.
inline MmResult ErrorText(MmResult error, char* text, uint32_t size) {
    if (!text || size == 0)
        return kMmInvalidParam;
    const char* message = ErrorTextOf(error);
    if (!message) {
        text[0] = 0;
        return kMmBadErrorNumber;
    }
    std::snprintf(text, size, "%s", message);
    return kMmNoError;
}

// Milliseconds since the first call, not since system start. The 32-bit value wraps after about
// 49.7 days, so compare times by unsigned subtraction.
inline uint32_t SystemClock() {
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

// Expects a port already found by the caller, and g_mutex held, because Injected may change the
// driver's fault list.
inline MmResult PrepareCommon(PortBase* port, MidiHeader* header, uint32_t size, bool stream) {
    if (!ValidHeader(header, size))
        return kMmInvalidParam;
    if (MmResult error = Injected(port->driver, Call::PrepareHeader))
        return error;
    SetHeaderFlags(*header, HeaderFlags(*header) | kMhdrPrepared | (stream ? kMhdrIsStream : 0));
    return kMmNoError;
}

inline MmResult UnprepareCommon(PortBase* port, MidiHeader* header, uint32_t size) {
    if (!ValidHeader(header, size))
        return kMmInvalidParam;
    uint32_t flags = HeaderFlags(*header);
    // A queued header is refused before the injected fault is looked up, so this refusal does not
    // use up a counted fault.
    if (flags & kMhdrInQueue)
        return kMidiErrStillPlaying;
    if (MmResult error = Injected(port->driver, Call::UnprepareHeader))
        return error;
    SetHeaderFlags(*header, flags & ~(kMhdrPrepared | kMhdrIsStream));
    return kMmNoError;
}

// Takes a prepared header that is not queued yet into the driver's queue, after the call's own checks of the
// header; with g_mutex held.
inline MmResult QueueLocked(Driver* driver, MidiHeader* header, Call call) {
    uint32_t flags = HeaderFlags(*header);
    if (!(flags & kMhdrPrepared))
        return kMidiErrUnprepared;
    if (flags & kMhdrInQueue)
        return kMidiErrStillPlaying;
    if (MmResult error = Injected(driver, call))
        return error;
    SetHeaderFlags(*header, (flags | kMhdrInQueue) & ~kMhdrDone);
    return kMmNoError;
}

// A driver told never to finish keeps the queued header until a reset or stop; with g_mutex held.
inline bool KeptByDriverLocked(MidiOutPort& port, MidiHeader* header) {
    if (!port.driver->longNeverDone)
        return false;
    port.stuck.push_back(header);
    return true;
}

}  // namespace midi_ports

namespace midi_ports {

// Opens the driver with that device id on a new port of either side: the checks in the order the system makes
// them, then the port's thread, then the open report, made without g_mutex so that the client may call in.
template <class Port>
MmResult OpenPort(Port** handle, std::shared_ptr<Port> port, uint32_t deviceId, uintptr_t callback,
                  uintptr_t instance, uint32_t flags) {
    {
        std::lock_guard lock(g_mutex);
        if (!handle)
            return kMmInvalidParam;
        *handle = nullptr;
        Driver* driver = Port::DriverOf(deviceId);
        if (!driver)
            return kMmBadDeviceId;
        if (!ValidMode(flags, callback))
            return kMmInvalidFlag;
        if (driver->throwInOpen)
            throw std::runtime_error(std::string("fault inside the MIDI ") + Port::kSide + " driver");
        if (MmResult error = Injected(driver, Call::Open))
            return error;
        if (MmResult error = port->Refusal(*driver))
            return error;
        if (driver->open)
            return kMmAllocated;
        if (driver->jack)
            if (MmResult error = jack_midi::AttachLocked(*driver))
                return error;
        port->driver = driver;
        port->callback = callback;
        port->instance = instance;
        port->mode = flags & kCallbackTypeMask;
        driver->open = true;
        ++driver->stats.opens;
        g_ports[port.get()] = port;
        port->worker.Start(port);
        *handle = port.get();
    }
    Notify(*port, port.get(), Port::kOpenReport, 0, 0);
    return kMmNoError;
}

// Closes a port of either side opened as a stream or not: refused while the driver holds its headers; the
// port's thread makes the callbacks still owed before the close report.
template <class Port>
MmResult ClosePort(Port* handle, bool stream) {
    std::shared_ptr<Port> port;
    {
        std::lock_guard lock(g_mutex);
        port = FindPort<Port>(handle);
        if (!port || port->IsStream() != stream)
            return kMmInvalidHandle;
        if (MmResult error = Injected(port->driver, Call::Close))
            return error;
        if (port->Holding())
            return kMidiErrStillPlaying;
        g_ports.erase(handle);
        if (port->driver->jack)
            jack_midi::DetachLocked(*port->driver);
        port->driver->open = false;
        ++port->driver->stats.closes;
    }
    port->worker.Stop();
    Notify(*port, port.get(), Port::kCloseReport, 0, 0);
    return kMmNoError;
}

inline MmResult OpenOutput(MidiOutHandle* handle, uint32_t deviceId, uintptr_t callback, uintptr_t instance,
                           uint32_t flags, bool stream) {
    auto port = std::make_shared<MidiOutPort>();
    port->stream = stream;
    return OpenPort(handle, std::move(port), deviceId, callback, instance, flags);
}

}  // namespace midi_ports

}  // namespace platform
