/*
 * Starts the module on the host's thread with port 0, which lets the system choose a free one,
 * then asks the network library which address it got.
 */
#include "module_endpoint.h"

#include <cstdlib>
#include <string>

#include "chai/endpoint.h"

namespace qvbench {

CEndpointStart StartWithLoopbackEndpoint(CSimHost& host, const CModuleFile& module) {
    ::setenv("CHAI_OSC", "127.0.0.1:0", 1);
    ::unsetenv("CHAI_OSC_TOKEN");
    CEndpointStart started;
    host.RunOnHostThread([&] {
        host.Start(module.Entry());
        started.init = host.Dispatch(OpInitUserExit);
    });
    CPT::UTF8String address, reason;
    started.open = CPNS::OscEndpoint::Query(address, reason) == CPNS::OscEndpoint::State::Open;
    ::unsetenv("CHAI_OSC");
    if (started.open) {
        const std::string text = address.c_str();
        started.port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
    }
    return started;
}

}  // namespace qvbench
