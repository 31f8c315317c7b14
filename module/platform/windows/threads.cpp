// Threads on Windows: the system's thread ids, priorities and thread message queues.
#include "platform/threads.h"

#include <windows.h>
// The system names its ANSI and wide forms through a macro that would rename ours.
#undef PostThreadMessage

namespace platform {

uint32_t CurrentThreadId() {
    return GetCurrentThreadId();
}

// The address of a static inside this module tells the system which module is meant, so code
// linked into a DLL gets the DLL and not the program. The reference count is left alone, so there
// is nothing to release; a failed lookup gives 0.
uintptr_t ModuleInstance() {
    static const char anchor = 0;
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       &anchor, &module);
    return reinterpret_cast<uintptr_t>(module);
}

void YieldThread() {
    SwitchToThread();
}

void SleepMs(uint32_t milliseconds) {
    Sleep(milliseconds);
}

ThreadPriority GetCurrentThreadPriority() {
    const int priority = GetThreadPriority(GetCurrentThread());
    // The error value is a very large positive number and would pass for the highest priority
    // without the second test. Time-critical (15) also counts as Highest, and below normal (-1) as
    // Normal.
    if (priority >= THREAD_PRIORITY_HIGHEST && priority != THREAD_PRIORITY_ERROR_RETURN) {
        return ThreadPriority::Highest;
    }
    if (priority >= THREAD_PRIORITY_ABOVE_NORMAL && priority != THREAD_PRIORITY_ERROR_RETURN) {
        return ThreadPriority::AboveNormal;
    }
    return ThreadPriority::Normal;
}

bool SetCurrentThreadPriority(ThreadPriority priority) {
    int level = THREAD_PRIORITY_NORMAL;
    switch (priority) {
        case ThreadPriority::Highest:
            level = THREAD_PRIORITY_HIGHEST;
            break;
        case ThreadPriority::AboveNormal:
            level = THREAD_PRIORITY_ABOVE_NORMAL;
            break;
        case ThreadPriority::Normal:
            break;
    }
    return SetThreadPriority(GetCurrentThread(), level) != FALSE;
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    return threadId != 0 && ::PostThreadMessageA(threadId, message, wParam, lParam) != FALSE;
}

bool GetThreadMessage(ThreadMessage* message, uint32_t timeoutMs) {
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps: start
    // 0xFFFFFFF0 and now 0x10 give 32 ms.
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        // The first look also gives the thread its queue, if it had none yet.
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            *message = {msg.message, msg.wParam, static_cast<uintptr_t>(msg.lParam)};
            return true;
        }
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) {
            return false;
        }
        // The result is not needed: whatever ended the wait, the loop looks at the queue again and
        // waits only for the time left. A timeout of 0 never gets here.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_POSTMESSAGE);
    }
}

}  // namespace platform
