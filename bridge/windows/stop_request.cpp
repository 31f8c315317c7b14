#include <windows.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "stop_request.h"

namespace qvbridge {

namespace {

// The console's handler runs on a thread of the system's; it reaches the one request through this.
std::atomic<CStopRequest*> g_request{nullptr};

}  // namespace

struct CStopRequest::CState {
    boost::asio::io_context* io;
    std::function<void()> stop;
    std::atomic<bool> asked{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;

    static BOOL WINAPI OnConsoleEvent(DWORD event);
};

BOOL WINAPI CStopRequest::CState::OnConsoleEvent(DWORD event) {
    CStopRequest* request = g_request.load();
    if (request == nullptr) {
        return FALSE;
    }
    CState& state = *request->m_state;
    if (!state.asked.exchange(true)) {
        boost::asio::post(*state.io, [&state] { state.stop(); });
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: let the goodbyes go out first (the system allows 5 s).
        std::unique_lock lock(state.mutex);
        state.changed.wait_for(lock, std::chrono::seconds(4), [&state] { return state.finished; });
    }
    return TRUE;
}

CStopRequest::CStopRequest(boost::asio::io_context& io, std::function<void()> stop)
    : m_state(std::make_unique<CState>()) {
    m_state->io = &io;
    m_state->stop = std::move(stop);
    g_request.store(this);
    SetConsoleCtrlHandler(&CState::OnConsoleEvent, TRUE);
}

CStopRequest::~CStopRequest() {
    SetConsoleCtrlHandler(&CState::OnConsoleEvent, FALSE);
    g_request.store(nullptr);
}

void CStopRequest::Finished() {
    std::lock_guard lock(m_state->mutex);
    m_state->finished = true;
    m_state->changed.notify_all();
}

}  // namespace qvbridge
