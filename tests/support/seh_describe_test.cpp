/*
 * Checks the text DescribeException builds from a fault record and a register context, both made
 * up by helpers, so no real fault is raised here. The expected strings join a head line from the
 * record with register text from the same sample values. The tests also pin what happens at the
 * edges: a null record, a null name, code zero, a name too long for the buffer, and calls on two
 * threads.
 */
#include "support/seh_describe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "seh_test_util.h"

namespace {

constexpr uint64_t kRip = 0x00007F0011223344;

TEST(DescribeException, ReadFaultAtSixteenWithEveryRegisterGroup) {
    const platform::FaultRecord record = ReadFaultRecord(0x10, kRip);
    const platform::FaultContext context = SampleContext(kAllGroups);
    EXPECT_EQ(DescribeException("Exception", &record, &context, true),
              "Exception 0xC0000005 at " + Ptr(kRip) + " reading from " + Ptr(0x10) + "\n" +
                  SampleControlText() + SampleSegmentText() + SampleIntegerText());
}

TEST(DescribeException, RegisterGroupsFollowTheContextFlags) {
    struct Case {
        uint32_t flags;
        std::string groups;
    };
    // A group that is left out leaves no gap: control plus integer gives those two texts back to
    // back. Unknown or missing groups still leave the head line in place.
    const Case cases[] = {
        {platform::kContextControl, SampleControlText()},
        {platform::kContextSegments, SampleSegmentText()},
        {platform::kContextInteger, SampleIntegerText()},
        {platform::kContextControl | platform::kContextInteger, SampleControlText() + SampleIntegerText()},
        {platform::kContextAmd64, ""},
        {0x7, ""},  // the group bits without the processor bit name no x64 group
        {0, ""},
    };
    const platform::FaultRecord record = ReadFaultRecord(0x10, kRip);
    const std::string head = "Exception 0xC0000005 at " + Ptr(kRip) + " reading from " + Ptr(0x10) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        const platform::FaultContext context = SampleContext(c.flags);
        EXPECT_EQ(DescribeException("Exception", &record, &context, true), head + c.groups);
    }
}

TEST(DescribeException, HeadFollowsTheRecord) {
    struct Case {
        // This labels the row in a failure message; the next field is the name handed to
        // DescribeException.
        const char* what;
        const char* name;
        uint32_t code;
        uintptr_t access;
        bool details;
        bool withContext;
        std::string expected;
    };
    const std::string at = " at " + Ptr(kRip);
    const Case cases[] = {
        {"a write fault", "Exception", platform::FaultCode::kAccessViolation, platform::kFaultWrite, true,
         false, "Exception 0xC0000005" + at + " writing to " + Ptr(0x20) + "\n"},
        {"any other access word counts as a write", "Exception", platform::FaultCode::kAccessViolation,
         platform::kFaultExecute, true, false,
         "Exception 0xC0000005" + at + " writing to " + Ptr(0x20) + "\n"},
        {"no access words for other codes", "Exception", platform::FaultCode::kIntDivideByZero, 0, true,
         false, "Exception 0xC0000094" + at + "\n"},
        {"without details: the head alone, no line end", "Fault", platform::FaultCode::kAccessViolation,
         platform::kFaultRead, false, true, "Fault 0xC0000005" + at},
        {"code zero: nothing", "Exception", 0, 0, true, true, ""},
        {"null name", nullptr, platform::FaultCode::kIllegalInstruction, 0, true, false,
         " 0xC000001D" + at + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts as a read fault at 0x20 and has its code and access word replaced, so
        // the address in the write rows stays 0x20.
        platform::FaultRecord record = ReadFaultRecord(0x20, kRip);
        record.ExceptionCode = c.code;
        record.ExceptionInformation[0] = c.access;
        const platform::FaultContext context = SampleContext(kAllGroups);
        // The row without details does pass a context, which shows that the flag alone is enough
        // to hold back the registers.
        EXPECT_EQ(DescribeException(c.name, &record, c.withContext ? &context : nullptr, c.details),
                  c.expected);
    }
}

TEST(DescribeException, NullRecordGivesTheEmptyString) {
    const platform::FaultContext context = SampleContext(kAllGroups);
    // EXPECT_STREQ also fails on a null pointer, so the result must be a real, empty string.
    EXPECT_STREQ(DescribeException("Exception", nullptr, &context, true), "");
}

TEST(DescribeException, OverlongNameIsCutInsideTheBuffer) {
    const std::string name(5000, 'n');
    const platform::FaultRecord record = ReadFaultRecord(0x10, kRip);
    const platform::FaultContext context = SampleContext(kAllGroups);
    const std::string text = DescribeException(name.c_str(), &record, &context, true);
    EXPECT_LT(text.size(), 4096u);
    // Comparing with a run of the same length shows that no code, address or register text follows
    // the cut name.
    EXPECT_EQ(text, std::string(text.size(), 'n'));
}

TEST(DescribeException, EachThreadHasItsOwnBuffer) {
    const platform::FaultRecord mine = ReadFaultRecord(0x10, kRip);
    // The pointer is kept on purpose: the last check reads the buffer again through it, against
    // the copy taken before the other thread ran.
    const char* text = DescribeException("Mine", &mine, nullptr, true);
    const std::string before = text;
    // Joining first means the other thread's call is complete, so a shared buffer would already
    // hold its text.
    std::thread([] {
        const platform::FaultRecord theirs = ReadFaultRecord(0x99, kRip);
        DescribeException("Theirs", &theirs, nullptr, true);
    }).join();
    EXPECT_EQ(std::string(text), before);
}

}  // namespace
