// The step from a controller's tree to the readable layout (readable_path.h): what the layout needs of each
// device, input and control, and the top-level names a controller keeps for its own nodes. quorvantis-ctl
// and the bridge lay out the same tree the same way through it, so both give every control one address.
//
// Threads: pure functions; any thread, no lock.
#pragma once

#include <set>
#include <string>

#include "readable_path.h"
#include "remote_tree.h"

namespace qvclient {

// Top-level segments the bridge keeps for its own nodes (/bridge/...): never a host's, in either program.
const std::set<std::string>& ReservedTop();

// One device as the layout takes it.
qvnaming::CLayoutDevice LayoutOf(const CRemoteDevice& device);
// The tree as the layout takes it; with `completeOnly`, only the devices read whole (the others wait, and
// their children with them).
qvnaming::CLayoutHost LayoutOf(const CRemoteTree& tree, bool completeOnly);

}  // namespace qvclient
