#include "base/exchange.h"

#include <atomic>

namespace {

std::atomic<ExchangeBlock*> g_currentBlock{nullptr};

}  // namespace

ExchangeBlock* CurrentBlock() {
    return g_currentBlock.load(std::memory_order_acquire);
}

void SetCurrentBlock(ExchangeBlock* block) {
    g_currentBlock.store(block, std::memory_order_release);
}

CTraceSink* UserExitOf(ExchangeBlock* block) {
    if (block == nullptr) {
        return nullptr;
    }
    // The field holds a CTraceSink* converted to void*, so converting back is exact. Sequentially consistent,
    // as the trace channel's count of lines in flight is: closing the channel relies on the two orders agreeing.
    return static_cast<CTraceSink*>(std::atomic_ref<void*>(block->userExit).load());
}

void SetUserExit(ExchangeBlock* block, CTraceSink* userExit) {
    std::atomic_ref<void*>(block->userExit).store(static_cast<void*>(userExit));
}

void SetDispatch(ExchangeBlock* block, DispatchFn dispatch) {
    std::atomic_ref<DispatchFn>(block->dispatch).store(dispatch, std::memory_order_release);
}
