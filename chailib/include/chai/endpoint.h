// The process's OSC endpoint, which the library opens from CHAI_OSC when its first instance is started: where
// it listens, or why it could not open. For a host program that tells its user where controllers connect.
#pragma once

#include "chai/export.h"
#include "chai/types.h"

namespace CPNS {

class CHAI_API OscEndpoint {
  public:
    enum class State {
        None,    // not asked for (CHAI_OSC unset), or no instance started
        Open,    // address is where it listens, e.g. "127.0.0.1:40123"
        Failed,  // reason says why (refused beyond loopback without a token, the bind failed, a bad address)
    };
    static State Query(CPT::UTF8String& address, CPT::UTF8String& reason);
};

}  // namespace CPNS
