// Memory the system manages for us: movable shared blocks handed out by handle, and private heaps.
#pragma once

#include <cstddef>

namespace platform {

struct GlobalBlock;
using GlobalHandle = GlobalBlock*;

// A zero-filled movable block that other processes may share; null when there is no memory.
GlobalHandle GlobalAllocShared(size_t size);
// Fixes the block in memory and gives its address; every lock needs its unlock.
void* GlobalLockBlock(GlobalHandle block);
void GlobalUnlockBlock(GlobalHandle block);
void GlobalFreeBlock(GlobalHandle block);

struct PrivateHeap;
using HeapHandle = PrivateHeap*;

// A growable heap with the given initial size; maximumSize 0 means no limit.
HeapHandle HeapCreate(size_t initialSize, size_t maximumSize);
void HeapDestroy(HeapHandle heap);
void* HeapAlloc(HeapHandle heap, size_t size);
// Grows or shrinks a block without moving it; false when it cannot stay where it is.
bool HeapReAllocInPlace(HeapHandle heap, void* block, size_t size);
void HeapFree(HeapHandle heap, void* block);
// Gives free memory back where it can.
void HeapCompact(HeapHandle heap);
// Blocks currently allocated from the heap.
size_t HeapLiveBlocks(HeapHandle heap);

}  // namespace platform
