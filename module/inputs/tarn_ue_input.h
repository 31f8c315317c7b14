// CTarnUEInput: the base of the inputs that mirror the host. Their engine is the engine part of the user exit
// object, through which they make host calls.
#pragma once

#include <cstdint>

#include <quorvantis/userexit.h>

#include "inputs/chai_input.h"

class CCHAIUserExit;

class CTarnUEInput : public CCHAIInput {
  public:
    ~CTarnUEInput() override;

    // Asks the host whether it offers a feature; 0 when there is no engine.
    static int32_t QueryFeature(CCHAIEngine* engine, FeatureRecord* record, uint32_t flags);

  protected:
    // The user exit object whose engine part the engine is; null for no engine.
    static CCHAIUserExit* UserExit(CCHAIEngine* engine);
};
