#include <windows.h>

#include <chrono>
#include <thread>

#include "console.h"

namespace qvctl {

namespace {

std::atomic<bool>* g_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    g_stop->store(true);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: the run has a moment to notice and say goodbye.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return TRUE;
}

}  // namespace

void PrepareConsole(std::atomic<bool>& stop) {
    g_stop = &stop;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    SetConsoleOutputCP(CP_UTF8);
}

}  // namespace qvctl
