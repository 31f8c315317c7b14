#include <signal.h>

#include "console.h"

namespace qvctl {

namespace {

std::atomic<bool>* g_stop = nullptr;

void OnSignal(int) {
    g_stop->store(true);
}

}  // namespace

void PrepareConsole(std::atomic<bool>& stop) {
    g_stop = &stop;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);  // a closed terminal ends the run the same way, saying goodbye
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace qvctl
