#include "midi/midi_work_queue.h"

#include <new>

#include "host/trace.h"
#include "midi/midi_in_device.h"
#include "platform/threads.h"

namespace {
constexpr int kStopPolls = 20;
constexpr uint32_t kStopPollMs = 50;
}  // namespace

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
    bool stopped = true;
    if (IsRunning()) {
        StopThread();
        stopped = !m_thread.joinable();
    }
    // A thread that would not stop may still read the ring; it stays allocated then.
    if (stopped && m_ringMemory) {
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
    if (m_thread.joinable())  // a thread that never stopped still owns the old event
        return false;
    TraceMessage(kTraceMidiThread, "Creating MIDI In work thread event handle\n");
    m_event = new (std::nothrow) platform::Event();
    if (!m_event) {
        TraceMessage(kTraceMidiThread, "Error allocating MIDI In work thread event handle\n");
        return false;
    }
    TraceMessage(kTraceMidiThread, "Creating MIDI In work thread\n");
    m_stop.store(false);
    // A thread given up on while stuck in a handler may have left the flag set; the new one must be woken.
    m_lock.Lock();
    m_draining = false;
    m_lock.Unlock();
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        TraceMessage(kTraceMidiThread, "Error creating MIDI In work thread\n");
        delete m_event;
        m_event = nullptr;
        return false;
    }
    m_running.store(true, std::memory_order_release);
    TraceMessage(kTraceMidiThread, "MIDI In work thread crated\n");
    return true;
}

bool CMidiWorkQueue::OnWorkThread() const {
    return IsRunning() && m_threadId.load() == platform::CurrentThreadId();
}

void CMidiWorkQueue::StopThread() {
    TraceMessage(kTraceMidiThread, "Killing MIDI In work thread\n");
    m_running.store(false, std::memory_order_release);
    m_stop.store(true);
    m_event->Set();
    for (int i = 0; i < kStopPolls && m_stop.load(); ++i) {
        TraceMessage(kTraceMidiThread, "Waiting for MIDI In work thread to stop\n");
        platform::SleepMs(kStopPollMs);
    }
    if (m_stop.load()) {
        // Leave the thread its event; freeing it under a running thread would be worse than the leak.
        TraceMessage(kTraceMidiThread, "Given up waiting for MIDI In work thread to stop\n");
        m_thread.detach();
        m_event = nullptr;
        return;
    }
    m_thread.join();
    delete m_event;
    m_event = nullptr;
}

bool CMidiWorkQueue::Push(uint32_t code, CMidiInDevice* device, uintptr_t param1, uintptr_t param2) {
    m_lock.Lock();
    size_t next = (m_write + 1) % kSlots;
    if (!m_ring || next == m_read) {
        m_lock.Unlock();
        return false;
    }
    m_ring[m_write] = {code, device, param1, param2};
    m_write = next;
    // Changed only under the critical section, so no locked read-modify-write: that would pull the device's
    // cache line away from the work thread on every message.
    device->m_pending.store(device->m_pending.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // A draining work thread looks at the ring again under the section before it waits, so it sees this
    // entry without being woken; only a thread that is waiting, or about to, needs the event.
    platform::Event* event = m_draining ? nullptr : m_event;
    m_lock.Unlock();
    if (event)
        event->Set();
    return true;
}

size_t CMidiWorkQueue::Size() {
    m_lock.Lock();
    size_t size = (m_write + kSlots - m_read) % kSlots;
    m_lock.Unlock();
    return size;
}

bool CMidiWorkQueue::Purge(CMidiInDevice* device) {
    m_lock.Lock();
    if (m_ring) {
        for (size_t i = m_read; i != m_write; i = (i + 1) % kSlots)
            if (m_ring[i].device == device)
                m_ring[i].device = nullptr;
    }
    device->m_pending.store(0, std::memory_order_relaxed);
    bool busy = m_current == device;
    m_lock.Unlock();
    return busy;
}

void CMidiWorkQueue::Run() {
    uint32_t id = platform::CurrentThreadId();
    m_threadId.store(id);
    TraceMessage(kTraceMidi, "Starting MIDI Work thread 0x%03X\n", id);
    if (platform::GetCurrentThreadPriority() < platform::ThreadPriority::Highest)
        platform::SetCurrentThreadPriority(platform::ThreadPriority::Highest);
    platform::Event* event = m_event;
    while (!m_stop.load()) {
        event->Wait();
        m_lock.Lock();
        m_draining = true;
        while (m_ring && m_read != m_write && !m_stop.load()) {
            Entry entry = m_ring[m_read];
            m_current = entry.device;
            m_lock.Unlock();
            if (entry.device)
                entry.device->OnDriverMessage(static_cast<uint32_t>(entry.code), entry.param1, entry.param2);
            m_lock.Lock();
            m_current = nullptr;
            // Read again: a closing device may have been purged while its handler ran.
            CMidiInDevice* device = m_ring ? m_ring[m_read].device : nullptr;
            m_read = (m_read + 1) % kSlots;
            if (device) {
                int pending = device->m_pending.load(std::memory_order_relaxed);
                if (pending > 0)
                    device->m_pending.store(pending - 1, std::memory_order_relaxed);
            }
        }
        // Cleared in the same section that found the ring empty: every later entry then sets the event.
        m_draining = false;
        m_lock.Unlock();
    }
    TraceMessage(kTraceMidi, "Clearing MIDI Work thread queue\n");
    m_lock.Lock();
    m_read = m_write;
    m_lock.Unlock();
    m_threadId.store(0);
    TraceMessage(kTraceMidi, "Ending MIDI Work thread 0x%03X\n", id);
    m_stop.store(false);
}
