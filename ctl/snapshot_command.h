// quorvantis-ctl snapshot save|recall|list|delete: through quorvantis-bridge (--bridge, its plain OSC port),
// or on its own against the host, reading and setting the tree itself, with the same files as the bridge.
#pragma once

#include <ostream>

#include "options.h"

namespace qvctl {

// Returns the exit status; errors are thrown as CCtlError.
int RunSnapshot(const COptions& options, std::ostream& out);

}  // namespace qvctl
