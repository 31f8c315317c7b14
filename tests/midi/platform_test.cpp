/*
 * Checks the platform layer's services through their public functions: the ini profile, the
 * debugger query, MIDI error texts and refused opens, events, critical sections, thread messages
 * and the two kinds of memory block. The tests do not depend on each other, and each creates the
 * objects it works on. Where threads take part, they are joined before their final results are
 * compared. The #ifdef branches hold expectations that differ between Windows and the other
 * systems.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/debugger.h"
#include "platform/memory.h"
#include "platform/midi.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

TEST(Profile, ReadsIntegersBySectionAndKeyWithoutRegardToCase) {
    // The thread id in the name keeps test runs that go on side by side from writing to the same
    // file.
    auto path = std::filesystem::temp_directory_path() /
                ("qv-profile-" + std::to_string(platform::CurrentThreadId()) + ".ini");
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the first read.
    std::ofstream(path)
        << "; comment\n[Other]\nDrv=9\n[MIDIIgnore]\n  My Driver = 12abc\nneg=-3\n# x=1\nempty=\n";
    platform::SetProfilePath(path.string());
    struct Case {
        const char* section;
        const char* key;
        int expected;
    };
    // The default is 7, which tells a missing key from one without a value: "empty" exists and
    // gives 0, while "x" stands only in a comment and gives 7. "12abc" is read up to the first
    // character that is not a digit. Drv gives 9 in its own section and 7 in MIDIIgnore, so a
    // lookup must not run on into another section.
    const Case cases[] = {{"MIDIIgnore", "My Driver", 12},
                          {"midiignore", "MY DRIVER", 12},
                          {"MIDIIgnore", "neg", -3},
                          {"MIDIIgnore", "empty", 0},
                          {"MIDIIgnore", "x", 7},
                          {"MIDIIgnore", "Drv", 7},
                          {"Other", "Drv", 9},
                          {"Missing", "Drv", 7}};
    for (const Case& c : cases)
        EXPECT_EQ(platform::ProfileGetInt(c.section, c.key, 7), c.expected) << c.section << "/" << c.key;
    std::filesystem::remove(path);
    // With the file gone the new default must come back; a 12 here would mean that values are
    // cached.
    EXPECT_EQ(platform::ProfileGetInt("MIDIIgnore", "My Driver", 5), 5);
    platform::SetProfilePath("");
#ifdef _WIN32
    EXPECT_NE(platform::ProfilePath().find("win.ini"), std::string::npos);
#else
    EXPECT_NE(platform::ProfilePath().find("Quorvantis/Quorvantis.ini"), std::string::npos);
#endif
}

TEST(Debugger, NoTracerUnderTheTestRunner) {
    // Holds only for an ordinary run: starting the tests under a debugger makes this fail.
    EXPECT_FALSE(platform::IsDebuggerPresent());
}

TEST(MidiErrorText, KnownCodesHaveTextsAndUnknownOnesAreReported) {
    char text[256];
#ifdef _WIN32
    // The system's texts; Wine has none for a bad open mode (70).
    const platform::MmResult codes[] = {0u, 1u, 2u, 4u, 5u, 7u, 11u, 64u, 65u, 67u};
#else
    const platform::MmResult codes[] = {0u, 1u, 2u, 4u, 5u, 7u, 11u, 64u, 65u, 67u, 70u};
#endif
    for (platform::MmResult code : codes) {
        EXPECT_EQ(platform::MidiOutGetErrorText(code, text, sizeof text), platform::kMmNoError);
        EXPECT_GT(std::strlen(text), 0u) << code;
    }
    // An unknown code is an error of the call itself, unlike the known codes above, which give
    // kMmNoError and a text.
    EXPECT_EQ(platform::MidiInGetErrorText(999, text, sizeof text), platform::kMmBadErrorNumber);
    EXPECT_EQ(platform::MidiInGetErrorText(1, nullptr, sizeof text), platform::kMmInvalidParam);
#ifndef _WIN32
    EXPECT_EQ(platform::MidiInGetErrorText(1, text, 0), platform::kMmInvalidParam);  // the system's says done
#endif
    // A text too long for the buffer is cut, not refused: eight bytes hold seven characters and
    // the terminator, and the call still reports success.
    char small[8];
    EXPECT_EQ(platform::MidiInGetErrorText(1, small, sizeof small), platform::kMmNoError);
    EXPECT_EQ(std::strlen(small), 7u);
}

// Refused opens on either back-end: the handle is left null, never the half-made port, and the reason is the
// system's. No driver is needed, so this runs under Wine as well.
TEST(MidiOpen, ARefusedOpenLeavesNoHandle) {
    using namespace platform;
    constexpr uint32_t kNoSuchDevice = 9999;
    uint32_t noSuchDevices[] = {kNoSuchDevice};
    // A handle value that is never used as a pointer. Starting from it shows that the failed open
    // itself wrote the null.
    auto* const notNull = reinterpret_cast<MidiOutHandle>(uintptr_t{1});

    MidiInHandle in = reinterpret_cast<MidiInHandle>(uintptr_t{1});
    EXPECT_EQ(MidiInOpen(&in, kNoSuchDevice, 0, 0, kCallbackNull), kMmBadDeviceId);
    EXPECT_EQ(in, nullptr);
    MidiOutHandle out = notNull;
    EXPECT_EQ(MidiOutOpen(&out, kNoSuchDevice, 0, 0, kCallbackNull), kMmBadDeviceId);
    EXPECT_EQ(out, nullptr);
    // The refused open before this cleared the variable, so the marker is set again for the stream
    // case.
    out = notNull;
    EXPECT_EQ(MidiStreamOpen(&out, noSuchDevices, 1, 0, 0, kCallbackNull), kMmBadDeviceId);
    EXPECT_EQ(out, nullptr);

    // Nowhere to put the handle, or no devices named.
    EXPECT_EQ(MidiInOpen(nullptr, 0, 0, 0, kCallbackNull), kMmInvalidParam);
    EXPECT_EQ(MidiOutOpen(nullptr, 0, 0, 0, kCallbackNull), kMmInvalidParam);
    EXPECT_EQ(MidiStreamOpen(nullptr, noSuchDevices, 1, 0, 0, kCallbackNull), kMmInvalidParam);
    // Here the place for the handle is valid and the device list is what is missing.
    EXPECT_EQ(MidiStreamOpen(&out, nullptr, 1, 0, 0, kCallbackNull), kMmInvalidParam);
}

TEST(Event, AutoResetLetsOneWaitThroughPerSet) {
    platform::Event event;
    // Starts unset, and a wait of zero only polls. The one Set is used up by the first successful
    // wait, so the last wait runs into its 10 ms limit.
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(10));
}

// Threads that each enter twice and bump a plain counter: a lost exclusion shows in the total (and to
// the thread sanitizer), a section that is not re-entrant hangs.
TEST(CriticalSection, ReentrantPerThreadAndExclusiveAcrossThreads) {
    // Runs once without spinning and once with it, so both ways of waiting for a busy section are
    // covered.
    for (uint32_t spinCount : {0u, 5000u}) {
        platform::CriticalSection section;
        EXPECT_TRUE(section.SetSpinCount(spinCount));
        constexpr int kThreads = 4;
        constexpr int kRounds = 20000;
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    section.Enter();
                    section.Enter();
                    // The counter is raised once at depth two and once after the inner Leave, at
                    // depth one. A section that let go at the inner Leave would leave the second
                    // increment unguarded. The total must be 2 * 4 * 20000 = 160000.
                    ++counter;
                    section.Leave();
                    ++counter;
                    section.Leave();
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(counter, 2L * kThreads * kRounds) << "spin count " << spinCount;
    }
}

TEST(ThreadMessages, ArriveInTheOrderPostedAndAnEmptyQueueTimesOut) {
    std::atomic<uint32_t> receiverId{0};
    std::vector<platform::ThreadMessage> received;
    bool timedOut = false;
    std::thread receiver([&] {
        platform::ThreadMessage message{};
        // This call must come before the id is published: the main thread posts as soon as it sees
        // the id, and by then the queue has to exist.
        timedOut = !platform::GetThreadMessage(&message, 0);  // also gives the thread its queue
        receiverId = platform::CurrentThreadId();
        // The five-second limit ends the loop if a message is lost, so that join below returns and
        // the size check reports it.
        while (received.size() < 2 && platform::GetThreadMessage(&message, 5000)) {
            received.push_back(message);
        }
    });
    while (receiverId.load() == 0) {
        platform::YieldThread();
    }
    // Thread id 0 names no receiver, so the post must be refused.
    EXPECT_FALSE(platform::PostThreadMessage(0, 0x3C3, 1, 2));
    EXPECT_TRUE(platform::PostThreadMessage(receiverId, 0x3C3, 1, 0x90));
    EXPECT_TRUE(platform::PostThreadMessage(receiverId, 0x3C4, 3, 4));
    // received and timedOut are plain variables written by the receiver; joining it first makes
    // them readable here without a lock.
    receiver.join();
    EXPECT_TRUE(timedOut);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].message, 0x3C3u);
    EXPECT_EQ(received[0].lParam, 0x90u);
    EXPECT_EQ(received[1].message, 0x3C4u);
    EXPECT_EQ(received[1].wParam, 3u);
}

TEST(PrivateHeap, CountsItsBlocksKeepsToItsLimitAndShrinksInPlace) {
    platform::HeapHandle heap = platform::HeapCreate(0, 64 * 1024);
    ASSERT_NE(heap, nullptr);
    void* block = platform::HeapAlloc(heap, 1000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(platform::HeapLiveBlocks(heap), 1u);
    // One mebibyte cannot fit under the 64 KiB limit. The refusal must be a null result, and the
    // first block stays usable.
    EXPECT_EQ(platform::HeapAlloc(heap, 1024 * 1024), nullptr);
    // Cuts the block from 1000 to 100 bytes at the same address, so the pointer stays valid for
    // the HeapFree below.
    EXPECT_TRUE(platform::HeapReAllocInPlace(heap, block, 100));
    EXPECT_FALSE(platform::HeapReAllocInPlace(heap, nullptr, 100));
    platform::HeapFree(heap, block);
    platform::HeapCompact(heap);
    EXPECT_EQ(platform::HeapLiveBlocks(heap), 0u);
    platform::HeapDestroy(heap);
}

TEST(GlobalBlock, StartsZeroedAndKeepsItsContentAcrossLocks) {
    platform::GlobalHandle block = platform::GlobalAllocShared(64);
    ASSERT_NE(block, nullptr);
    auto* bytes = static_cast<unsigned char*>(platform::GlobalLockBlock(block));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    // Five bytes, so that the terminator is stored along with the four letters; the string
    // comparison below relies on it.
    std::memcpy(bytes, "kept", 5);
    platform::GlobalUnlockBlock(block);
    // The pointer from the first lock is good only until the unlock, so the second lock supplies
    // it anew.
    bytes = static_cast<unsigned char*>(platform::GlobalLockBlock(block));
    EXPECT_STREQ(reinterpret_cast<char*>(bytes), "kept");
    platform::GlobalUnlockBlock(block);
    platform::GlobalFreeBlock(block);
}

TEST(CriticalSection, TheOwnerMayEnterAgain) {
    platform::CriticalSection section;
    section.SetSpinCount(4000);
    section.Enter();
    section.Enter();
    // Two enters and one leave: this thread still owns the section, and the other thread must
    // block in Enter.
    section.Leave();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        section.Enter();
        entered = true;
        section.Leave();
    });
    // Gives the other thread time to start and reach Enter before the flag is looked at. The flag
    // is atomic because it is read while that thread runs.
    platform::SleepMs(20);
    EXPECT_FALSE(entered.load());
    // The second Leave matches the first Enter and frees the section; without it the join would
    // never return.
    section.Leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

}  // namespace
