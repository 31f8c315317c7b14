// The module's one export and the dispatch function it installs in the host's block.
#include <new>

#include <quorvantis/userexit.h>

#include "base/exchange.h"
#include "host/chai_user_exit.h"

namespace {

// Nothing thrown inside the module may unwind into the host's frames: such a request answers 0.
int64_t QV_ABI_CALL DispatchToUserExit(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t b) {
    // Only UserExitInit stores an object in the block, and it stores a CUserExit.
    auto* userExit = static_cast<CUserExit*>(UserExitOf(block));
    if (userExit == nullptr) {
        return 0;
    }
    try {
        return userExit->Dispatch(opcode, a, b);
    } catch (...) {
        return 0;
    }
}

}  // namespace

extern "C" QV_ABI_EXPORT int32_t QV_ABI_CALL UserExitInit(ExchangeBlock* block) {
    if (block == nullptr) {
        return 0;
    }
    SetCurrentBlock(block);
    SetDispatch(block, &DispatchToUserExit);
    CUserExit* userExit = nullptr;
    try {
        userExit = new (std::nothrow) CCHAIUserExit(block);
    } catch (...) {
        userExit = nullptr;  // the block then carries no object and every dispatch answers 0
    }
    SetUserExit(block, userExit);
    return 1;
}
