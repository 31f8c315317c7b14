// Threads on POSIX: Linux thread ids, nice values as priorities, and message queues kept per thread id.
#include "platform/threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

// Supplies thread ids, sleeping, priorities and message passing between threads. The kernel's
// thread id ties these together: it selects the thread whose nice value is read or set, and it is
// the key under which a message queue is kept. Posting and receiving both go through QueueOf,
// which creates the queue on first use, so either side may come first.
uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

// The address of a static object serves as a non-zero value that stays the same for the life of
// the process.
uintptr_t ModuleInstance() {
    static const char anchor = 0;
    return reinterpret_cast<uintptr_t>(&anchor);
}

void YieldThread() {
    ::sched_yield();
}

void SleepMs(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

// Nice values for each level; a thread that may not lower its nice value keeps what it has.
int NiceOf(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::Highest:
            return -10;
        case ThreadPriority::AboveNormal:
            return -5;
        default:
            return 0;
    }
}

}  // namespace

ThreadPriority GetCurrentThreadPriority() {
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
    // Nice values between the levels round down to the weaker one: -7 is above -10 but not above
    // -5, so it reads as AboveNormal. Positive values read as Normal.
    if (nice <= NiceOf(ThreadPriority::Highest))
        return ThreadPriority::Highest;
    if (nice <= NiceOf(ThreadPriority::AboveNormal))
        return ThreadPriority::AboveNormal;
    return ThreadPriority::Normal;
}

bool SetCurrentThreadPriority(ThreadPriority priority) {
    // On Linux, PRIO_PROCESS with a thread id affects that thread alone, not the whole process.
    // False means the system refused the change.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), NiceOf(priority)) == 0;
}

namespace {

struct MessageQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<ThreadMessage> messages;
};

std::mutex g_queuesMutex;
std::map<uint32_t, std::shared_ptr<MessageQueue>>& Queues() {
    // Allocated once and never destroyed, so threads still running while the process exits can go
    // on using the map.
    static auto* queues = new std::map<uint32_t, std::shared_ptr<MessageQueue>>();
    return *queues;
}

// The map's mutex is held only for the lookup. The shared pointer lets callers then lock the queue
// alone, so a waiting receiver does not hold up other threads.
std::shared_ptr<MessageQueue> QueueOf(uint32_t threadId) {
    std::lock_guard lock(g_queuesMutex);
    auto& slot = Queues()[threadId];
    if (!slot)
        slot = std::make_shared<MessageQueue>();
    return slot;
}

}  // namespace

// True means the message was queued, not that the thread exists or will read it.
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    if (threadId == 0)
        return false;
    auto queue = QueueOf(threadId);
    {
        std::lock_guard lock(queue->mutex);
        queue->messages.push_back({message, wParam, lParam});
    }
    queue->ready.notify_one();
    return true;
}

bool GetThreadMessage(ThreadMessage* message, uint32_t timeoutMs) {
    auto queue = QueueOf(CurrentThreadId());
    std::unique_lock lock(queue->mutex);
    // The condition is tested before waiting, so a message posted earlier is returned at once and
    // a timeout of 0 is a plain poll. On timeout the caller's message is left unchanged.
    if (!queue->ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return !queue->messages.empty(); }))
        return false;
    *message = queue->messages.front();
    queue->messages.pop_front();
    return true;
}

}  // namespace platform
