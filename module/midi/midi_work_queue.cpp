#include "midi/midi_work_queue.h"

#include <algorithm>
#include <new>

#include "base/trace.h"
#include "midi/midi_in_device.h"
#include "platform/threads.h"

namespace {
constexpr int kStopPolls = 20;
constexpr uint32_t kStopPollMs = 50;
}  // namespace

void CMidiReceivePool::Free() {
    delete[] headers;
    delete[] returned;
    if (memory) {
        platform::GlobalUnlockBlock(memory);
        platform::GlobalFreeBlock(memory);
    }
    *this = CMidiReceivePool{};
}

// One work thread's own state. The queue owns it while the thread drains the ring; a thread given up on
// owns it (and the receive pools left with it) and frees it when it ends.
struct CMidiWorkQueue::Worker {
    platform::Event event;
    std::atomic<bool> stop{false};
    std::atomic<bool> abandoned{false};  // set under the queue's section
    std::atomic<bool> finished{false};   // set under the queue's section
    std::vector<CMidiReceivePool> held;  // under the queue's section
    bool ownsItself = false;             // stopped from its own handler, not given up on
    // Driver callbacks about to set the event, which they do outside the section: the state is freed only
    // once none is left. Counted up under the section, only while this is the queue's current worker.
    std::atomic<int> setters{0};

    // For whoever frees it, once it is no longer the queue's current worker.
    void WaitForSetters() const {
        while (setters.load(std::memory_order_acquire) != 0)
            platform::YieldThread();
    }
};

thread_local CMidiWorkQueue::Worker* CMidiWorkQueue::t_self = nullptr;

CMidiWorkQueue& CMidiWorkQueue::Instance() {
    static CMidiWorkQueue* queue = new CMidiWorkQueue();
    return *queue;
}

void CMidiWorkQueue::AddDevice() {
    std::lock_guard life(m_lifeMutex);
    if (m_devices++ == 0) {
        m_ringMemory = platform::GlobalAllocShared(kRingBytes);
        m_lock.Lock();
        m_ring = static_cast<Entry*>(platform::GlobalLockBlock(m_ringMemory));
        m_read = m_write = 0;
        m_lock.Unlock();
    }
}

void CMidiWorkQueue::RemoveDevice() {
    std::lock_guard life(m_lifeMutex);
    if (m_devices == 0 || --m_devices > 0)
        return;
    if (IsRunning())
        StopThread();
    // A thread given up on never reads the ring again, so it can always go.
    if (m_ringMemory) {
        m_lock.Lock();
        m_ring = nullptr;
        m_read = m_write = 0;
        m_lock.Unlock();
        platform::GlobalUnlockBlock(m_ringMemory);
        platform::GlobalFreeBlock(m_ringMemory);
        m_ringMemory = nullptr;
    }
}

bool CMidiWorkQueue::EnsureThread() {
    std::lock_guard life(m_lifeMutex);
    if (IsRunning())
        return true;
    return StartLocked();
}

bool CMidiWorkQueue::StartLocked() {
    TraceMessage(kTraceMidiThread, "Creating MIDI In work thread event handle\n");
    Worker* worker = nullptr;
    try {
        worker = new Worker();
    } catch (...) {
        TraceMessage(kTraceMidiThread, "Error allocating MIDI In work thread event handle\n");
        return false;
    }
    TraceMessage(kTraceMidiThread, "Creating MIDI In work thread\n");
    m_lock.Lock();
    m_worker = worker;
    m_draining = false;
    m_lock.Unlock();
    try {
        m_thread = std::thread([this, worker] { Run(worker); });
    } catch (...) {
        TraceMessage(kTraceMidiThread, "Error creating MIDI In work thread\n");
        m_lock.Lock();
        m_worker = nullptr;
        m_lock.Unlock();
        worker->WaitForSetters();
        delete worker;
        return false;
    }
    m_running.store(true, std::memory_order_release);
    TraceMessage(kTraceMidiThread, "MIDI In work thread crated\n");
    return true;
}

bool CMidiWorkQueue::OnWorkThread() const {
    // A thread given up on no longer drains the ring: it may wait for the one that does, like any other.
    const Worker* self = t_self;
    return self != nullptr && !self->abandoned.load();
}

