#include "support/seh_handler.h"

#include <atomic>

#include "base/trace.h"
#include "platform/threads.h"
#include "support/seh_translator.h"

namespace {

// On from the start; nothing turns it off.
std::atomic<bool> g_translatorEnabled{true};

}  // namespace

CSEHandler::CSEHandler() : m_previous(nullptr), m_installed(false) {
    if (!g_translatorEnabled.load(std::memory_order_relaxed)) {
        return;
    }
    // The translator may run in a signal handler, where the first touch of this thread's staging could
    // allocate: touch it here.
    SEHThreadStaging().records[0].ExceptionCode = 0;
    m_installed = platform::TrySetFaultTranslator(SEHTranslator, &m_previous);
    if (!m_installed)
        TraceMessage(kTraceFault,
                     "CSEHandler: no fault translation on thread 0x%03X, the platform had no room\n",
                     platform::CurrentThreadId());
}

CSEHandler::~CSEHandler() {
    if (m_installed) {
        platform::SetFaultTranslator(m_previous);
    }
}
