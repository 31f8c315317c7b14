// Movable blocks and private heaps over the C allocator. A block never moves here, so locking only counts.
#include "platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform {

// The handle points to this small record, not to the memory itself. The lock count is bookkeeping
// only: GlobalFreeBlock releases the block whatever the count says.
struct GlobalBlock {
    void* memory = nullptr;
    std::atomic<int> locks{0};
};

GlobalHandle GlobalAllocShared(size_t size) {
    // Zeroed memory. A size of 0 still asks for one byte, so null means that the allocation
    // failed.
    void* memory = std::calloc(1, size ? size : 1);
    if (!memory)
        return nullptr;
    auto* block = new GlobalBlock();
    block->memory = memory;
    return block;
}

void* GlobalLockBlock(GlobalHandle block) {
    if (!block)
        return nullptr;
    block->locks.fetch_add(1);
    return block->memory;
}

void GlobalUnlockBlock(GlobalHandle block) {
    if (block && block->locks.load() > 0)
        block->locks.fetch_sub(1);
}

void GlobalFreeBlock(GlobalHandle block) {
    if (!block)
        return;
    std::free(block->memory);
    delete block;
}

struct PrivateHeap {
    size_t maximum = 0;
    std::mutex mutex;
    size_t live = 0;
    size_t bytes = 0;
};

HeapHandle HeapCreate(size_t /*initialSize*/, size_t maximumSize) {
    auto* heap = new PrivateHeap();
    heap->maximum = maximumSize;
    return heap;
}

void HeapDestroy(HeapHandle heap) {
    delete heap;
}

void* HeapAlloc(HeapHandle heap, size_t size) {
    if (!heap)
        return nullptr;
    std::lock_guard lock(heap->mutex);
    // A maximum of 0 means no limit. With maximum 1000 and bytes 900, a request for 100 passes and
    // one for 101 is refused.
    if (heap->maximum && heap->bytes + size > heap->maximum)
        return nullptr;
    void* block = std::malloc(size ? size : 1);
    if (block) {
        ++heap->live;
        // Charges the usable size, which may exceed the request. HeapFree subtracts the same
        // measure, so the two cancel out.
        heap->bytes += malloc_usable_size(block);
    }
    return block;
}

bool HeapReAllocInPlace(HeapHandle heap, void* block, size_t size) {
    if (!heap || !block)
        return false;
    // Succeeds within the block's existing slack, so neither the address nor the heap's byte count
    // changes.
    return malloc_usable_size(block) >= size;
}

void HeapFree(HeapHandle heap, void* block) {
    if (!heap || !block)
        return;
    std::lock_guard lock(heap->mutex);
    // The size has to be read before the block is freed.
    heap->bytes -= malloc_usable_size(block);
    --heap->live;
    std::free(block);
}

void HeapCompact(HeapHandle heap) {
    if (heap)
        ::malloc_trim(0);
}

size_t HeapLiveBlocks(HeapHandle heap) {
    if (!heap)
        return 0;
    std::lock_guard lock(heap->mutex);
    return heap->live;
}

}  // namespace platform
