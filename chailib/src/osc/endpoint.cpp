#include "osc/endpoint.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "osc/controller_backend.h"
#include "osc/server.h"

namespace CPNS::Osc {

namespace {

struct CEndpointState {
    std::mutex mutex;
    int started = 0;
    CControllerBackend backend;
    std::unique_ptr<COscServer> server;
    std::string error;  // of the last opening
};

CEndpointState& State() {
    static CEndpointState* state = new CEndpointState();  // never destroyed: releases may come at exit
    return *state;
}

}  // namespace

bool EndpointInstanceStarted() {
    CEndpointState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.started++ > 0) {
        return state.server != nullptr;
    }
    state.error.clear();
    const char* where = std::getenv("CHAI_OSC");
    if (where == nullptr || *where == '\0') {
        return false;
    }
    std::string error;
    std::optional<CNetAddress> bind = ParseEndpoint(where, error);
    if (bind) {
        COscConfig config;
        config.bind = *bind;
        const char* token = std::getenv("CHAI_OSC_TOKEN");
        config.token = token != nullptr ? token : "";
        state.server = COscServer::Open(state.backend, std::move(config), error);
    }
    if (state.server == nullptr) {
        // Said of the address, not of the variable: a host program may have set it from its own option.
        std::fprintf(stderr, "chai: no OSC endpoint at %s: %s\n", where, error.c_str());
        state.error = error;
        return false;
    }
    std::fprintf(stderr, "chai: OSC endpoint on %s\n", state.server->Address().ToString().c_str());
    return true;
}

void EndpointInstanceReleased() {
    CEndpointState& state = State();
    // Closed under the lock, so that a start right after finds the port free again.
    std::lock_guard lock(state.mutex);
    if (state.started == 0 || --state.started > 0) {
        return;
    }
    state.server.reset();
    state.error.clear();
}

std::optional<CNetAddress> EndpointAddress() {
    CEndpointState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.server == nullptr) {
        return std::nullopt;
    }
    return state.server->Address();
}

std::string EndpointError() {
    CEndpointState& state = State();
    std::lock_guard lock(state.mutex);
    return state.error;
}

}  // namespace CPNS::Osc
