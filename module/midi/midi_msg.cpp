#include "midi/midi_msg.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/trace.h"
#include "platform/memory.h"

using platform::HeaderFlags;
using platform::MidiHeader;
using platform::SetHeaderFlags;

namespace {

constexpr uint32_t kHeapInitialSize = 0x10000;
// The test is "greater than", so the 201st free triggers the compaction.
constexpr int kCompactAfterFrees = 200;
// Prepared or queued: the driver may still use the header.
constexpr uint32_t kBusyFlags = 0xE;

std::atomic<uint32_t> g_defaultFlags{0};

std::once_flag g_heapOnce;
platform::HeapHandle g_heap = nullptr;
std::atomic<int> g_freedSinceCompact{0};

// Created on first use; call_once makes threads that arrive together wait for the same heap.
platform::HeapHandle MessageHeap() {
    std::call_once(g_heapOnce, [] { g_heap = platform::HeapCreate(kHeapInitialSize, 0); });
    return g_heap;
}

// fromHeap must tell how the block was allocated, because malloc blocks and heap blocks cannot be
// released by each other's function.
void FreeBlock(MidiHeader* header, bool fromHeap) {
    if (!fromHeap) {
        std::free(header);
        return;
    }
    platform::HeapFree(MessageHeap(), header);
    if (g_freedSinceCompact.fetch_add(1) + 1 > kCompactAfterFrees) {
        g_freedSinceCompact.store(0);
        platform::HeapCompact(MessageHeap());
    }
}

// Headers whose message was cleared while the driver still held them. Cleared messages add to the list on the
// caller's thread and the output driver's done report collects on the driver's thread, so it has its own
// lock.
struct Detached {
    MidiHeader* header;
    // Null when no sending device is known; the header is then freed without being unprepared.
    platform::MidiOutHandle device;
    bool owned;
    bool fromHeap;
};

std::mutex g_detachedMutex;
Detached g_detached[CMidiMsg::kDetachedCapacity];
size_t g_detachedCount = 0;

// The caller must hold g_detachedMutex. Returns how many entries the driver has not finished with.
size_t CollectLocked() {
    size_t kept = 0;
    for (size_t i = 0; i < g_detachedCount; ++i) {
        Detached& entry = g_detached[i];
        if (HeaderFlags(*entry.header) & platform::kMhdrDone) {
            if (entry.device)
                platform::MidiOutUnprepareHeader(entry.device, entry.header, CMidiMsg::kHeaderSize);
            if (entry.owned)
                FreeBlock(entry.header, entry.fromHeap);
        } else {
            // kept never passes i, so closing the gaps in place overwrites only entries already
            // examined.
            g_detached[kept++] = entry;
        }
    }
    g_detachedCount = kept;
    return kept;
}

// Works in 64 bits so that lengths near the 32-bit limit do not wrap: 17 rounded to 16 gives 32,
// and 0 stays 0.
uint64_t RoundUp(uint64_t value, uint64_t to) {
    return (value + to - 1) / to * to;
}

// The device handle a message sent without waiting keeps in its short-message field.
platform::MidiOutHandle SendingDevice(uint64_t shortField) {
    if (shortField == CMidiMsg::kMarkerOwn || shortField == CMidiMsg::kMarkerTaken)
        return nullptr;
    return reinterpret_cast<platform::MidiOutHandle>(static_cast<uintptr_t>(shortField));
}

}  // namespace

// Returns the number of headers still waiting, so 0 means that the list is empty.
int CollectDetachedHeaders() {
    std::lock_guard lock(g_detachedMutex);
    return static_cast<int>(CollectLocked());
}

size_t MessageHeapLiveBlocks() {
    return platform::HeapLiveBlocks(MessageHeap());
}

// Affects only messages constructed afterwards; existing ones keep their own flag, even through
// Clear().
void CMidiMsg::SetDefaultKeepNoteOn(bool keep) {
    g_defaultFlags.store(keep ? kKeepNoteOn : 0);
}

