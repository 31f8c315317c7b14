/*
 * Checks that a platform fault becomes a CSEHException whose contents and trace output match it,
 * and that CSEHandler hooks the translator for its own thread and scope. The translator tests call
 * SEHTranslator directly with hand-built records, so no real fault is raised, and then look at the
 * caught exception, the thread's staging copies or the captured trace. The trace outlives a single
 * test, so the fixture drains it before each one.
 */
#include "support/seh_translator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "seh_test_util.h"
#include "support/seh_exception.h"
#include "support/seh_handler.h"
#include "trace_capture.h"

namespace {

constexpr uint64_t kRip = 0x00007F0011223344;
const std::string kPassOn = ", pass on as CSEHException...\n";
// Fault reports go out at mask 1, those that lack a record or context at 0x80000001; the host receives both
// with bit 31 set.
constexpr uint32_t kDelivered = 0x80000001;

// The comparison is over raw bytes, so it also covers fields that no test names. For a record it
// can hold only where the source had no nested link, because the exception drops that link.
bool SameBytes(const platform::FaultRecord& a, const platform::FaultRecord& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
bool SameBytes(const platform::FaultContext& a, const platform::FaultContext& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
template <typename T>
bool AllZero(const T& value) {
    T zero{};
    // memset clears padding too, which the braces alone need not do, so memcmp compares against
    // bytes that are all zero.
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&value, &zero, sizeof value) == 0;
}

// Calls the translator as a plain function and hands back what it throws. The return copies the
// caught object, so the copy rules of CSEHException apply to what the tests see. If nothing is
// thrown, the test is marked as failed and an empty exception lets the caller run on.
CSEHException Translate(uint32_t code, platform::FaultPointers* pointers) {
    try {
        SEHTranslator(code, pointers);
    } catch (const CSEHException& e) {
        return e;
    }
    ADD_FAILURE() << "the translator returned";
    return CSEHException(0, nullptr, nullptr, nullptr);
}

class SEHTranslatorTest : public testing::Test {
  protected:
    void SetUp() override { TakeTraceLines(); }
};

TEST_F(SEHTranslatorTest, ThrowsTheFaultAndTracesItsDescription) {
    platform::FaultRecord record = ReadFaultRecord(0x10, kRip);
    platform::FaultContext context = SampleContext(kAllGroups);
    platform::FaultPointers pointers{&record, &context};

    const CSEHException e = Translate(platform::FaultCode::kAccessViolation, &pointers);

    EXPECT_EQ(e.m_code, platform::FaultCode::kAccessViolation);
    EXPECT_TRUE(SameBytes(e.m_record, record));
    EXPECT_TRUE(SameBytes(e.m_context, context));
    EXPECT_STREQ(e.m_stackText, "");

    const std::vector<TraceLine> lines = TakeTraceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text,
              "Exception 0xC0000005 at " + Ptr(kRip) + " reading from " + Ptr(0x10) + "\n");
    // The header's line break and the one that opens the register text leave an empty line between
    // them, while the closing words run on directly after R15.
    EXPECT_EQ(Joined(lines),
              lines.front().text + SampleControlText() + SampleSegmentText() + SampleIntegerText() + kPassOn);
    for (const TraceLine& line : lines) {
        EXPECT_EQ(line.mask, kDelivered) << line.text;
        // The channel keeps 251 characters of a line behind its prefix.
        EXPECT_LE(line.text.size(), 251u) << line.text;
        EXPECT_EQ(line.text.back(), '\n') << line.text;
    }
}

TEST_F(SEHTranslatorTest, NestedRecordsAreStagedUpToTwentyAndTheExceptionKeepsNoLink) {
    // The lengths give a single record, a chain that just fits and one that is cut: of 25 records
    // 20 are kept, so records[19] must end the chain although source[19] still points to
    // source[20].
    for (size_t chain : {size_t{1}, size_t{20}, size_t{25}}) {
        SCOPED_TRACE(testing::Message() << chain << " records");
        std::vector<platform::FaultRecord> source(chain);
        for (size_t i = 0; i < chain; ++i) {
            source[i] = ReadFaultRecord(0x1000 + i, kRip + i);
            // Code and address both carry the index, as in 0xE0000013 and 0x1013 for record 19, so
            // a copy in the wrong slot shows.
            source[i].ExceptionCode = 0xE0000000u + static_cast<uint32_t>(i);
            source[i].ExceptionRecord = i + 1 < chain ? &source[i + 1] : nullptr;
        }
        platform::FaultContext context = SampleContext(kAllGroups);
        platform::FaultPointers pointers{source.data(), &context};

        const CSEHException e = Translate(source[0].ExceptionCode, &pointers);

        const SEHStaging& staging = SEHThreadStaging();
        const size_t kept = std::min(chain, kSEHStagedRecords);
        for (size_t i = 0; i < kept; ++i) {
            EXPECT_EQ(staging.records[i].ExceptionCode, source[i].ExceptionCode);
            EXPECT_EQ(staging.records[i].ExceptionInformation[1], source[i].ExceptionInformation[1]);
            // The links have to lead to the neighbouring staging copy, not back into source, whose
            // records belong to the caller.
            EXPECT_EQ(staging.records[i].ExceptionRecord, i + 1 < kept ? &staging.records[i + 1] : nullptr);
        }
        EXPECT_EQ(e.m_record.ExceptionCode, source[0].ExceptionCode);
        EXPECT_EQ(e.m_record.ExceptionRecord, nullptr);
    }
}

TEST_F(SEHTranslatorTest, MissingPartsAreReportedAndNothingOfAnEarlierFaultRemains) {
    // withPointers overrules the other two flags: without it the translator gets a null pointer,
    // and only the closing line is expected, with no complaint about record or context.
    struct Case {
        const char* what;
        bool withRecord;
        bool withContext;
        bool withPointers;
        std::vector<TraceLine> lines;
    };
    const std::string head = "Exception 0xC0000005 at " + Ptr(kRip) + " reading from " + Ptr(0x10) + "\n";
    // Without a record neither header nor registers are expected, even if a context is there;
    // without a context the header stands alone.
    const Case cases[] = {
        {"no record",
         false,
         true,
         true,
         {{kDelivered, "Exception without ExceptionRecord! OUCH!\n"}, {kDelivered, kPassOn}}},
        {"no context",
         true,
         false,
         true,
         {{kDelivered, "Exception without ContextRecord! OUCH!\n"},
          {kDelivered, head},
          {kDelivered, kPassOn}}},
        {"neither",
         false,
         false,
         true,
         {{kDelivered, "Exception without ExceptionRecord! OUCH!\n"},
          {kDelivered, "Exception without ContextRecord! OUCH!\n"},
          {kDelivered, kPassOn}}},
        {"no pointers", false, false, false, {{kDelivered, kPassOn}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier fault on this thread fills the staging copies first.
        platform::FaultRecord earlier = ReadFaultRecord(0x7777, kRip);
        platform::FaultContext earlierContext = SampleContext(kAllGroups);
        platform::FaultPointers earlierPointers{&earlier, &earlierContext};
        Translate(earlier.ExceptionCode, &earlierPointers);
        // The earlier address 0x7777 differs from the 0x10 used below, so leftovers can be told
        // from the new fault; its trace lines are dropped before the case is measured.
        TakeTraceLines();

        platform::FaultRecord record = ReadFaultRecord(0x10, kRip);
        platform::FaultContext context = SampleContext(kAllGroups);
        platform::FaultPointers pointers{c.withRecord ? &record : nullptr,
                                         c.withContext ? &context : nullptr};
        const CSEHException e = Translate(0xC0000005, c.withPointers ? &pointers : nullptr);

        EXPECT_EQ(e.m_code, 0xC0000005u);
        EXPECT_TRUE(c.withRecord ? SameBytes(e.m_record, record) : AllZero(e.m_record));
        EXPECT_TRUE(c.withContext ? SameBytes(e.m_context, context) : AllZero(e.m_context));
        const std::vector<TraceLine> lines = TakeTraceLines();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].mask, c.lines[i].mask);
            EXPECT_EQ(lines[i].text, c.lines[i].text);
        }
    }
}

