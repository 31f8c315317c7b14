#include "program.h"

#include <spawn.h>
#include <sys/resource.h>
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

std::size_t RaiseOpenFileLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return wanted;  // the system does not say: nothing to go by
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace qvbridge
