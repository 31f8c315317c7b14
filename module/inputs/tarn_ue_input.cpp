/*
 * Forwards feature queries to the engine's host port, answering 0 when there is none.
 */
#include "inputs/tarn_ue_input.h"

CTarnUEInput::~CTarnUEInput() = default;

int32_t CTarnUEInput::QueryFeature(CCHAIEngine* engine, int32_t track, int32_t position, const char* token) {
    CHostPort* host = Host(engine);
    return host != nullptr ? host->QueryFeature(track, position, token) : 0;
}
