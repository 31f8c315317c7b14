/*
 * Loads the module library, sets the environment and reads command input on POSIX. A command input
 * is opened first, from a path, from standard input or as none, and opening also installs the
 * signal handlers. ReadSome then blocks until bytes, the end or a signal comes. The signal pipe is
 * shared by the whole process and made once.
 */
#include "host_os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace hostos {

void* OpenLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW makes unresolved functions fail here, where the error can be told, rather than at
    // their first call; RTLD_LOCAL keeps the module's symbols from resolving those of libraries
    // loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "cannot load " + path;
    }
    return library;
}

void* FindSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void CloseLibrary(void* library) {
    dlclose(library);
}

// ../lib/libQuorvantis.so beside this program.
std::string DefaultModulePath() {
    char self[PATH_MAX];
    // readlink writes no closing zero, so the path below is built from the length.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "libQuorvantis.so";
    }
    std::string path(self, static_cast<std::size_t>(length));
    std::size_t slash = path.rfind('/');
    // "/opt/q/bin/host" is cut to "/opt/q/bin", which gives "/opt/q/bin/../lib/libQuorvantis.so".
    path.resize(slash == std::string::npos ? 0 : slash);
    return path + "/../lib/libQuorvantis.so";
}

bool SetEnvironment(const char* name, const char* value) {
    return setenv(name, value, 1) == 0;
}

namespace {

// SIGINT and SIGTERM reach the command loop through this pipe.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it does no more than write, which POSIX allows there.
void OnSignal(int) {
    char byte = 1;
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
}

bool InstallSignals() {
    if (g_signalPipe[0] < 0 && pipe(g_signalPipe) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

CCommandInput::~CCommandInput() {
    if (m_owns) {
        close(m_fd);
    }
}

bool CCommandInput::Open(const std::string& path, std::string& error) {
    if (path.empty()) {
        m_fd = STDIN_FILENO;
    } else {
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        m_owns = true;
    }
    if (!InstallSignals()) {
        error = "cannot install the signal handlers";
        return false;
    }
    return true;
}

bool CCommandInput::OpenNone(std::string& error) {
    m_none = true;
    if (!InstallSignals()) {
        error = "cannot install the signal handlers";
        return false;
    }
    return true;
}

CCommandInput::Read CCommandInput::ReadSome(std::string& pending) {
    for (;;) {
        // poll skips a negative descriptor: without input only the signal pipe is watched.
        pollfd fds[2] = {{m_none ? -1 : m_fd, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Read::End;
        }
        // The signal is looked at before the input, so a stop wins over waiting commands. Its byte
        // stays in the pipe, and later calls answer Stopped too.
        if (fds[1].revents != 0) {
            return Read::Stopped;
        }
        char buffer[4096];
        ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return Read::End;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        return Read::Data;
    }
}

}  // namespace hostos