uint32_t CMidiMsg::StandardLength(uint8_t status) {
    return platform::MidiStatusLength(status);
}

CMidiMsg::CMidiMsg() {
    // The other constructors delegate here first, so the Clear() inside the setters they call
    // finds no header to release.
    ResetFields(g_defaultFlags.load() & kKeepNoteOn);
}

CMidiMsg::CMidiMsg(uint32_t packed) : CMidiMsg() {
    SetShortMessage(packed);
}

CMidiMsg::CMidiMsg(int status, int data1, int data2) : CMidiMsg() {
    // The masks cut each data byte to 7 bits: data1 = 0x90 becomes 0x9000 after the shift, then
    // 0x1000, so 0x10 is stored.
    SetShortMessage(
        static_cast<uint32_t>((status & 0xFF) | ((data1 << 8) & 0x7FFF) | ((data2 << 16) & 0x7FFFFF)));
}

CMidiMsg::CMidiMsg(const uint8_t* bytes, uint32_t length, bool useHeap) : CMidiMsg() {
    SetMessage(bytes, length, useHeap);
}

CMidiMsg::CMidiMsg(MidiHeader* header) : CMidiMsg() {
    TakeHeader(header);
}

CMidiMsg::CMidiMsg(const CMidiEventRecord& event, bool useHeap) : CMidiMsg() {
    SetFromEvent(event, useHeap);
}

CMidiMsg::~CMidiMsg() {
    Clear();
}

// Forgets the header without freeing it, so owned storage must be released or handed over first.
void CMidiMsg::ResetFields(uint32_t keep) {
    m_flags = kEventFlag | keep;
    m_short = 0;
    m_header = nullptr;
    m_time = 0;
    m_extra1 = 0;
    m_extra2 = 0;
}

void CMidiMsg::Clear() {
    if (m_header && (m_flags & kOwnsStorage)) {
        // A prepared header may still be in the driver's hands and cannot simply be freed.
        // DetachHdr() also needs the device kept in m_short, so the fields are reset only
        // afterwards.
        if (HeaderFlags(*m_header) & platform::kMhdrPrepared)
            DetachHdr();
        else
            FreeBlock(m_header, m_flags & kFromHeap);
    }
    ResetFields(m_flags & kKeepNoteOn);
}

void CMidiMsg::DetachHdr() {
    if (!m_header || !(m_flags & kOwnsStorage))
        return;
    platform::MidiOutHandle device = SendingDevice(m_short);
    bool fromHeap = m_flags & kFromHeap;
    if (HeaderFlags(*m_header) & platform::kMhdrDone) {
        if (device && (HeaderFlags(*m_header) & platform::kMhdrPrepared))
            platform::MidiOutUnprepareHeader(device, m_header, kHeaderSize);
        FreeBlock(m_header, fromHeap);
    } else {
        size_t waiting;
        {
            std::lock_guard lock(g_detachedMutex);
            // Sweeping first makes room for this header by dropping those finished in the
            // meantime.
            waiting = CollectLocked();
            // A full list loses the header: the driver still owns it, so it cannot be freed either.
            if (waiting < kDetachedCapacity)
                g_detached[waiting++] = {m_header, device, true, fromHeap};
            g_detachedCount = waiting;
        }
        TraceMessage(kTraceMidi, "CMidiMsg::DetachHdr(): %d detached messages waiting\n",
                     static_cast<int>(waiting));
    }
    // The block now belongs to the list or is gone, so ownership is dropped to keep a later
    // Clear() from freeing it again.
    m_flags &= ~(kOwnsStorage | kFromHeap);
    m_header = nullptr;
}

