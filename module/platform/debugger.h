// Whether a debugger is attached to this process.
#pragma once

namespace platform {

bool IsDebuggerPresent();

}  // namespace platform