void CMidiWorkQueue::StopThread() {
    TraceMessage(kTraceMidiThread, "Killing MIDI In work thread\n");
    m_running.store(false, std::memory_order_release);
    m_lock.Lock();
    Worker* worker = m_worker;
    m_lock.Unlock();
    if (!worker)
        return;
    if (t_self == worker) {
        // The last device went from inside a handler: the thread cannot wait for itself. It ends when the
        // handler returns, touching nothing of the queue's, and frees its own state.
        m_lock.Lock();
        worker->stop.store(true);
        worker->ownsItself = true;
        worker->abandoned.store(true);
        m_current = nullptr;
        m_draining = false;
        m_worker = nullptr;
        m_lock.Unlock();
        m_thread.detach();
        return;
    }
    worker->stop.store(true);
    worker->event.Set();
    for (int i = 0; i < kStopPolls && !worker->finished.load(); ++i) {
        TraceMessage(kTraceMidiThread, "Waiting for MIDI In work thread to stop\n");
        platform::SleepMs(kStopPollMs);
    }
    m_lock.Lock();
    bool gaveUp = !worker->finished.load();
    if (gaveUp) {
        worker->abandoned.store(true);
        m_current = nullptr;
        m_draining = false;
    }
    m_worker = nullptr;
    m_lock.Unlock();
    if (gaveUp) {
        // The thread frees its own state when it ends; it touches nothing of the queue's.
        TraceMessage(kTraceMidiThread, "Given up waiting for MIDI In work thread to stop\n");
        m_thread.detach();
        return;
    }
    m_thread.join();
    worker->WaitForSetters();
    delete worker;
}

void CMidiWorkQueue::Register(CMidiInDevice* device) {
    m_lock.Lock();
    try {
        if (std::find(m_registered.begin(), m_registered.end(), device) == m_registered.end())
            m_registered.push_back(device);
    } catch (...) {
        m_lock.Unlock();
        throw;
    }
    m_lock.Unlock();
}

void CMidiWorkQueue::Unregister(CMidiInDevice* device) {
    m_lock.Lock();
    m_registered.erase(std::remove(m_registered.begin(), m_registered.end(), device), m_registered.end());
    m_lock.Unlock();
}

