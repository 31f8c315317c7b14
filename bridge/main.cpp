// quorvantis-bridge: serves one or more hosts' published trees as a standard OSC address space (OSCQuery over
// HTTP and WebSocket, plain OSC over UDP) until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>

#include "bridge.h"
#include "connect/connect_info.h"
#include "host_link.h"
#include "options.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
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
    boost::asio::io_context io;
    // Caught from before the first line goes out: whoever reads it may stop the bridge at once.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    qvbridge::CBridge bridge(io, options);
    if (!bridge.Start(error)) {
        std::cerr << "quorvantis-bridge: " << error << "\n";
        return 1;
    }
    auto http = bridge.HttpAddress();
    auto osc = bridge.OscAddress();
    qvbridge::PrintServing(std::cout, qvbridge::ToEndpoint(http).address(), http.port, osc.ToString());
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) {
            bridge.Stop();  // the goodbyes go out at once; idle HTTP connections need not be waited for
            io.stop();
        }
    });
    io.run();
    if (!bridge.Failure().empty()) {
        std::cerr << "quorvantis-bridge: " << bridge.Failure() << "\n";
        return 1;
    }
    return 0;
}
