#pragma once
// Scope guard: while it exists, processor faults on the thread that made it are thrown as CSEHException.
//
// Only code built for it can be left by such a throw: with -fnon-call-exceptions (GCC, Clang) or /EHa (MSVC)
// on the code that may fault. Elsewhere a fault still ends the process.

#include "platform/faults.h"

class CSEHandler {
  public:
    CSEHandler();
    virtual ~CSEHandler();
    CSEHandler(const CSEHandler&) = delete;
    CSEHandler& operator=(const CSEHandler&) = delete;

    // False when the platform could not hook this thread (no free slot): faults then go their normal way.
    bool IsInstalled() const { return m_installed; }

  private:
    platform::FaultTranslator m_previous;
    bool m_installed;
};
