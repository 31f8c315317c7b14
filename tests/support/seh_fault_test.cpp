// Real processor faults on threads that hold a CSEHandler.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <climits>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include "guarded_fault.h"
#include "seh_test_util.h"

namespace {

// ThreadSanitizer runs signal handlers inside its own wrapper, which a throw out of the handler leaves
// inconsistent, and it rightly reports the allocations of the trace and of the throw as signal-unsafe.
#if defined(__SANITIZE_THREAD__)
#define QV_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer owns the fault signals"
#else
// A harmless statement, so that the semicolon after the macro in each SetUp still closes something
// when nothing is skipped.
#define QV_SKIP_UNDER_TSAN() (void)0
#endif

// How a process ends on a fault that is not translated: by the default action, or under AddressSanitizer,
// whose handler was in place before ours, by its report.
#if defined(__SANITIZE_ADDRESS__)
const auto kUntranslatedSegvEnd = testing::ExitedWithCode(1);
constexpr const char* kUntranslatedSegvText = "AddressSanitizer: SEGV";
#else
// Ending by the signal and ending by an exit code are told apart here, so a child that leaves
// through _exit or returns normally does not pass as an untranslated fault.
const auto kUntranslatedSegvEnd = testing::KilledBySignal(SIGSEGV);
constexpr const char* kUntranslatedSegvText = "";
#endif

// Keeps three pages mapped for the whole suite, each of which faults in its own way: on a write,
// on any access, and for want of anything behind the mapping.
class SEHFaultTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The page size has to be known first, since Map and the file mapping below both take
        // their length from it.
        s_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        s_readOnly = Map(PROT_READ);
        s_noAccess = Map(PROT_NONE);
        // A shared mapping of an empty file: the page has nothing behind it.
        s_file = memfd_create("qv-fault-test", 0);
        // Mapping an empty file succeeds; it is the first access to the page that fails, with
        // SIGBUS instead of SIGSEGV. That is why the case table expects 0xC0000006 for this page
        // and 0xC0000005 for the other two.
        void* beyond = mmap(nullptr, s_page, PROT_READ, MAP_SHARED, s_file, 0);
        s_beyondEnd = beyond == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(beyond);
    }
    static void TearDownTestSuite() {
        munmap(reinterpret_cast<void*>(s_readOnly), s_page);
        munmap(reinterpret_cast<void*>(s_noAccess), s_page);
        munmap(reinterpret_cast<void*>(s_beyondEnd), s_page);
        close(s_file);
    }
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so the checks below are passed over and the test
        // body does not run.
        QV_SKIP_UNDER_TSAN();
        ASSERT_NE(s_readOnly, 0u);
        ASSERT_NE(s_noAccess, 0u);
        ASSERT_NE(s_beyondEnd, 0u);
        // Drops trace lines left by an earlier test, because the tests look at the first and last
        // line they take and would otherwise find a foreign one.
        TakeTraceLines();
    }

    static uintptr_t Map(int protection) {
        void* page = mmap(nullptr, s_page, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // MAP_FAILED is not a null pointer, so a failure is turned into 0 here for SetUp to check
        // against.
        return page == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(page);
    }

    // Static because the suite setup fills them once and the lambdas of the case table, which
    // capture nothing, read them without a fixture object.
    static inline size_t s_page = 0;
    static inline uintptr_t s_readOnly = 0;
    static inline uintptr_t s_noAccess = 0;
    static inline uintptr_t s_beyondEnd = 0;
    static inline int s_file = -1;
};

