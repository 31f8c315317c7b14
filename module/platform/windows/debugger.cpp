// The system knows whether a debugger is attached.
#include "platform/debugger.h"

#include <windows.h>

namespace platform {

bool IsDebuggerPresent() {
    return ::IsDebuggerPresent() != FALSE;
}

}  // namespace platform