uint32_t CMidiMsg::SetShortMessage(uint32_t packed) {
    Clear();
    uint32_t status = packed & 0xFF;
    uint32_t data1 = (packed >> 8) & 0xFF;
    uint32_t data2 = (packed >> 16) & 0xFF;
    uint32_t value;
    // Unless kKeepNoteOn is set, a note on with velocity 0 becomes a note off with velocity 64:
    // 0x003C91 is stored as 0x403C81. Otherwise only the top bits of the data bytes and the unused
    // fourth byte are masked off.
    if (!(m_flags & kKeepNoteOn) && (status & 0xF0) == 0x90 && data1 < 0x80 && data2 == 0)
        value = (0x80 | (status & 0x0F)) | (data1 << 8) | (0x40u << 16);
    else
        value = packed & 0x7F7FFF;
    m_short = value;
    return value;
}

bool CMidiMsg::SetMessage(const uint8_t* bytes, uint32_t length, bool useHeap) {
    if (!bytes && length > 0) {
        Clear();
        return false;
    }
    // Only a complete standard message is packed, first byte lowest: 90 3C 64 becomes 0x643C90. A
    // truncated one such as 90 3C goes to a long block.
    if (length >= 1 && length <= 3 && length == StandardLength(bytes[0])) {
        uint32_t packed = 0;
        for (uint32_t i = 0; i < length; ++i)
            packed |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        SetShortMessage(packed);
        return true;
    }
    // The first try can reuse the present block, but fails while the driver holds it. Clear() then
    // lets go of that header and the second try starts afresh.
    if (!AllocateLong(length, useHeap)) {
        Clear();
        if (!AllocateLong(length, useHeap))
            return false;
    }
    if (length)
        std::memcpy(m_header->data, bytes, length);
    return true;
}

// Makes room for length bytes and keeps the old data that fits, which Append() relies on. Each
// failure returns before a field changes, so the message stays as it was.
bool CMidiMsg::AllocateLong(uint32_t length, bool useHeap) {
    if (m_header && (HeaderFlags(*m_header) & kBusyFlags))
        return false;
    bool owned = m_flags & kOwnsStorage;
    bool oldFromHeap = m_flags & kFromHeap;
    // Reuse only storage of our own: a taken-over header belongs to someone else (an input buffer, say).
    if (m_header && owned && oldFromHeap == useHeap && m_header->bufferLength >= length) {
        m_header->bytesRecorded = length;
        return true;
    }
    uint64_t capacity = RoundUp(length, 16);
    // A length of 0xFFFFFFF1 would round up to 0x100000000, which the 32-bit bufferLength cannot
    // hold.
    if (capacity > 0xFFFFFFF0u)
        return false;
    size_t total = kHeaderSize + static_cast<size_t>(capacity);
    MidiHeader* old = m_header;
    // Read now because, when the block grows in place, the old header is the one zeroed below.
    uint32_t oldCapacity = old ? old->bufferLength : 0;
    void* block = nullptr;
    bool inPlace = false;
    if (useHeap) {
        if (old && owned && oldFromHeap && platform::HeapReAllocInPlace(MessageHeap(), old, total)) {
            block = old;
            inPlace = true;
        } else {
            block = platform::HeapAlloc(MessageHeap(), total);
        }
    } else {
        block = std::malloc(total);
    }
    if (!block)
        return false;
    auto* header = static_cast<MidiHeader*>(block);
    // The data follows the header in the same block, so one free releases both.
    char* data = reinterpret_cast<char*>(header + 1);
    uint32_t kept = 0;
    if (inPlace) {
        kept = std::min<uint32_t>(oldCapacity, static_cast<uint32_t>(capacity));
    } else if (old) {
        kept = std::min<uint32_t>(length, oldCapacity);
        if (kept)
            std::memcpy(data, old->data, kept);
    }
    // Padding goes out to drivers that send whole buffers, so it must not be stale memory.
    std::memset(data + kept, 0, static_cast<size_t>(capacity) - kept);
    std::memset(header, 0, kHeaderSize);
    header->data = data;
    header->bufferLength = static_cast<uint32_t>(capacity);
    header->bytesRecorded = length;
    if (old && owned && !inPlace)
        FreeBlock(old, oldFromHeap);
    m_header = header;
    // Records which allocator the block came from, for the FreeBlock() call that will release it.
    m_flags = (m_flags & ~kFromHeap) | kOwnsStorage | (useHeap ? kFromHeap : 0);
    m_short = kMarkerOwn;
    return true;
}