TEST_F(SEHFaultTest, EachKindOfFaultIsThrownWithItsCodeAndRecord) {
    // For memory faults `parameters` is 2, and `access` and `address` are the two values expected
    // in ExceptionInformation. For the others it is 0 and those two fields are not compared.
    struct Case {
        const char* what;
        std::function<void()> fault;
        uintptr_t site;
        uint32_t code;
        uint32_t parameters;
        uintptr_t access;
        uintptr_t address;
    };
    // Two expectations are less than obvious. For a non-canonical address the processor does not
    // report which address was used, so the record carries all ones instead of 0x8000000000000000.
    // INT_MIN / -1 would be 2147483648, one more than an int holds, and the processor raises the
    // same fault for it as for a zero divisor, hence the same code twice.
    const Case cases[] = {
        {"read from 0x10", [] { ReadAt(0x10); }, Site(&ReadAt), 0xC0000005, 2, platform::kFaultRead, 0x10},
        {"write to 0x20", [] { WriteAt(0x20, 1); }, Site(&WriteAt), 0xC0000005, 2, platform::kFaultWrite,
         0x20},
        {"write to a read-only page", [] { WriteAt(s_readOnly + 8, 1); }, Site(&WriteAt), 0xC0000005, 2,
         platform::kFaultWrite, s_readOnly + 8},
        {"read from a page without access", [] { ReadAt(s_noAccess + 4); }, Site(&ReadAt), 0xC0000005, 2,
         platform::kFaultRead, s_noAccess + 4},
        {"read from a non-canonical address", [] { ReadAt(0x8000000000000000); }, Site(&ReadAt), 0xC0000005,
         2, platform::kFaultRead, ~uintptr_t{0}},
        {"read beyond the end of a mapped file", [] { ReadAt(s_beyondEnd); }, Site(&ReadAt), 0xC0000006, 2,
         platform::kFaultRead, s_beyondEnd},
        {"integer divide by zero", [] { DivideInt(7, 0); }, Site(&DivideInt), 0xC0000094, 0, 0, 0},
        {"integer divide overflow", [] { DivideInt(INT_MIN, -1); }, Site(&DivideInt), 0xC0000094, 0, 0, 0},
        {"illegal instruction", [] { ExecuteIllegalInstruction(); }, Site(&ExecuteIllegalInstruction),
         0xC000001D, 0, 0, 0},
        {"float divide by zero, trapping",
         [] {
             // Division by zero is masked by default and would quietly give infinity; unmasking it
             // makes the division below trap.
             feenableexcept(FE_DIVBYZERO);
             DivideDouble(1.0, 0.0);
         },
         Site(&DivideDouble), 0xC000008E, 0, 0, 0},
    };
    // The machine stack (a local's address may lie on a sanitizer's stack of its own).
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    for (const Case& c : cases) {
        // Three times over: a thread that was left by a throw from its handler must take the next fault too.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
            const Caught caught = RunGuarded(c.fault);
            // Masks the traps again and clears the flags after every round, so that the
            // floating-point case cannot make later arithmetic on this thread trap.
            fedisableexcept(FE_ALL_EXCEPT);
            feclearexcept(FE_ALL_EXCEPT);
            // Has to stop the test here: without a throw, `caught.exception` is still the empty
            // one it was built with.
            ASSERT_TRUE(caught.thrown);
            const CSEHException& e = caught.exception;
            EXPECT_EQ(e.m_code, c.code);
            EXPECT_EQ(e.m_record.ExceptionCode, c.code);
            EXPECT_EQ(e.m_record.ExceptionFlags, 0u);
            EXPECT_EQ(e.m_record.ExceptionRecord, nullptr);
            EXPECT_EQ(e.m_record.NumberParameters, c.parameters);
            if (c.parameters == 2) {
                EXPECT_EQ(e.m_record.ExceptionInformation[0], c.access);
                EXPECT_EQ(e.m_record.ExceptionInformation[1], c.address);
            }
            const uintptr_t at = reinterpret_cast<uintptr_t>(e.m_record.ExceptionAddress);
            // The faulting instruction must lie in the function that was called, taken as the 256
            // bytes from its entry point. This leaves room for instructions ahead of the one that
            // faults.
            EXPECT_GE(at, c.site);
            EXPECT_LT(at, c.site + 256);
            EXPECT_EQ(e.m_context.ContextFlags, kAllGroups);
            EXPECT_EQ(e.m_context.Rip, at);
            EXPECT_EQ(e.m_context.SegCs, 0x33);  // the user code and stack segments of x86-64 Linux
            EXPECT_EQ(e.m_context.SegSs, 0x2B);
            // The stack grows downwards, so the faulting function's stack pointer is below this
            // frame, and by less than 64 KB. A value from some other stack, such as one a signal
            // handler runs on, would fall outside that range.
            EXPECT_LT(e.m_context.Rsp, here);
            EXPECT_GT(e.m_context.Rsp, here - 64 * 1024);
            EXPECT_STREQ(e.m_stackText, "");

            const std::vector<TraceLine> lines = TakeTraceLines();
            ASSERT_GE(lines.size(), 2u);
            char head[64];
            std::snprintf(head, sizeof head, "Exception 0x%08X at %p", c.code, e.m_record.ExceptionAddress);
            // Searching backwards from position 0 can match only at the start, which makes this a
            // test for a prefix.
            EXPECT_EQ(lines.front().text.rfind(head, 0), 0u) << lines.front().text;
            EXPECT_NE(lines.back().text.find(", pass on as CSEHException...\n"), std::string::npos);
            for (const TraceLine& line : lines) {
                EXPECT_EQ(line.mask, 0x80000001u) << line.text;  // mask 1 as delivered
            }
        }
    }
}

