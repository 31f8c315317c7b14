// The process's one OSC endpoint, as the environment sets it: CHAI_OSC=ADDRESS:PORT (unset: none) and, for an
// address beyond loopback, CHAI_OSC_TOKEN. The library opens it when its first instance is started and
// closes it when the last started instance is released; the calls nest.
#pragma once

#include <optional>
#include <string>

#include "chai/wire/address.h"

namespace CPNS::Osc {

// Opens the endpoint on the first call. A refusal or a bind failure is written to standard error (never the
// token) and leaves the in-process network working without one; false then.
bool EndpointInstanceStarted();
// Closes the endpoint when the calls balance: its threads are joined, its links released.
void EndpointInstanceReleased();
// Where the endpoint listens, while it is open.
std::optional<CNetAddress> EndpointAddress();
// Why the last opening failed (what was written to standard error); empty when it did not, or while open.
std::string EndpointError();

}  // namespace CPNS::Osc
