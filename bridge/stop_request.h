// The user's request to stop the bridge: SIGINT or SIGTERM on POSIX; Ctrl+C, Ctrl+Break or closing the console
// on Windows. One implementation per platform (posix/, windows/).
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace qvbridge {

class CStopRequest {
  public:
    // Runs `stop` on the io_context's thread once the request comes. Closing the console on Windows ends the
    // process as soon as the handler returns: the handler waits (a few seconds at most) until `stop` has run
    // and the io_context has returned, so that the goodbyes go out first.
    CStopRequest(boost::asio::io_context& io, std::function<void()> stop);
    ~CStopRequest();
    CStopRequest(const CStopRequest&) = delete;
    CStopRequest& operator=(const CStopRequest&) = delete;

    // Called by main once io.run() has returned.
    void Finished();

  private:
    struct CState;
    std::unique_ptr<CState> m_state;
};

}  // namespace qvbridge
