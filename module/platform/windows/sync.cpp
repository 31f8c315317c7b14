// The system's critical section and auto-reset event.
#include "platform/sync.h"

#include <windows.h>

#include <new>

namespace platform {

struct CriticalSection::Impl {
    CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : m_impl(std::make_unique<Impl>()) {
    InitializeCriticalSection(&m_impl->section);
}

CriticalSection::~CriticalSection() {
    DeleteCriticalSection(&m_impl->section);
}

bool CriticalSection::SetSpinCount(uint32_t count) {
    SetCriticalSectionSpinCount(&m_impl->section, count);
    // With one processor the system ignores the count: nothing could release the section while we spin.
    return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) > 1;
}

void CriticalSection::Enter() {
    EnterCriticalSection(&m_impl->section);
}

void CriticalSection::Leave() {
    LeaveCriticalSection(&m_impl->section);
}

struct Event::Impl {
    HANDLE handle = nullptr;
};

Event::Event() : m_impl(std::make_unique<Impl>()) {
    m_impl->handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_impl->handle == nullptr) {
        throw std::bad_alloc();
    }
}

Event::~Event() {
    CloseHandle(m_impl->handle);
}

void Event::Set() {
    SetEvent(m_impl->handle);
}

bool Event::Wait(uint32_t timeoutMs) {
    return WaitForSingleObject(m_impl->handle, timeoutMs == kInfinite ? INFINITE : timeoutMs) ==
           WAIT_OBJECT_0;
}

}  // namespace platform
