// quorvantis-bridge: serves one or more hosts' published trees as a standard OSC address space (OSCQuery over
// HTTP and WebSocket, plain OSC over UDP) until SIGINT or SIGTERM (Ctrl+C, Ctrl+Break or closing the console
// on Windows).
#include <boost/asio/io_context.hpp>
#include <iostream>

#include "bridge.h"
#include "connect/connect_info.h"
#include "host_link.h"
#include "options.h"
#include "oscquery_server.h"
#include "program.h"
#include "program_arguments.h"
#include "stop_request.h"

int main(int argc, char** argv) {
    std::vector<std::string> args = qvclient::ProgramArguments(argc, argv);
    qvbridge::COptions options;
    std::string error;
    if (!qvbridge::ParseOptions(args, options, error)) {
        std::cerr << "quorvantis-bridge: " << error << "\n" << qvbridge::Usage();
        return 2;
    }
    if (options.help) {
        std::cout << qvbridge::Usage();
        return 0;
    }
    if (options.version) {
        std::cout << "quorvantis-bridge " << QV_VERSION << "\n";
        return 0;
    }
    // A map that cannot be read is the user's to mend; it is left exactly as it is.
    if (!qvbridge::LoadMidiMap(options, error)) {
        std::cerr << "quorvantis-bridge: " << error << "\n";
        return 2;
    }
    // Every WebSocket client is a socket: room for as many as --ws-clients says, beside the HTTP connections,
    // the hosts' sockets and the files. When the system grants fewer, the bound is what fits, said once.
    const std::size_t reserve = qvbridge::kMaxHttpConnections + 192;
    const std::size_t wanted = options.wsClients + reserve;
    if (const std::size_t room = qvbridge::RaiseOpenFileLimit(wanted); room < wanted) {
        const std::size_t fits = room > reserve + 1 ? room - reserve : 1;
        std::cerr << "quorvantis-bridge: the open-file limit (" << room << ") is short of the " << wanted
                  << " that --ws-clients " << options.wsClients << " needs: at most " << fits
                  << " WebSocket clients (raise the hard limit, ulimit -Hn, to serve more)\n";
        options.wsClients = fits;
    }
    boost::asio::io_context io;
    // Caught from before the first line goes out: whoever reads it may stop the bridge at once. The request is
    // carried out on the loop, which runs once the bridge has started.
    qvbridge::CBridge* running = nullptr;
    qvbridge::CStopRequest stopRequest(io, [&] {
        if (running != nullptr) {
            running->Stop();  // the goodbyes go out at once; idle HTTP connections need not be waited for
        }
        io.stop();
    });
    qvbridge::CBridge bridge(io, options);
    if (!bridge.Start(error)) {
        std::cerr << "quorvantis-bridge: " << error << "\n";
        return 1;
    }
    running = &bridge;
    auto http = bridge.HttpAddress();
    auto osc = bridge.OscAddress();
    qvbridge::PrintServing(std::cout, qvbridge::ToEndpoint(http).address(), http.port, osc.ToString());
    if (options.open) {
        // Served on every address: this machine's browser takes it on loopback.
        std::string where = http.ToString();
        for (const auto& [any, loopback] :
             {std::pair{"0.0.0.0:", "127.0.0.1:"}, {"[0:0:0:0:0:0:0:0]:", "[::1]:"}}) {
            if (where.rfind(any, 0) == 0) {
                where = loopback + where.substr(std::string(any).size());
            }
        }
        const std::string page = "http://" + where + "/ui/";
        std::cout << "web surface: " << page << "\n" << std::flush;
        if (std::string why; !qvbridge::OpenInBrowser(page, why)) {
            std::cerr << "quorvantis-bridge: --open: " << why << "\n";
        }
    }
    io.run();
    stopRequest.Finished();
    if (!bridge.Failure().empty()) {
        std::cerr << "quorvantis-bridge: " << bridge.Failure() << "\n";
        return 1;
    }
    return 0;
}
