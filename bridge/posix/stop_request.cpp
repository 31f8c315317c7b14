/*
 * Runs the given callback on the io_context when SIGINT or SIGTERM arrives, for the first signal
 * only.
 */
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "stop_request.h"

namespace qvbridge {

struct CStopRequest::CState {
    explicit CState(boost::asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
    boost::asio::signal_set signals;
};

CStopRequest::CStopRequest(boost::asio::io_context& io, std::function<void()> stop)
    : m_state(std::make_unique<CState>(io)) {
    m_state->signals.async_wait([stop = std::move(stop)](const boost::system::error_code& ec, int) {
        // Destroying the signal set cancels the wait, which then completes with an error and must
        // not call stop.
        if (!ec) {
            stop();
        }
    });
}

CStopRequest::~CStopRequest() = default;

void CStopRequest::Finished() {}

}  // namespace qvbridge
