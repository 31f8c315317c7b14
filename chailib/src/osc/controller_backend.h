// The transport's library side: each peer's link is a controller of the library's controller side, its
// requests mapped call for call. The controller side hands its messages out only through its inbox, so each
// link has a thread that waits on the inbox and delivers what arrives (the peer cap bounds these threads).
#pragma once

#include "osc/backend.h"

namespace CPNS::Osc {

class CControllerBackend : public IOscBackend {
  public:
    std::unique_ptr<IOscLink> Connect(Deliver deliver) override;
};

}  // namespace CPNS::Osc
