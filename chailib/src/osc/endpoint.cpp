#include "osc/endpoint.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "chai/wire/token_strength.h"
#include "osc/controller_backend.h"
#include "osc/error_line.h"
#include "osc/server.h"
#include "osc/settings_file.h"

namespace CPNS::Osc {

namespace {

// The server is opened on backend, which stays in place when the server is closed and serves the
// next opening.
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

// What the endpoint is asked to be, and who asked (for the messages).
struct CRequest {
    std::string where;  // ADDRESS:PORT, or "none"
    std::string token;
    std::string source;  // " (FILE)", " (the default)"; empty for the environment
    std::string error;   // a settings file that could not be used: no endpoint
};

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

CRequest Requested() {
    CRequest request;
    request.where = Environment("CHAI_OSC");
    request.token = Environment("CHAI_OSC_TOKEN");
    if (!request.where.empty()) {
        return request;
    }
    for (const std::filesystem::path& file : SettingsFileCandidates()) {
        std::error_code failed;
        if (!std::filesystem::exists(file, failed)) {
            continue;
        }
        request.source = " (" + PathText(file) + ")";
        std::optional<CEndpointSettings> settings = ReadSettingsFile(file, request.error);
        if (!settings) {
            return request;
        }
        request.where = settings->endpoint.empty() ? kDefaultEndpoint : settings->endpoint;
        if (!settings->token.empty()) {
            std::string why;
            if (!TokenStrongEnough(settings->token, why)) {
                request.error = "refusing the token in " + PathText(file) + ": " + why;
                return request;
            }
            request.token = settings->token;
        }
        return request;
    }
    request.where = kDefaultEndpoint;
    request.source = " (the default)";
    return request;
}

}  // namespace

bool EndpointInstanceStarted() {
    CEndpointState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.started++ > 0) {
        return state.server != nullptr;
    }
    state.error.clear();
    CRequest request = Requested();
    if (request.error.empty() && request.where == "none") {
        return false;
    }
    std::string error = request.error;
    if (error.empty()) {
        if (std::optional<CNetAddress> bind = ParseEndpoint(request.where, error)) {
            COscConfig config;
            config.bind = *bind;
            config.token = request.token;
            state.server = COscServer::Open(state.backend, std::move(config), error);
        }
    }
    if (state.server == nullptr) {
        // Said of the address, not of the variable: a host program may have set it from its own option. A
        // settings file's own errors name the file already.
        WriteNoticeLine(!request.error.empty()
                            ? "no OSC endpoint: " + error
                            : "no OSC endpoint at " + request.where + request.source + ": " + error);
        state.error = error;
        return false;
    }
    WriteNoticeLine("OSC endpoint on " + state.server->Address().ToString() + request.source);
    return true;
}

void EndpointInstanceReleased() {
    CEndpointState& state = State();
    // Closed under the lock, so that a start right after finds the port free again.
    std::lock_guard lock(state.mutex);
    // A release without a start is ignored, so the count stays at zero or above. After two starts
    // the first release only lowers it to 1, and the second closes the server.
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

// Returns a copy taken under the lock. The text lasts until the last release, and is empty when no
// endpoint was asked for.
std::string EndpointError() {
    CEndpointState& state = State();
    std::lock_guard lock(state.mutex);
    return state.error;
}

}  // namespace CPNS::Osc
