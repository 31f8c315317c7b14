// The process's one OSC endpoint. CHAI_OSC=ADDRESS:PORT (or `none`) sets where it listens, with CHAI_OSC_TOKEN
// for its token; without CHAI_OSC the first settings file found (osc/settings_file.h) sets both, and without a
// file it listens on kDefaultEndpoint, loopback only. The library opens it when its first instance is started
// and closes it when the last started instance is released; the calls nest.
#pragma once

#include <optional>
#include <string>

#include "chai/wire/address.h"

namespace CPNS::Osc {

inline constexpr char kDefaultEndpoint[] = "127.0.0.1:9000";

// Opens the endpoint on the first call. A refusal, a bad settings file or a bind failure (the port taken) is
// written to standard error and the system's debug output (never the token) and leaves the in-process network
// working without one; false then.
bool EndpointInstanceStarted();
// Closes the endpoint when the calls balance: its threads are joined, its links released.
void EndpointInstanceReleased();
// Where the endpoint listens, while it is open.
std::optional<CNetAddress> EndpointAddress();
// Why the last opening failed (what was written to standard error); empty when it did not, or while open.
std::string EndpointError();

}  // namespace CPNS::Osc
