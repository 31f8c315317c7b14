// quorvantis-ctl's commands over one link to the host. Each prints to `out` and throws CCtlError when it
// cannot do what was asked.
#pragma once

#include <atomic>
#include <ostream>

#include "options.h"

namespace qvctl {

// Runs the command of the options; `stop` (set from a signal handler) ends watch and learn on early.
// Returns the exit status; errors are thrown as CCtlError.
int RunCommand(const COptions& options, std::ostream& out, const std::atomic<bool>& stop);

}  // namespace qvctl