// Each register is loaded with a value of its own, so two registers swapped in the context or in
// the printed report would show. R9 to R14 are checked through the report text alone.
TEST_F(SEHFaultTest, TheReportShowsTheRegistersOfTheFaultingInstruction) {
    const Caught caught = RunGuarded(ReadWithKnownRegisters);
    ASSERT_TRUE(caught.thrown);
    const platform::FaultContext& c = caught.exception.m_context;
    EXPECT_EQ(c.Rax, 0x10u);
    EXPECT_EQ(c.Rbx, 0xB1B2B3B4B5B6B7B8u);
    EXPECT_EQ(c.Rcx, 0xC1C2C3C4C5C6C7C8u);
    EXPECT_EQ(c.Rdx, 0xD1D2D3D4D5D6D7D8u);
    EXPECT_EQ(c.Rsi, 0x5151515151515151u);
    EXPECT_EQ(c.Rdi, 0xD0D0D0D0D0D0D0D0u);
    EXPECT_EQ(c.R8, 0x0808080808080808u);
    EXPECT_EQ(c.R15, 0x1515151515151515u);
    EXPECT_EQ(caught.exception.m_record.ExceptionInformation[1], 0x10u);

    const std::string report = Joined(TakeTraceLines());
    EXPECT_NE(report.find(" reading from " + Ptr(0x10) + "\n\nCS:RIP=33:" + Ptr(c.Rip) +
                          " SS:RSP=2B:" + Ptr(c.Rsp) + " RBP=" + Ptr(c.Rbp) + "\nFlags="),
              std::string::npos)
        << report;
    EXPECT_NE(
        report.find("\nRAX=0000000000000010 RBX=B1B2B3B4B5B6B7B8 RCX=C1C2C3C4C5C6C7C8 RDX=D1D2D3D4D5D6D7D8"
                    "\nRSI=5151515151515151 RDI=D0D0D0D0D0D0D0D0"
                    "\nR8 =0808080808080808 R9 =0909090909090909 R10=1010101010101010 R11=1111111111111111"
                    "\nR12=1212121212121212 R13=1313131313131313 R14=1414141414141414 R15=1515151515151515"
                    ", pass on as CSEHException...\n"),
        std::string::npos)
        << report;
}

// Runs on a thread of its own with a 256 KB stack, so that the recursion ends soon and the
// overflow does not touch the stack of the test's main thread.
TEST_F(SEHFaultTest, RunningOutOfStackIsAStackOverflow) {
    struct Result {
        Caught caught;
        uintptr_t stackLow = 0;
    } result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        auto* r = static_cast<Result*>(arg);
        r->caught = RunGuarded([] { RecurseForever(0); });
        pthread_attr_t self;
        void* low = nullptr;
        size_t size = 0;
        // The thread asks for its own bounds, since the attributes it was created with hold just a
        // size and not where the stack was placed.
        pthread_getattr_np(pthread_self(), &self);
        pthread_attr_getstack(&self, &low, &size);
        pthread_attr_destroy(&self);
        r->stackLow = reinterpret_cast<uintptr_t>(low);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &result), 0);
    // The thread writes into `result` on this stack frame, so it must have ended before the checks
    // read it.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);

    ASSERT_TRUE(result.caught.thrown);
    const platform::FaultRecord& record = result.caught.exception.m_record;
    EXPECT_EQ(result.caught.exception.m_code, 0xC00000FDu);
    EXPECT_EQ(record.ExceptionCode, 0xC00000FDu);
    EXPECT_EQ(record.ExceptionInformation[0], platform::kFaultWrite);
    // The fault must fall just below the stack, within 64 KB. With the low end at 0x7F0000010000,
    // addresses from 0x7F0000000000 to 0x7F000000FFFF pass.
    EXPECT_LT(record.ExceptionInformation[1], result.stackLow);
    EXPECT_GE(record.ExceptionInformation[1] + 64 * 1024, result.stackLow);
}

