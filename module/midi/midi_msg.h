// One MIDI message: a packed short message, or a long one in a driver header, owned or taken over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/midi.h"

// An event as other code hands it to SetFromEvent. Type 1 is a short message, type 6 a long one.
struct CMidiEventRecord {
    uint32_t type = 0;
    uint32_t message = 0;  // packed short message
    uint32_t time = 0;
    uint32_t extra1 = 0;
    uint32_t extra2 = 0;
    uint8_t owner1 = 0;  // copied into bits 0-7 of the message's flags
    uint8_t owner2 = 0;  // bits 8-15
    bool eventFlag = true;
    const uint8_t* bytes = nullptr;  // long message
    uint32_t length = 0;
};

class CMidiMsg {
  public:
    static constexpr uint32_t kOwnerMask = 0x0000FFFF;
    static constexpr uint32_t kOwnsStorage = 1u << 16;
    static constexpr uint32_t kFromHeap = 1u << 17;
    static constexpr uint32_t kFromEvent = 1u << 18;
    static constexpr uint32_t kEventFlag = 1u << 19;
    static constexpr uint32_t kKeepNoteOn = 1u << 20;

    static constexpr uint64_t kMarkerOwn = 0xFFFFFFFCu;
    static constexpr uint64_t kMarkerTaken = 0xFFFFFFFDu;
    static constexpr uint32_t kHeaderSize = sizeof(platform::MidiHeader);
    static constexpr size_t kDetachedCapacity = 1024;

    CMidiMsg();
    explicit CMidiMsg(uint32_t packed);
    CMidiMsg(int status, int data1, int data2);
    CMidiMsg(const uint8_t* bytes, uint32_t length, bool useHeap = false);
    explicit CMidiMsg(platform::MidiHeader* header);
    explicit CMidiMsg(const CMidiEventRecord& event, bool useHeap = false);
    ~CMidiMsg();
    CMidiMsg(const CMidiMsg&) = delete;
    CMidiMsg& operator=(const CMidiMsg&) = delete;

    uint32_t SetShortMessage(uint32_t packed);
    bool SetMessage(const uint8_t* bytes, uint32_t length, bool useHeap = false);
    bool AllocateLong(uint32_t length, bool useHeap = false);
    bool Append(const uint8_t* bytes, uint32_t length, bool useHeap = false);
    void TakeHeader(platform::MidiHeader* header);
    uint32_t SetFromEvent(const CMidiEventRecord& event, bool useHeap = false);

    uint32_t GetLength() const;
    bool IsDone() const;
    bool IsShort() const { return m_header == nullptr; }
    // First byte: the status of a short message, the first data byte of a long one (0 when empty).
    uint8_t GetStatus() const;
    uint8_t GetByte(uint32_t index) const;
    const uint8_t* GetData() const;

    void Clear();
    void DetachHdr();

    // Bytes a message with this status byte has; 0 when it is not a short message.
    static uint32_t StandardLength(uint8_t status);
    // Bit 20 of every new message.
    static void SetDefaultKeepNoteOn(bool keep);

    uint32_t m_flags;
    uint64_t m_short;
    platform::MidiHeader* m_header;
    uint32_t m_time;
    uint32_t m_extra1;
    uint32_t m_extra2;

  private:
    void ResetFields(uint32_t keep);
};

// Hands back every detached header the driver is done with; returns how many still wait.
int CollectDetachedHeaders();
// Blocks currently allocated from the private message heap.
size_t MessageHeapLiveBlocks();
