// The queue that carries driver messages of every input device opened with a function callback to one
// high-priority work thread: a ring of 4096 entries of which 4095 can wait, one critical section, one event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "midi/crit_sec.h"
#include "platform/memory.h"
#include "platform/sync.h"

class CMidiInDevice;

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
    bool OnWorkThread() const;

    // From the driver callback: false when the ring is full (the message is dropped).
    bool Push(uint32_t code, CMidiInDevice* device, uintptr_t param1, uintptr_t param2);
    // Entries waiting now.
    size_t Size();
    // Forgets every waiting entry of the device and tells whether its handler runs right now.
    bool Purge(CMidiInDevice* device);

  private:
    CMidiWorkQueue() = default;
    void Run();
    void StopThread();

    std::mutex m_lifeMutex;  // device count, thread start and stop
    int m_devices = 0;
    platform::GlobalHandle m_ringMemory = nullptr;

    CCritSec m_lock;  // the ring, its pointers and the devices' pending counts
    Entry* m_ring = nullptr;
    size_t m_read = 0;
    size_t m_write = 0;
    CMidiInDevice* m_current = nullptr;
    bool m_draining = false;  // the work thread takes entries and checks the ring again before it waits

    platform::Event* m_event = nullptr;
    std::thread m_thread;
    std::atomic<uint32_t> m_threadId{0};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
};
