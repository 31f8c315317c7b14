#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "osc/error_line.h"

namespace CPNS::Osc {

namespace {

std::atomic<unsigned long> g_leftOut{0};

}  // namespace

void WriteErrorLine(std::string_view line) {
    std::string text = "chai: ";
    text += line;
    if (const unsigned long before = g_leftOut.exchange(0); before > 0) {
        text += " (" + std::to_string(before) + " lines left out before)";
    }
    text += '\n';
    // Room for one write of up to PIPE_BUF bytes, which a pipe takes whole or not at all; longer lines are
    // cut to that.
    if (text.size() > PIPE_BUF) {
        text.resize(PIPE_BUF - 1);
        text += '\n';
    }
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0 ||
        ::write(STDERR_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        g_leftOut.fetch_add(1);
    }
}

void WriteNoticeLine(std::string_view line) {
    WriteErrorLine(line);
}

}  // namespace CPNS::Osc
