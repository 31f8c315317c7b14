// A snapshot of what the bridge mirrors: every settable value under one node of the readable address space
// (the tempo, banks, performances, programs, parameters, text controls with a value), read from the
// mirrors, and the plug-ins that stand there: each one's place in its chain and, where the bridge knows it,
// the load item that loaded it.
#pragma once

#include <string>
#include <vector>

#include "address_space.h"
#include "load_links.h"
#include "mirror.h"
#include "snapshot.h"

namespace qvbridge {

// The values under `subtree` ("/" for everything but the bridge's own nodes) into `out` (its name and time
// are the caller's); false with the reason when there is no such node or it is the bridge's own.
bool Capture(const CAddressSpace& space, const std::vector<const CMirror*>& mirrors,
             const std::string& subtree, qvsnap::CSnapshot& out, std::string& error,
             const CLoadLinks* links = nullptr);

}  // namespace qvbridge
