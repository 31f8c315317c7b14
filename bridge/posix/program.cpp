#include "program.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <system_error>

extern char** environ;

namespace qvbridge {

std::filesystem::path ProgramFolder() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

bool OpenInBrowser(const std::string& url, std::string& error) {
    // The desktop's opener, started with the address as its one argument (no shell). It is not waited for
    // beyond its start; a child left over is reaped by the system when the bridge ends.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (failed != 0) {
        error = "cannot start xdg-open: " + std::string(std::strerror(failed));
        return false;
    }
    return true;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace qvbridge