bool CMidiWorkQueue::Push(uint32_t code, CMidiInDevice* device, uintptr_t param1, uintptr_t param2) {
    m_lock.Lock();
    if (std::find(m_registered.begin(), m_registered.end(), device) == m_registered.end()) {
        m_lock.Unlock();
        return false;
    }
    Worker* wake = nullptr;
    bool queued = false;
    size_t next = (m_write + 1) % kSlots;
    if (!m_ring || next == m_read) {
        // The message is lost, but its buffer must go back to the driver or the pool drains away; that
        // takes driver calls, which have no place in a driver callback, so the work thread does it.
        if ((code == platform::kMimLongData || code == platform::kMimLongError) &&
            device->MarkReturned(reinterpret_cast<platform::MidiHeader*>(param1))) {
            m_returns = true;
            wake = m_worker;
        }
    } else {
        m_ring[m_write] = {code, device, param1, param2};
        m_write = next;
        queued = true;
        // Changed only under the critical section, so no locked read-modify-write: that would pull the
        // device's cache line away from the work thread on every message.
        device->m_pending.store(device->m_pending.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
        // A draining work thread looks at the ring again under the section before it waits, so it sees
        // this entry without being woken; only a thread that is waiting, or about to, needs the event.
        if (!m_draining)
            wake = m_worker;
    }
    if (wake)
        wake->setters.fetch_add(1, std::memory_order_relaxed);
    m_lock.Unlock();
    // Set outside the section, or the woken thread would wait for it at once.
    if (wake) {
        wake->event.Set();
        wake->setters.fetch_sub(1, std::memory_order_release);
    }
    return queued;
}

size_t CMidiWorkQueue::Size() {
    m_lock.Lock();
    size_t size = (m_write + kSlots - m_read) % kSlots;
    m_lock.Unlock();
    return size;
}

bool CMidiWorkQueue::Purge(CMidiInDevice* device, bool* closeReport) {
    m_lock.Lock();
    if (m_ring) {
        for (size_t i = m_read; i != m_write; i = (i + 1) % kSlots)
            if (m_ring[i].device == device) {
                if (closeReport && m_ring[i].code == platform::kMimClose)
                    *closeReport = true;
                m_ring[i].device = nullptr;
            }
    }
    device->m_pending.store(0, std::memory_order_relaxed);
    device->m_returnsWaiting.store(false);
    bool busy = m_current == device;
    if (busy)
        m_currentPurged = true;
    m_lock.Unlock();
    return busy;
}

bool CMidiWorkQueue::MayTouchCurrent() const {
    Worker* self = t_self;
    if (!self)
        return true;
    m_lock.Lock();
    bool may = !self->abandoned.load() && !m_currentPurged;
    m_lock.Unlock();
    return may;
}

bool CMidiWorkQueue::AbandonFor(CMidiInDevice* device, const CMidiReceivePool& pool) {
    std::lock_guard life(m_lifeMutex);
    m_lock.Lock();
    Worker* worker = m_worker;
    if (!worker || m_current != device || t_self == worker) {
        m_lock.Unlock();
        return false;
    }
    try {
        worker->held.push_back(pool);
    } catch (...) {
        // Without room for the pool the thread could not free it: better to leak it than free it under
        // the handler.
        worker->held.clear();
    }
    worker->abandoned.store(true);
    // The stuck entry is done with as far as the ring is concerned; the next thread starts after it.
    m_read = (m_read + 1) % kSlots;
    m_current = nullptr;
    m_worker = nullptr;
    m_lock.Unlock();
    m_thread.detach();
    TraceMessage(kTraceMidiThread, "Given up on the MIDI In work thread in a handler; starting another\n");
    // Still marked running meanwhile, so that driver callbacks keep queueing rather than call handlers.
    if (!StartLocked()) {
        m_running.store(false, std::memory_order_release);
        TraceMessage(kTraceMidiThread, "No MIDI In work thread after giving one up\n");
    }
    return true;
}

void CMidiWorkQueue::ReturnBuffers(Worker* worker) {
    // With the section held; released around each device's driver calls.
    m_returns = false;
    for (;;) {
        CMidiInDevice* device = nullptr;
        for (CMidiInDevice* candidate : m_registered)
            if (candidate->m_returnsWaiting.exchange(false)) {
                device = candidate;
                break;
            }
        if (!device)
            return;
        m_current = device;
        m_currentPurged = false;
        m_lock.Unlock();
        device->GiveBackReturned();
        m_lock.Lock();
        if (worker->abandoned.load())
            return;
        m_current = nullptr;
    }
}

void CMidiWorkQueue::Run(Worker* worker) {
    t_self = worker;
    uint32_t id = platform::CurrentThreadId();
    TraceMessage(kTraceMidi, "Starting MIDI Work thread 0x%03X\n", id);
    if (platform::GetCurrentThreadPriority() < platform::ThreadPriority::Highest)
        platform::SetCurrentThreadPriority(platform::ThreadPriority::Highest);
    m_lock.Lock();
    while (!worker->stop.load() && !worker->abandoned.load()) {
        if (m_returns) {
            ReturnBuffers(worker);
            continue;
        }
        if (m_ring && m_read != m_write) {
            m_draining = true;
            Entry entry = m_ring[m_read];
            m_current = entry.device;
            m_currentPurged = false;
            m_lock.Unlock();
            if (entry.device)
                entry.device->OnDriverMessage(static_cast<uint32_t>(entry.code), entry.param1, entry.param2);
            m_lock.Lock();
            // Given up on during the call: the ring and the device belong to others now.
            if (worker->abandoned.load())
                break;
            // A device purged while its handler ran may be gone already.
            if (entry.device && !m_currentPurged) {
                int pending = entry.device->m_pending.load(std::memory_order_relaxed);
                if (pending > 0)
                    entry.device->m_pending.store(pending - 1, std::memory_order_relaxed);
            }
            m_current = nullptr;
            m_read = (m_read + 1) % kSlots;
            continue;
        }
        // Cleared in the same section that found the ring empty: every later entry then sets the event.
        m_draining = false;
        m_lock.Unlock();
        worker->event.Wait();
        m_lock.Lock();
    }
    bool abandoned = worker->abandoned.load();
    if (!abandoned) {
        m_read = m_write;
        m_current = nullptr;
        m_draining = false;
        worker->finished.store(true);
    }
    m_lock.Unlock();
    t_self = nullptr;
    if (abandoned) {
        if (worker->ownsItself) {
            TraceMessage(kTraceMidi, "Clearing MIDI Work thread queue\n");
            TraceMessage(kTraceMidi, "Ending MIDI Work thread 0x%03X\n", id);
        } else {
            TraceMessage(kTraceMidi, "Ending MIDI Work thread 0x%03X given up on\n", id);
        }
        for (CMidiReceivePool& pool : worker->held)
            pool.Free();
        worker->WaitForSetters();
        delete worker;
        return;
    }
    TraceMessage(kTraceMidi, "Clearing MIDI Work thread queue\n");
    TraceMessage(kTraceMidi, "Ending MIDI Work thread 0x%03X\n", id);
}