// Each piece starts on a 4-byte boundary and is zero-padded to one, and the padding counts as
// recorded: with 5 bytes present, adding 6 puts them at offset 8 and makes the length 16. A short
// message or borrowed header is discarded, not extended.
bool CMidiMsg::Append(const uint8_t* bytes, uint32_t length, bool useHeap) {
    if (!bytes && length > 0)
        return false;
    if (!m_header || !(m_flags & kOwnsStorage)) {
        Clear();
        if (!AllocateLong(0, useHeap))
            return false;
    }
    uint64_t offset = RoundUp(m_header->bytesRecorded, 4);
    uint64_t total = offset + RoundUp(length, 4);
    if (total > 0xFFFFFFF0u)
        return false;
    if (!AllocateLong(static_cast<uint32_t>(total), useHeap))
        return false;
    // Computed after the allocation, which may have moved the data to another block.
    char* at = m_header->data + offset;
    if (length)
        std::memcpy(at, bytes, length);
    std::memset(at + length, 0, static_cast<size_t>(total - offset - length));
    return true;
}

// Clear() has removed the ownership flag, so the header is only borrowed and must stay valid while
// this message refers to it.
void CMidiMsg::TakeHeader(MidiHeader* header) {
    Clear();
    m_header = header;
    m_short = kMarkerTaken;
}

// Returns 0 for a type 1 event, 1 for a stored type 6 event and 0 if storing it failed. Other
// types are returned as they are and leave the message untouched.
uint32_t CMidiMsg::SetFromEvent(const CMidiEventRecord& event, bool useHeap) {
    if (event.type == 1) {
        SetShortMessage(event.message);
        // Set after SetShortMessage(), whose Clear() zeroes the time and both extras.
        m_time = event.time;
        m_extra1 = event.extra1;
        m_extra2 = event.extra2;
        m_flags = (m_flags & ~(kOwnerMask | kEventFlag)) | event.owner1 | (uint32_t{event.owner2} << 8) |
                  (event.eventFlag ? kEventFlag : 0) | kFromEvent;
        return 0;
    }
    if (event.type == 6) {
        bool ok = SetMessage(event.bytes, event.length, useHeap);
        m_time = event.time;
        m_flags |= kFromEvent;
        return ok ? 1 : 0;
    }
    return event.type;
}

uint32_t CMidiMsg::GetLength() const {
    if (!m_header)
        return StandardLength(static_cast<uint8_t>(m_short & 0xFF));
    // With nothing recorded, the whole buffer counts as the message.
    return m_header->bytesRecorded ? m_header->bytesRecorded : m_header->bufferLength;
}

// A short message has no header to wait for and always counts as done.
bool CMidiMsg::IsDone() const {
    return !m_header || (HeaderFlags(*m_header) & platform::kMhdrDone);
}

const uint8_t* CMidiMsg::GetData() const {
    return m_header ? reinterpret_cast<const uint8_t*>(m_header->data) : nullptr;
}

uint8_t CMidiMsg::GetByte(uint32_t index) const {
    if (!m_header)
        return index < 3 ? static_cast<uint8_t>(m_short >> (8 * index)) : 0;
    // bytesRecorded is taken from the header as it stands, so the index is checked against the
    // buffer size as well. Out of range reads give 0.
    return index < GetLength() && index < m_header->bufferLength ? GetData()[index] : 0;
}

uint8_t CMidiMsg::GetStatus() const {
    return GetByte(0);
}
