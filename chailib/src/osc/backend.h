// What the transport needs from the library: a link per remote peer that takes its requests and gives back
// the controller side's messages for it, through one sink for all peers, so that a push to many is handed
// over once.
#pragma once

#include <functional>
#include <memory>

#include "chai/controller.h"
#include "osc/request.h"

namespace CPNS::Osc {

class IOscLink {
  public:
    virtual ~IOscLink() = default;
    // One well-formed request (never Hello or Bye). Tags are the transport's own; replies repeat them.
    // Replies may be delivered before Send returns, on the calling thread: the caller holds none of its own
    // locks.
    virtual void Send(const COscRequest& request) = 0;
};

class IOscBackend {
  public:
    using Deliver = std::function<void(const Remote::CMessage&)>;
    virtual ~IOscBackend() = default;
    // A new link; deliver gets each of its messages, from any thread, until the link is destroyed (its
    // destructor waits for a delivery in flight). Null when the library cannot make one now.
    virtual std::unique_ptr<IOscLink> Connect(Deliver deliver) = 0;
    // A new link whose messages go to sink as member peer (pushes to several peers in one Push call), from
    // the thread that made them; a message may still reach the sink after the link is destroyed (an answer
    // that was under way), so the sink checks that peer is still its own. The default delivers one by one
    // through Connect.
    virtual std::unique_ptr<IOscLink> Connect(std::shared_ptr<Remote::CMessageSink> sink,
                                              std::uint64_t peer) {
        return Connect([sink = std::move(sink), peer](const Remote::CMessage& m) { sink->Deliver(peer, m); });
    }
};

}  // namespace CPNS::Osc
