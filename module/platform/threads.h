// Threads: ids, priorities, yielding and sleeping, and per-thread message queues (the receiving end of a
// driver's thread callback).
#pragma once

#include <cstdint>

namespace platform {

// The calling thread's system id.
uint32_t CurrentThreadId();

// Handle of this module as the system knows it (the default instance of a thread callback).
uintptr_t ModuleInstance();

void YieldThread();
void SleepMs(uint32_t milliseconds);

enum class ThreadPriority { Normal = 0, AboveNormal = 1, Highest = 2 };

// The priority the calling thread runs at, as far as the system lets us know it.
ThreadPriority GetCurrentThreadPriority();
// Asks for a priority; false when the system refuses (raising it may need privileges).
bool SetCurrentThreadPriority(ThreadPriority priority);

struct ThreadMessage {
    uint32_t message;
    uintptr_t wParam;
    uintptr_t lParam;
};

// Queues a message for a thread; false when no thread has that id.
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, uintptr_t lParam);
// Takes the next message of the calling thread's queue, waiting up to the given time; false on timeout.
bool GetThreadMessage(ThreadMessage* message, uint32_t timeoutMs);

}  // namespace platform
