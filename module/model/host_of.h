// The model's one way to the host: the user exit object whose engine part a device or input holds.
#pragma once

#include "host/chai_user_exit.h"

inline CCHAIUserExit* HostOf(CCHAIEngine* engine) {
    return engine != nullptr ? static_cast<CCHAIUserExit*>(engine) : nullptr;
}
