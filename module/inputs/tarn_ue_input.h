// CTarnUEInput: the base of the inputs that mirror the host. They reach the host through their engine's host
// port and know nothing more of the user exit.
#pragma once

#include <cstdint>

#include "base/host_port.h"
#include "chai/chai_engine.h"
#include "inputs/chai_input.h"

class CTarnUEInput : public CCHAIInput {
  public:
    ~CTarnUEInput() override;

    // Asks the host whether it offers `token` for a track (position -1) or a plug-in; 0 when there is no
    // engine or the engine has no host.
    static int32_t QueryFeature(CCHAIEngine* engine, int32_t track, int32_t position, const char* token);

  protected:
    // The engine's host port; null for no engine.
    static CHostPort* Host(CCHAIEngine* engine) { return HostOf(engine); }
};
