// The transport's library side: each peer's link is a controller of the library's controller side, its
// requests mapped call for call. Its messages go straight to the transport's sink, from the thread that made
// them; no thread of its own.
#pragma once

#include "osc/backend.h"

namespace CPNS::Osc {

class CControllerBackend : public IOscBackend {
  public:
    std::unique_ptr<IOscLink> Connect(Deliver deliver) override;
    std::unique_ptr<IOscLink> Connect(std::shared_ptr<Remote::CMessageSink> sink,
                                      std::uint64_t peer) override;
};

}  // namespace CPNS::Osc
