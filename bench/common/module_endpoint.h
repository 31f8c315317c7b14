// The built module started under the host simulator with the network library's OSC endpoint on a free port
// of loopback, as the benchmarks that send it datagrams need it.
#pragma once

#include <cstdint>

#include "module_file.h"
#include "sim_host.h"

namespace qvbench {

struct CEndpointStart {
    int64_t init = 0;        // InitUserExit's answer; 1 when the module started
    bool open = false;       // whether the endpoint is open
    std::uint16_t port = 0;  // its port, when open
};

// Starts `module` under `host` on the host thread with CHAI_OSC set to 127.0.0.1:0 and no token (loopback
// needs none; with one set, every request would need a hello); CHAI_OSC is unset again afterwards.
CEndpointStart StartWithLoopbackEndpoint(CSimHost& host, const CModuleFile& module);

}  // namespace qvbench