TEST_F(SEHFaultTest, ThreadsThatFaultAtOnceEachGetTheirOwnFault) {
    // The threads' addresses do not overlap: the last of the four reads from 0x4000 up to 0x4000 +
    // 4 * 199 = 0x431C, and the ranges start 0x1000 apart. An address that turns up in the wrong
    // thread is therefore recognised.
    EXPECT_EQ(FaultsMixedUpBetweenThreads(4, 200), 0);
}

TEST_F(SEHFaultTest, ThreadsThatHaveEndedLeaveRoomForNewOnes) {
    // More threads one after another than can hold a hook at once.
    for (int t = 0; t < 1100; ++t) {
        bool thrown = false;
        // Joined before the next one starts, so just one of these threads is alive at a time and a
        // place not given back at thread end would add up.
        std::thread([&thrown] { thrown = RunGuarded([] { ReadAt(0x10); }).thrown; }).join();
        ASSERT_TRUE(thrown) << "thread " << t;
    }
    TakeTraceLines();
}

// Each of these ends the process, so each runs in a child of its own.
class SEHFaultDeathTest : public testing::Test {
  protected:
    void SetUp() override {
        QV_SKIP_UNDER_TSAN();
        // In this style the child starts the test program afresh and runs up to the statement,
        // instead of going on from a fork of a process in which other tests have already set up
        // handlers.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// A CSEHandler is made and destroyed first, so the fault comes when the thread has held one but no
// longer does.
TEST_F(SEHFaultDeathTest, AFaultOutsideAnyHandlerTakesTheDefaultAction) {
    EXPECT_EXIT(
        {
            { CSEHandler gone; }
            ReadAt(0x10);
        },
        kUntranslatedSegvEnd, kUntranslatedSegvText);
}

// raise() delivers the signal without any faulting instruction, so it must end the process even
// while a guard is alive.
TEST_F(SEHFaultDeathTest, ASignalThatWasSentIsNotTranslated) {
    EXPECT_EXIT(
        {
            CSEHandler guard;
            raise(SIGSEGV);
        },
        kUntranslatedSegvEnd, kUntranslatedSegvText);
}

// The order matters: the SIGFPE handler is in place before the first CSEHandler of this process,
// and exit code 42 can come only from that handler being called for the division.
TEST_F(SEHFaultDeathTest, TheHandlerThatWasThereBeforeGetsWhatIsNotTranslated) {
    EXPECT_EXIT(
        {
            struct sigaction earlier {};
            earlier.sa_handler = [](int) { _exit(42); };
            sigemptyset(&earlier.sa_mask);
            sigaction(SIGFPE, &earlier, nullptr);
            { CSEHandler gone; }
            DivideInt(1, 0);
        },
        testing::ExitedWithCode(42), "");
}

// The platform hook on its own: one that declines, and one that faults itself.
TEST_F(SEHFaultDeathTest, AHookThatReturnsLeavesTheFaultToTheDefaultAction) {
    EXPECT_EXIT(
        {
            platform::SetFaultTranslator([](uint32_t, platform::FaultPointers*) {});
            ReadAt(0x10);
        },
        kUntranslatedSegvEnd, kUntranslatedSegvText);
}

TEST_F(SEHFaultDeathTest, AFaultInsideTheHookIsNotHandedToItAgain) {
    EXPECT_EXIT(
        {
            platform::SetFaultTranslator([](uint32_t, platform::FaultPointers*) {
                // Static because the hook is a plain function pointer and can capture nothing.
                // Exit code 3 differs from the expected end, so a second entry fails the test
                // instead of recursing.
                static int entries = 0;
                if (++entries > 1) {
                    _exit(3);  // entered again for its own fault
                }
                ReadAt(0x20);
            });
            ReadAt(0x10);
        },
        kUntranslatedSegvEnd, kUntranslatedSegvText);
}

}  // namespace
