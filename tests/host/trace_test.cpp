// The trace channel as the host receives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/trace.h"
#include "scripted_model.h"
#include "sim_host.h"

namespace {

// Sends lines through TraceMessage and checks what the simulated host records of them: the mask,
// the text behind its "UE: " prefix, the fixed-size field, and the order of lines across threads
// and around unloading. The fixture starts the host through UserExitInit and then clears the
// transcript, so a test counts its own calls and not those of the start. TraceMessage is not told
// which host to use, so the tests depend on the module being started first. The last test builds
// its own host, because it looks at the start itself.
class TraceTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(m_host.Start(&UserExitInit), 1);
        m_host.Transcript().Clear();
    }

    // EXPECT does not end the function, so an empty transcript yields a default line here instead
    // of an access past the end.
    CTraceLine OnlyLine() {
        auto lines = m_host.Transcript().TraceLines();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? CTraceLine{} : lines[0];
    }

    // Must stay ahead of m_host, which is constructed from it and destroyed before it.
    CScriptedModel m_model;
    CSimHost m_host{m_model};
};

TEST_F(TraceTest, MaskAlwaysCarriesBit31) {
    struct Case {
        uint32_t mask;
        uint32_t delivered;
    };
    // Bit 31 is added by OR: 0x2000 arrives as 0x80002000, while 0x80000020 already has the bit
    // and stays as it is.
    for (Case c : {Case{0x2000, 0x80002000}, {0x80000020, 0x80000020}, {0x2, 0x80000002}, {0, 0x80000000}}) {
        m_host.Transcript().Clear();
        TraceMessage(c.mask, "line %d\n", 1);
        CTraceLine line = OnlyLine();
        EXPECT_EQ(line.mask, c.delivered) << std::hex << c.mask;
        EXPECT_EQ(line.text, "UE: line 1\n");
    }
}

TEST_F(TraceTest, EmptyFormatSendsThePrefixAlone) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    TraceMessage(kTraceUserExit, "");
#pragma GCC diagnostic pop
    CTraceLine line = OnlyLine();
    EXPECT_EQ(line.text, "UE: ");
    EXPECT_EQ(line.mask, 0x80002000u);
}

TEST_F(TraceTest, LongLineIsCutToTheField) {
    std::string text(300, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    TraceMessage(kTraceUserExit, "%s", text.c_str());
    auto calls = m_host.Transcript().Calls();
    ASSERT_EQ(calls.size(), 1u);
    const TraceRecord& record = std::get<TraceRecord>(calls[0].record);
    // The prefix takes 4 of the 255 usable characters, so 251 of the 300 remain and byte 255 holds
    // the zero. The running alphabet would show a cut at the wrong place.
    EXPECT_EQ(std::string(FieldText(record.text)), "UE: " + text.substr(0, 251));
    EXPECT_EQ(record.text[255], '\0');
}

TEST_F(TraceTest, ShortLineLeavesTheRestOfTheFieldZero) {
    TraceMessage(kTraceUserExit, "%s", "short");
    auto calls = m_host.Transcript().Calls();
    ASSERT_EQ(calls.size(), 1u);
    const TraceRecord& record = std::get<TraceRecord>(calls[0].record);
    // "UE: short" fills bytes 0 to 8, so the zeros begin at 9.
    for (std::size_t i = 9; i < TextFieldSize; ++i) {
        EXPECT_EQ(record.text[i], '\0') << i;
    }
}

TEST_F(TraceTest, PercentFromAnArgumentArrivesUnchanged) {
    // The finished line must not be used as a format again: the %s and %n that came in through the
    // argument would then be interpreted.
    TraceMessage(kTraceUserExit, "%s|%d\n", "100% %s %n", 7);
    EXPECT_EQ(OnlyLine().text, "UE: 100% %s %n|7\n");
}

TEST_F(TraceTest, NullFormatIsAnInvalidArgument) {
    // Reading the pointer through volatile keeps the compiler from treating the null format as a
    // known constant.
    const char* volatile format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    EXPECT_THROW(TraceMessage(kTraceUserExit, format), std::invalid_argument);
#pragma GCC diagnostic pop
    EXPECT_TRUE(m_host.Transcript().Calls().empty());
}

TEST_F(TraceTest, NothingArrivesAfterUnload) {
    ASSERT_EQ(m_host.Dispatch(OpUnloadUserExit), 1);
    // Drops what the unload itself sent, the farewell line included, so that only the later line
    // could be counted.
    m_host.Transcript().Clear();
    TraceMessage(kTraceUserExit, "after\n");
    EXPECT_TRUE(m_host.Transcript().Calls().empty());
}

// A line another thread is sending while the host unloads the module arrives before the farewell line, never
// after it. The other thread is held inside the host's trace callback until unloading has closed the
// channel (the block's user exit field is cleared), so the order does not depend on timing.
TEST_F(TraceTest, ALineInFlightAtUnloadArrivesBeforeTheFarewell) {
    const std::string late = "UE: late line\n";
    std::atomic<bool> inCallback{false};
    ExchangeBlock& block = m_host.Block();
    m_host.SetTraceSink([&](const CTraceLine& line) {
        if (line.text != late) {
            return;
        }
        inCallback.store(true);
        // Blocks the sending thread inside the callback. The field is a plain pointer that another
        // thread clears, so each turn needs a real atomic read.
        while (std::atomic_ref<void*>(block.userExit).load() != nullptr) {
            std::this_thread::yield();
        }
    });
    std::thread other([] { TraceMessage(kTraceUserExit, "late line\n"); });
    // Unloading may begin only once the line is inside the callback; earlier, the channel could
    // close before the line was sent.
    while (!inCallback.load()) {
        std::this_thread::yield();
    }
    ASSERT_EQ(m_host.Dispatch(OpUnloadUserExit), 1);
    other.join();
    m_host.SetTraceSink(nullptr);

    const std::vector<std::string> texts = m_host.Transcript().TraceTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "UE: Unload User Exit - no more traces\n");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), late), 1);
}

TEST_F(TraceTest, LinesFromManyThreadsAllArriveWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    // Sized up front, so each thread writes its own element without a lock; the ids are read only
    // after the joins.
    std::vector<std::thread::id> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids] {
            ids[t] = std::this_thread::get_id();
            for (int i = 0; i < kLines; ++i) {
                TraceMessage(kTraceUserExit, "thread %d line %d\n", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<int> next(kThreads, 0);
    auto lines = m_host.Transcript().TraceLines();
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
    for (const CTraceLine& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "UE: thread %d line %d\n", &t, &i), 2) << line.text;
        // Guards the indexing of next and ids below.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
        // The host's callback runs on the thread that traced, not on one that collects the lines.
        EXPECT_EQ(line.thread, ids[t]);
    }
}

TEST(TraceBeforeStart, LinesOfTheConstructionAreDropped) {
    CScriptedModel model;
    model.SetResult(OpVersion, 0x0001002E);
    CSimHost host(model);
    ASSERT_EQ(host.Start(&UserExitInit), 1);
    // The Version request traces around itself, but the block had no object yet.
    EXPECT_TRUE(host.Transcript().TraceLines().empty());
    // The one call is the Version request itself; the transcript is not cleared here as it is in
    // the fixture.
    EXPECT_EQ(host.Transcript().Calls().size(), 1u);
}

}  // namespace
