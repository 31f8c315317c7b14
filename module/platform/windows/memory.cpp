// Movable shared blocks from the global heap, and the system's private heaps.
#include "platform/memory.h"

#include <windows.h>

namespace platform {

namespace {

HGLOBAL AsGlobal(GlobalHandle block) {
    return reinterpret_cast<HGLOBAL>(block);
}

HANDLE AsHeap(HeapHandle heap) {
    return reinterpret_cast<HANDLE>(heap);
}

}  // namespace

GlobalHandle GlobalAllocShared(size_t size) {
    // A movable block is known by a handle, not an address, so it must be locked before use. Size
    // 0 becomes 1, since a movable request for 0 bytes would give a discarded block without
    // memory.
    return reinterpret_cast<GlobalHandle>(
        GlobalAlloc(GMEM_MOVEABLE | GMEM_SHARE | GMEM_ZEROINIT, size ? size : 1));
}

void* GlobalLockBlock(GlobalHandle block) {
    return block ? GlobalLock(AsGlobal(block)) : nullptr;
}

void GlobalUnlockBlock(GlobalHandle block) {
    if (block) {
        GlobalUnlock(AsGlobal(block));
    }
}

void GlobalFreeBlock(GlobalHandle block) {
    if (block) {
        GlobalFree(AsGlobal(block));
    }
}

HeapHandle HeapCreate(size_t initialSize, size_t maximumSize) {
    // The leading :: picks the system's function; without it the wrapper would call itself. A
    // maximum of 0 lets the heap grow.
    return reinterpret_cast<HeapHandle>(::HeapCreate(0, initialSize, maximumSize));
}

void HeapDestroy(HeapHandle heap) {
    if (heap) {
        ::HeapDestroy(AsHeap(heap));
    }
}

void* HeapAlloc(HeapHandle heap, size_t size) {
    // Unlike the global blocks, this memory is not zeroed.
    return heap ? ::HeapAlloc(AsHeap(heap), 0, size ? size : 1) : nullptr;
}

bool HeapReAllocInPlace(HeapHandle heap, void* block, size_t size) {
    if (!heap || !block) {
        return false;
    }
    // The block never moves, so pointers to it stay valid; on failure it keeps its old size and
    // contents.
    return ::HeapReAlloc(AsHeap(heap), HEAP_REALLOC_IN_PLACE_ONLY, block, size ? size : 1) != nullptr;
}

void HeapFree(HeapHandle heap, void* block) {
    if (heap && block) {
        ::HeapFree(AsHeap(heap), 0, block);
    }
}

void HeapCompact(HeapHandle heap) {
    if (heap) {
        ::HeapCompact(AsHeap(heap), 0);
    }
}

size_t HeapLiveBlocks(HeapHandle heap) {
    // The lock keeps other threads from changing the heap during the walk.
    if (!heap || !HeapLock(AsHeap(heap))) {
        return 0;
    }
    size_t live = 0;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(AsHeap(heap), &entry)) {
        // The walk also reports regions and free ranges, so only busy entries count: three
        // allocations and one free give 2.
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
            ++live;
        }
    }
    HeapUnlock(AsHeap(heap));
    return live;
}

}  // namespace platform
