// The queue that carries driver messages of every input device opened with a function callback to one
// high-priority work thread: a ring of 4096 entries of which 4095 can wait, one critical section, one event.
// A work thread stuck in a handler can be given up on: it is left to finish that call, then ends without
// touching the ring, and a new thread takes the ring over, so exactly one thread drains it at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/crit_sec.h"
#include "platform/memory.h"
#include "platform/midi.h"
#include "platform/sync.h"

class CMidiInDevice;

// A device's receive buffers: one global block of headers and data, the array of header pointers, and
// one flag per buffer set when the buffer waits to go back to the driver.
struct CMidiReceivePool {
    platform::GlobalHandle memory = nullptr;
    platform::MidiHeader** headers = nullptr;
    std::atomic<uint8_t>* returned = nullptr;
    void Free();
};

class CMidiWorkQueue {
  public:
    static constexpr size_t kRingBytes = 0x20000;
    struct Entry {
        uint64_t code;
        CMidiInDevice* device;
        uint64_t param1;
        uint64_t param2;
    };
    static_assert(sizeof(Entry) == 32);
    static constexpr size_t kSlots = kRingBytes / sizeof(Entry);
    static constexpr size_t kCapacity = kSlots - 1;

    static CMidiWorkQueue& Instance();

    // Input devices count themselves in and out: the first allocates the ring, the last frees it and stops
    // the work thread.
    void AddDevice();
    void RemoveDevice();

    // Starts the work thread unless it runs; false when it cannot run.
    bool EnsureThread();
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    // True on the work thread that drains the ring (not on one given up on that still finishes its call).
    bool OnWorkThread() const;

    // An open device is known to the queue from before its driver opens until its close is done: driver
    // reports for a device it does not know are dropped without touching the device.
    void Register(CMidiInDevice* device);
    void Unregister(CMidiInDevice* device);

    // From the driver callback: queues the message, or when the ring is full drops it (false) and, for a
    // receive buffer, marks the buffer for the work thread to give back to the driver.
    bool Push(uint32_t code, CMidiInDevice* device, uintptr_t param1, uintptr_t param2);
    // Entries waiting now.
    size_t Size();
    // Forgets every waiting entry of the device (and its buffers waiting to go back); tells whether its
    // handler runs right now, and in closeReport whether its close report was among them. Once purged,
    // the work thread does not touch the device after that handler.
    bool Purge(CMidiInDevice* device, bool* closeReport = nullptr);
    // On the work thread, after a handler returned: false when the handler's device was purged (closed,
    // maybe destroyed) meanwhile or the thread was given up on, so the device must not be touched again.
    bool MayTouchCurrent() const;
    // Gives up on the work thread while it runs a handler of the device: the thread is left to finish it
    // and end, holding the device's receive pool (freed when it ends); a new thread drains the ring.
    // False when that handler no longer runs (the pool stays with the caller).
    bool AbandonFor(CMidiInDevice* device, const CMidiReceivePool& pool);

  private:
    struct Worker;
    static thread_local Worker* t_self;

    CMidiWorkQueue() = default;
    void Run(Worker* worker);
    void StopThread();
    bool StartLocked();
    void ReturnBuffers(Worker* worker);

    std::mutex m_lifeMutex;  // device count, thread start and stop
    int m_devices = 0;
    platform::GlobalHandle m_ringMemory = nullptr;

    mutable CCritSec
        m_lock;  // the ring, its pointers, the registry, the current worker and the pending counts
    Entry* m_ring = nullptr;
    size_t m_read = 0;
    size_t m_write = 0;
    CMidiInDevice* m_current = nullptr;
    bool m_currentPurged = false;
    bool m_draining = false;  // the work thread takes entries and checks the ring again before it waits
    bool m_returns = false;   // some device has receive buffers to give back
    std::vector<CMidiInDevice*> m_registered;

    Worker* m_worker = nullptr;  // the thread that drains the ring
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};