TEST(CSEHException, CopiesTheRecordWithoutItsLinkAndNeverTheStackText) {
    platform::FaultRecord nested = ReadFaultRecord(0x20, kRip);
    platform::FaultRecord record = ReadFaultRecord(0x10, kRip);
    record.ExceptionRecord = &nested;
    const platform::FaultContext context = SampleContext(kAllGroups);

    CSEHException e(0xC0000005, &record, &context, "a stack text");
    EXPECT_EQ(e.m_code, 0xC0000005u);
    EXPECT_EQ(e.m_record.ExceptionRecord, nullptr);
    EXPECT_EQ(e.m_record.ExceptionInformation[1], 0x10u);
    EXPECT_TRUE(SameBytes(e.m_context, context));
    EXPECT_STREQ(e.m_stackText, "");

    // Even a link set on the object afterwards does not travel with a copy.
    e.m_record.ExceptionRecord = &nested;
    const CSEHException copy(e);
    EXPECT_EQ(copy.m_record.ExceptionRecord, nullptr);
    EXPECT_EQ(copy.m_record.ExceptionInformation[1], 0x10u);
    EXPECT_TRUE(SameBytes(copy.m_context, context));
    CSEHException assigned(0, nullptr, nullptr, nullptr);
    assigned = e;
    EXPECT_EQ(assigned.m_code, 0xC0000005u);
    EXPECT_EQ(assigned.m_record.ExceptionRecord, nullptr);
    EXPECT_TRUE(SameBytes(assigned.m_context, context));

    const CSEHException empty(0xC0000094, nullptr, nullptr, nullptr);
    EXPECT_EQ(empty.m_code, 0xC0000094u);
    EXPECT_TRUE(AllZero(empty.m_record));
    EXPECT_TRUE(AllZero(empty.m_context));
}

