// A tracer (a debugger, or strace) shows as a non-zero TracerPid in the process status.
#include "platform/debugger.h"

#include <fstream>
#include <string>

namespace platform {

bool IsDebuggerPresent() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stol(line.substr(10)) != 0;
    }
    return false;
}

}  // namespace platform
