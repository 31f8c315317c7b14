// What the controller tests share: one quorvantis-ctl command run in-process, and loopback UDP sockets for
// the relays they put between the controller and the host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "link.h"
#include "options.h"

namespace ctltest {

struct CRun {
    int status = 0;
    std::string out;
    std::optional<qvctl::CCtlError> error;
    // The error's text, empty when the command succeeded.
    std::string ErrorText() const { return error ? error->text : std::string(); }
};

// Short timeouts by default, so a test of a silent host ends soon; a relay that holds answers back asks more.
inline CRun Ctl(const std::string& endpoint, std::vector<std::string> words, const char* token = nullptr,
                const char* replyTimeout = "300") {
    std::vector<std::string> argv = {"--host", endpoint, "--reply-timeout", replyTimeout, "--attempts", "2"};
    argv.insert(argv.end(), words.begin(), words.end());
    CRun run;
    std::ostringstream out;
    std::atomic<bool> stop{false};
    try {
        run.status = qvctl::RunCommand(qvctl::ParseOptions(argv, token), out, stop);
    } catch (const qvctl::CCtlError& e) {
        run.error = e;
        run.status = static_cast<int>(e.kind);
    }
    run.out = out.str();
    return run;
}

inline sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A UDP socket on a free loopback port, which it writes to `port`.
inline int LoopbackSocket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace ctltest
