// What the transport needs from the library: a link per remote peer that takes its requests and gives back
// the controller side's messages for it.
#pragma once

#include <functional>
#include <memory>

#include "chai/controller.h"
#include "osc/request.h"

namespace CPNS::Osc {

class IOscLink {
  public:
    virtual ~IOscLink() = default;
    // One well-formed request (never Hello). Tags are the transport's own; replies repeat them.
    virtual void Send(const COscRequest& request) = 0;
};

class IOscBackend {
  public:
    using Deliver = std::function<void(const Remote::CMessage&)>;
    virtual ~IOscBackend() = default;
    // A new link; deliver gets each of its messages, from any thread, until the link is destroyed (its
    // destructor waits for a delivery in flight). Null when the library cannot make one now.
    virtual std::unique_ptr<IOscLink> Connect(Deliver deliver) = 0;
};

}  // namespace CPNS::Osc
