/*
 * Checks how a MIDI message packs, classifies, stores and releases its content. A short message
 * keeps status and data bytes in one word, status lowest; a long one keeps its bytes behind a
 * driver header that it either owns or has only taken. Headers still held by a driver move to a
 * detached list that outlives the message, so block counts are compared with a baseline, and the
 * list has to be empty again when a test ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "midi/midi_msg.h"
#include "trace_capture.h"

using platform::kMhdrDone;
using platform::kMhdrPrepared;

TEST(MidiMsg, StandardLengthOfEveryKindOfStatus) {
    struct Case {
        uint8_t status;
        uint32_t length;
    };
    // Length 0 stands for no standard length: data bytes, SysEx start 0xF0 and end 0xF7, and the
    // undefined 0xF4, 0xF5 and 0xFD. Ranges are probed at both ends, such as 0xC0 and 0xDF for two
    // bytes.
    const Case cases[] = {{0x00, 0}, {0x7F, 0}, {0x80, 3}, {0x9F, 3}, {0xBF, 3}, {0xC0, 2}, {0xDF, 2},
                          {0xE0, 3}, {0xEF, 3}, {0xF0, 0}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF4, 0},
                          {0xF5, 0}, {0xF6, 1}, {0xF7, 0}, {0xF8, 1}, {0xF9, 1}, {0xFA, 1}, {0xFB, 1},
                          {0xFC, 1}, {0xFD, 0}, {0xFE, 1}, {0xFF, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(CMidiMsg::StandardLength(c.status), c.length) << std::hex << int(c.status);
        // 0x1000 fills the first data byte with 0x10, so the length has to come from the low byte
        // alone: 0x1080 still gives 3.
        CMidiMsg message(static_cast<uint32_t>(c.status) | 0x1000);
        EXPECT_EQ(message.GetLength(), c.length) << std::hex << int(c.status);
    }
}

TEST(MidiMsg, ShortMessagesAreMaskedAndNoteOnWithoutVelocityBecomesNoteOff) {
    struct Case {
        uint32_t packed;
        bool keepNoteOn;
        uint64_t stored;
    };
    const Case cases[] = {
        {0x003C90, false, 0x403C80},  // Note On velocity 0 -> Note Off velocity 0x40
        {0x003C95, false, 0x403C85},  // same channel
        {0x643C90, false, 0x643C90},   {0x003C90, true, 0x003C90},  // bit 20 keeps it
        {0x00BC90, false, 0x003C90},                                // data1 not a data byte: only masked
        {0xFFFFFFFF, false, 0x7F7FFF}, {0x403C80, false, 0x403C80},
    };
    for (const Case& c : cases) {
        CMidiMsg message;
        // The flag has to be set before SetShortMessage, because the rewrite to Note Off happens
        // while the word is stored.
        if (c.keepNoteOn)
            message.m_flags |= CMidiMsg::kKeepNoteOn;
        EXPECT_EQ(message.SetShortMessage(c.packed), c.stored) << std::hex << c.packed;
        EXPECT_EQ(message.m_short, c.stored);
        EXPECT_TRUE(message.IsShort());
        EXPECT_TRUE(message.IsDone());
    }
    // From status and data bytes: each data byte keeps 7 bits.
    EXPECT_EQ(CMidiMsg(0x90, 0x1BC, 0x1FF).m_short, 0x7F3C90u);
    EXPECT_EQ(CMidiMsg(0x93, 60, 0).m_short, 0x403C83u);
}

TEST(MidiMsg, NewAndClearedMessagesKeepOnlyTheNoteOnChoice) {
    CMidiMsg message;
    EXPECT_EQ(message.m_flags, CMidiMsg::kEventFlag);
    message.m_flags |= CMidiMsg::kKeepNoteOn | CMidiMsg::kFromEvent | 0x1234;
    message.m_time = 5;
    message.m_extra1 = 6;
    ASSERT_TRUE(message.AllocateLong(20));
    message.Clear();
    // Clear drops the storage and takes flags, time and extras back to those of a new message; the
    // Note On choice is a setting, not content, and survives.
    EXPECT_EQ(message.m_flags, CMidiMsg::kEventFlag | CMidiMsg::kKeepNoteOn);
    EXPECT_EQ(message.m_header, nullptr);
    EXPECT_EQ(message.m_time, 0u);
    EXPECT_EQ(message.m_extra1, 0u);

    CMidiMsg::SetDefaultKeepNoteOn(true);
    CMidiMsg kept(0x003C90);
    // The default affects later messages, so it is put back at once. The word in kept was packed
    // during construction and no longer depends on it.
    CMidiMsg::SetDefaultKeepNoteOn(false);
    EXPECT_EQ(kept.m_short, 0x003C90u);
}

TEST(MidiMsg, ByteStringsBecomeShortOnlyWhenTheirLengthIsStandard) {
    const uint8_t noteOnZero[] = {0x90, 0x3C, 0x00};
    CMidiMsg note(noteOnZero, 3);
    EXPECT_TRUE(note.IsShort());
    EXPECT_EQ(note.m_short, 0x403C80u);

    const uint8_t quarterFrame[] = {0xF1, 0x21};
    CMidiMsg mtc(quarterFrame, 2);
    EXPECT_TRUE(mtc.IsShort());
    EXPECT_EQ(mtc.GetLength(), 2u);

    const uint8_t truncated[] = {0x90, 0x3C};
    CMidiMsg shortNote(truncated, 2);
    EXPECT_FALSE(shortNote.IsShort());
    EXPECT_EQ(shortNote.GetLength(), 2u);

    std::vector<uint8_t> sysex = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    CMidiMsg long1(sysex.data(), static_cast<uint32_t>(sysex.size()));
    ASSERT_FALSE(long1.IsShort());
    // For a long message m_short holds a marker instead of packed bytes, telling own storage from
    // a taken header.
    EXPECT_EQ(long1.m_short, CMidiMsg::kMarkerOwn);
    EXPECT_EQ(long1.m_flags & CMidiMsg::kOwnsStorage, CMidiMsg::kOwnsStorage);
    // Capacity is rounded up to a multiple of 16, while bytesRecorded keeps the exact length, here
    // 6 in 16.
    EXPECT_EQ(long1.m_header->bufferLength, 16u);
    EXPECT_EQ(long1.m_header->bytesRecorded, 6u);
    EXPECT_EQ(long1.m_header->data, reinterpret_cast<char*>(long1.m_header + 1));
    EXPECT_EQ(std::memcmp(long1.GetData(), sysex.data(), sysex.size()), 0);
    EXPECT_FALSE(long1.IsDone());

    CMidiMsg none;
    EXPECT_FALSE(none.SetMessage(nullptr, 3));
}

TEST(MidiMsg, LongStorageGrowsKeepsItsDataAndComesFromTheRightAllocator) {
    size_t heapBefore = MessageHeapLiveBlocks();
    {
        CMidiMsg message;
        // The second argument selects the message heap, whose live blocks are counted; false takes
        // the general allocator.
        ASSERT_TRUE(message.AllocateLong(10, true));
        EXPECT_EQ(message.m_flags & CMidiMsg::kFromHeap, CMidiMsg::kFromHeap);
        EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore + 1);
        std::memcpy(message.m_header->data, "0123456789", 10);
        platform::MidiHeader* first = message.m_header;

        ASSERT_TRUE(message.AllocateLong(16, true));  // fits: same block
        EXPECT_EQ(message.m_header, first);
        EXPECT_EQ(message.GetLength(), 16u);

        ASSERT_TRUE(message.AllocateLong(1000, true));
        EXPECT_EQ(message.m_header->bufferLength, 1008u);
        EXPECT_EQ(std::memcmp(message.m_header->data, "0123456789", 10), 0);
        EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore + 1);

        ASSERT_TRUE(message.AllocateLong(40, false));  // other kind: new block from the general allocator
        EXPECT_EQ(message.m_flags & CMidiMsg::kFromHeap, 0u);
        EXPECT_EQ(std::memcmp(message.m_header->data, "0123456789", 10), 0);
        EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore);

        message.m_header->flags = kMhdrPrepared;  // the driver holds it
        // Moving the block now would leave the driver with a stale pointer, so the request is
        // refused and the capacity stays at 48, which is 40 rounded up.
        EXPECT_FALSE(message.AllocateLong(2000, false));
        EXPECT_EQ(message.m_header->bufferLength, 48u);
        // Without this the destructor would detach the block as still queued instead of freeing
        // it.
        message.m_header->flags = 0;
    }
    EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore);
}

TEST(MidiMsg, AppendPlacesEachPartAtAFourByteBoundary) {
    CMidiMsg buffer;
    const uint8_t a[] = {1, 2, 3, 4, 5};
    const uint8_t b[] = {6, 7, 8};
    ASSERT_TRUE(buffer.Append(a, 5, true));
    // Five bytes are padded with zeros to 8; the next three start at offset 8 and end at 11,
    // padded to 12.
    EXPECT_EQ(buffer.GetLength(), 8u);
    ASSERT_TRUE(buffer.Append(b, 3, true));
    EXPECT_EQ(buffer.GetLength(), 12u);
    const uint8_t expected[] = {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0};
    EXPECT_EQ(std::memcmp(buffer.GetData(), expected, sizeof expected), 0);
}

TEST(MidiMsg, ATakenHeaderIsNeitherFreedNorReusedAsOwnStorage) {
    // Laid out like an allocated buffer, header first and data behind it, but on the stack, so an
    // attempt to free it would be an error.
    alignas(8) unsigned char block[sizeof(platform::MidiHeader) + 32] = {};
    auto* header = reinterpret_cast<platform::MidiHeader*>(block);
    header->data = reinterpret_cast<char*>(header + 1);
    header->bufferLength = 32;
    header->bytesRecorded = 3;
    std::memcpy(header->data, "\xF0\x01\xF7", 3);

    CMidiMsg message(header);
    EXPECT_EQ(message.m_short, CMidiMsg::kMarkerTaken);
    EXPECT_EQ(message.GetLength(), 3u);
    EXPECT_EQ(message.GetStatus(), 0xF0);
    // Room enough in the taken buffer, but it is not ours: new storage, the input buffer untouched.
    ASSERT_TRUE(message.AllocateLong(8));
    EXPECT_NE(message.m_header, header);
    EXPECT_EQ(header->bytesRecorded, 3u);
    EXPECT_EQ(std::memcmp(message.GetData(), "\xF0\x01\xF7", 3), 0);
    message.TakeHeader(header);
    message.Clear();  // must not free the stack block
    EXPECT_EQ(header->bytesRecorded, 3u);
}

TEST(MidiMsg, EventRecordsOfEachType) {
    CMidiEventRecord shortEvent;
    shortEvent.type = 1;
    shortEvent.message = 0x643C91;
    shortEvent.time = 77;
    shortEvent.extra1 = 5;
    shortEvent.extra2 = 6;
    shortEvent.owner1 = 0x12;
    shortEvent.owner2 = 0x34;
    shortEvent.eventFlag = false;
    CMidiMsg a;
    EXPECT_EQ(a.SetFromEvent(shortEvent), 0u);
    EXPECT_EQ(a.m_short, 0x643C91u);
    EXPECT_EQ(a.m_time, 77u);
    EXPECT_EQ(a.m_extra1, 5u);
    EXPECT_EQ(a.m_extra2, 6u);
    // owner1 is the low byte and owner2 the next, so 0x12 and 0x34 give 0x3412. With eventFlag
    // false, the flag a new message starts with is gone.
    EXPECT_EQ(a.m_flags, 0x3412u | CMidiMsg::kFromEvent);

    const uint8_t bytes[] = {0xF0, 0x43, 0x10, 0xF7};
    CMidiEventRecord longEvent;
    longEvent.type = 6;
    longEvent.bytes = bytes;
    longEvent.length = 4;
    longEvent.time = 9;
    CMidiMsg b;
    EXPECT_EQ(b.SetFromEvent(longEvent, true), 1u);
    EXPECT_EQ(b.GetLength(), 4u);
    EXPECT_EQ(b.m_time, 9u);
    EXPECT_TRUE(b.m_flags & CMidiMsg::kFromEvent);

    CMidiEventRecord other;
    other.type = 3;
    other.message = 0x90;
    CMidiMsg c(0x7F07B0);
    // A type that is neither short nor long returns 3 here and leaves the earlier content as it
    // was, without marking it as coming from an event.
    EXPECT_EQ(c.SetFromEvent(other), 3u);
    EXPECT_EQ(c.m_short, 0x7F07B0u);
    EXPECT_FALSE(c.m_flags & CMidiMsg::kFromEvent);
}

TEST(MidiMsg, AHeaderStillWithTheDriverWaitsInTheDetachedListUntilDone) {
    ClearTrace();
    size_t heapBefore = MessageHeapLiveBlocks();
    platform::MidiHeader* header;
    {
        CMidiMsg message;
        ASSERT_TRUE(message.AllocateLong(50, true));
        header = message.m_header;
        header->flags = kMhdrPrepared;  // queued with a driver
    }
    // The count in the text is 1 only if no earlier test left a header waiting.
    EXPECT_TRUE(TraceContains("CMidiMsg::DetachHdr(): 1 detached messages waiting\n", 0x20));
    EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore + 1);
    // Collecting frees headers marked done and returns how many still wait; this one is prepared
    // but not done, so its block has to stay.
    EXPECT_EQ(CollectDetachedHeaders(), 1);
    platform::SetHeaderFlags(*header, kMhdrPrepared | kMhdrDone);
    EXPECT_EQ(CollectDetachedHeaders(), 0);
    EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore);

    // Done already when cleared: freed at once.
    CMidiMsg done;
    ASSERT_TRUE(done.AllocateLong(50, true));
    done.m_header->flags = kMhdrPrepared | kMhdrDone;
    done.Clear();
    EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore);
}
