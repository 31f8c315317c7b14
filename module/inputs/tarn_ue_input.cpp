#include "inputs/tarn_ue_input.h"

#include "host/chai_user_exit.h"

CTarnUEInput::~CTarnUEInput() = default;

CCHAIUserExit* CTarnUEInput::UserExit(CCHAIEngine* engine) {
    return engine != nullptr ? static_cast<CCHAIUserExit*>(engine) : nullptr;
}

int32_t CTarnUEInput::QueryFeature(CCHAIEngine* engine, FeatureRecord* record, uint32_t flags) {
    CCHAIUserExit* userExit = UserExit(engine);
    if (userExit == nullptr) {
        return 0;
    }
    return static_cast<int32_t>(userExit->QueryFeature(record, flags));
}
