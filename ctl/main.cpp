// quorvantis-ctl: a remote controller of a published host over the OSC wire protocol. Lists the tree, reads
// and sets values, selects items, watches the pushes and switches global learning.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "console.h"
#include "link.h"
#include "options.h"
#include "program_arguments.h"

namespace {

std::atomic<bool> g_stop{false};

}  // namespace

int main(int argc, char** argv) {
    qvctl::PrepareConsole(g_stop);
    std::vector<std::string> args = qvclient::ProgramArguments(argc, argv);
    try {
        qvctl::COptions options = qvctl::ParseOptions(args, std::getenv("CHAI_OSC_TOKEN"));
        if (options.command == qvctl::Command::None) {
            std::fputs(qvctl::Usage().c_str(), stderr);
            return 2;
        }
        int status = qvctl::RunCommand(options, std::cout, g_stop);
        std::cout.flush();
        return std::cout.good() ? status : 1;
    } catch (const qvctl::CCtlError& e) {
        std::cout.flush();
        std::fprintf(stderr, "quorvantis-ctl: %s\n", e.text.c_str());
        return static_cast<int>(e.kind);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::fprintf(stderr, "quorvantis-ctl: %s\n", e.what());
        return 1;
    }
}