// Reads the calling thread's hook without changing it.
platform::FaultTranslator CurrentTranslator() {
    // The setter returns the previous hook, so reading means swapping in null and putting the old
    // value back at once; in between the thread has no translator. This must run on the thread
    // being asked about.
    const platform::FaultTranslator current = platform::SetFaultTranslator(nullptr);
    platform::SetFaultTranslator(current);
    return current;
}

void OtherTranslator(uint32_t, platform::FaultPointers*) {}

TEST(CSEHandler, InstallsForItsScopeAndThreadAndPutsThePreviousBack) {
    platform::SetFaultTranslator(OtherTranslator);
    {
        CSEHandler outer;
        EXPECT_EQ(CurrentTranslator(), &SEHTranslator);
        std::thread([] { EXPECT_EQ(CurrentTranslator(), nullptr); }).join();
        {
            // inner finds SEHTranslator already in place and so puts the same function back,
            // leaving outer in effect.
            CSEHandler inner;
            EXPECT_EQ(CurrentTranslator(), &SEHTranslator);
        }
        EXPECT_EQ(CurrentTranslator(), &SEHTranslator);
    }
    EXPECT_EQ(CurrentTranslator(), &OtherTranslator);
    platform::SetFaultTranslator(nullptr);
}

#if !defined(_WIN32)
// The POSIX layer hooks at most 1,024 threads at once; with every slot held elsewhere a handler says it is
// not installed instead of pretending to translate.
TEST(CSEHandler, SaysWhenThePlatformHasNoRoomLeftForTheThread) {
    constexpr int kHolders = 1024;
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    bool release = false;
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i)
        holders.emplace_back([&] {
            platform::FaultTranslator previous = nullptr;
            platform::TrySetFaultTranslator(OtherTranslator, &previous);
            std::unique_lock lock(mutex);
            ++ready;
            // Holders and the test thread wait on the same condition variable, so notify_one could
            // wake a holder and leave the test thread asleep.
            changed.notify_all();
            // Waiting keeps the thread alive and with it its slot; the lock is given up meanwhile,
            // so the other holders can count themselves.
            changed.wait(lock, [&] { return release; });
        });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready == kHolders; });
    }
    TakeTraceLines();
    std::thread([] {
        CSEHandler guard;
        EXPECT_FALSE(guard.IsInstalled());
        EXPECT_EQ(CurrentTranslator(), nullptr);
    }).join();
    const std::vector<TraceLine> lines = TakeTraceLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].mask, kDelivered);
    EXPECT_NE(lines[0].text.find("CSEHandler: no fault translation on thread"), std::string::npos);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // The joins make sure the holders have ended. The handler below then gets a slot, which shows
    // that a thread gives its slot back when it ends.
    for (auto& holder : holders)
        holder.join();
    std::thread([] {
        CSEHandler guard;
        EXPECT_TRUE(guard.IsInstalled());
        EXPECT_EQ(CurrentTranslator(), &SEHTranslator);
    }).join();
}
#endif

}  // namespace
