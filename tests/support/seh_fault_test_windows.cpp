// Real processor faults on threads that hold a CSEHandler, on Windows: the system's own records and
// registers, and faults the hook declines going on to the handlers after it.

#include <gtest/gtest.h>
#include <windows.h>

#include <xmmintrin.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

#include "guarded_fault.h"
#include "seh_test_util.h"

namespace {

// A page with the given protection, freed at the end of the test.
class CPage {
  public:
    explicit CPage(DWORD protection) {
        m_base = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old = 0;
        if (m_base != nullptr && !VirtualProtect(m_base, 4096, protection, &old)) {
            VirtualFree(m_base, 0, MEM_RELEASE);
            m_base = nullptr;
        }
    }
    ~CPage() {
        if (m_base != nullptr) {
            VirtualFree(m_base, 0, MEM_RELEASE);
        }
    }
    CPage(const CPage&) = delete;
    CPage& operator=(const CPage&) = delete;

    uintptr_t Address() const { return reinterpret_cast<uintptr_t>(m_base); }
    void Allow() {
        DWORD old = 0;
        VirtualProtect(m_base, 4096, PAGE_READWRITE, &old);
    }

  private:
    void* m_base = nullptr;
};

class SEHFaultTest : public testing::Test {
  protected:
    void SetUp() override { TakeTraceLines(); }
};

TEST_F(SEHFaultTest, EachKindOfFaultIsThrownWithItsCodeAndRecord) {
    CPage readOnly(PAGE_READONLY);
    CPage noAccess(PAGE_NOACCESS);
    ASSERT_NE(readOnly.Address(), 0u);
    ASSERT_NE(noAccess.Address(), 0u);
    const uintptr_t ro = readOnly.Address();
    const uintptr_t na = noAccess.Address();
    struct Case {
        const char* what;
        std::function<void()> fault;
        uintptr_t site;
        std::vector<uint32_t> codes;  // the system may report some faults under either of two codes
        uint32_t parameters;
        uintptr_t access;
        uintptr_t address;
    };
    const Case cases[] = {
        {"read from 0x10", [] { ReadAt(0x10); }, Site(&ReadAt), {0xC0000005}, 2, platform::kFaultRead, 0x10},
        {"write to 0x20",
         [] { WriteAt(0x20, 1); },
         Site(&WriteAt),
         {0xC0000005},
         2,
         platform::kFaultWrite,
         0x20},
        {"write to a read-only page",
         [ro] { WriteAt(ro + 8, 1); },
         Site(&WriteAt),
         {0xC0000005},
         2,
         platform::kFaultWrite,
         ro + 8},
        {"read from a page without access",
         [na] { ReadAt(na + 4); },
         Site(&ReadAt),
         {0xC0000005},
         2,
         platform::kFaultRead,
         na + 4},
        {"integer divide by zero", [] { DivideInt(7, 0); }, Site(&DivideInt), {0xC0000094}, 0, 0, 0},
        // Windows calls the quotient that does not fit an overflow; the processor raises the same fault.
        {"integer divide overflow",
         [] { DivideInt(INT_MIN, -1); },
         Site(&DivideInt),
         {0xC0000095, 0xC0000094},
         0,
         0,
         0},
        {"illegal instruction",
         [] { ExecuteIllegalInstruction(); },
         Site(&ExecuteIllegalInstruction),
         {0xC000001D},
         0,
         0,
         0},
        // SSE faults come as "multiple traps" on x64 Windows, as the single kind elsewhere.
        {"float divide by zero, trapping",
         [] {
             _mm_setcsr(_mm_getcsr() & ~_MM_MASK_DIV_ZERO);
             DivideDouble(1.0, 0.0);
         },
         Site(&DivideDouble),
         {0xC000008E, 0xC00002B5},
         0,
         0,
         0},
    };
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const unsigned int csr = _mm_getcsr();
    for (const Case& c : cases) {
        // Three times over: a thread that was left by a throw from its hook must take the next fault too.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
            const Caught caught = RunGuarded(c.fault);
            _mm_setcsr(csr);
            ASSERT_TRUE(caught.thrown);
            const CSEHException& e = caught.exception;
            EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), e.m_code), c.codes.end())
                << std::hex << e.m_code;
            EXPECT_EQ(e.m_record.ExceptionCode, e.m_code);
            EXPECT_EQ(e.m_record.ExceptionRecord, nullptr);
            if (c.parameters == 2) {
                EXPECT_EQ(e.m_record.NumberParameters, 2u);
                EXPECT_EQ(e.m_record.ExceptionInformation[0], c.access);
                EXPECT_EQ(e.m_record.ExceptionInformation[1], c.address);
            }
            const uintptr_t at = reinterpret_cast<uintptr_t>(e.m_record.ExceptionAddress);
            EXPECT_GE(at, c.site);
            EXPECT_LT(at, c.site + 256);
            EXPECT_EQ(e.m_context.ContextFlags & kAllGroups, kAllGroups);
            EXPECT_EQ(e.m_context.Rip, at);
            EXPECT_EQ(e.m_context.SegCs, 0x33);  // the user code and stack segments of x64 Windows
            EXPECT_EQ(e.m_context.SegSs, 0x2B);
            EXPECT_LT(e.m_context.Rsp, here);
            EXPECT_GT(e.m_context.Rsp, here - 64 * 1024);
            EXPECT_STREQ(e.m_stackText, "");

            const std::vector<TraceLine> lines = TakeTraceLines();
            ASSERT_GE(lines.size(), 2u);
            char head[64];
            std::snprintf(head, sizeof head, "Exception 0x%08X at %p", static_cast<unsigned>(e.m_code),
                          e.m_record.ExceptionAddress);
            EXPECT_EQ(lines.front().text.rfind(head, 0), 0u) << lines.front().text;
            EXPECT_NE(lines.back().text.find(", pass on as CSEHException...\n"), std::string::npos);
            for (const TraceLine& line : lines) {
                EXPECT_EQ(line.mask, 0x80000001u) << line.text;
            }
        }
    }
}

TEST_F(SEHFaultTest, TheReportShowsTheRegistersOfTheFaultingInstruction) {
    const Caught caught = RunGuarded(ReadWithKnownRegisters);
    ASSERT_TRUE(caught.thrown);
    const platform::FaultContext& c = caught.exception.m_context;
    EXPECT_EQ(c.Rax, 0x10u);
    EXPECT_EQ(c.Rbx, 0xB1B2B3B4B5B6B7B8u);
    EXPECT_EQ(c.Rdi, 0xD0D0D0D0D0D0D0D0u);
    EXPECT_EQ(c.R15, 0x1515151515151515u);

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

TEST_F(SEHFaultTest, TheObjectsAliveAtTheFaultAreDestroyed) {
    // The fault is the first instruction after the object came to life: the unwinder must see it as inside
    // the object's lifetime, in a leaf and in a frame that was set up.
    int destroyed = 0;
    EXPECT_TRUE(RunGuarded([&destroyed] { ReadWithObjectAlive(0x10, destroyed); }).thrown);
    EXPECT_EQ(destroyed, 1);
    TakeTraceLines();
}

// Code with an exception handler of its own keeps its faults: the system probes memory under its own handler
// and answers, and nothing is thrown through it. The same address read by our own code still throws.
TEST_F(SEHFaultTest, AFaultThatSystemCodeHandlesItselfIsLeftToIt) {
    CPage page(PAGE_NOACCESS);
    ASSERT_NE(page.Address(), 0u);
    BOOL bad = FALSE;
    const Caught probed = RunGuarded([&] { bad = IsBadReadPtr(reinterpret_cast<void*>(page.Address()), 8); });
    EXPECT_FALSE(probed.thrown);
    EXPECT_TRUE(bad);
    const Caught own = RunGuarded([&] { ReadAt(page.Address()); });
    ASSERT_TRUE(own.thrown);
    EXPECT_EQ(own.exception.m_code, platform::FaultCode::kAccessViolation);
}

TEST_F(SEHFaultTest, ThreadsThatFaultAtOnceEachGetTheirOwnFault) {
    EXPECT_EQ(FaultsMixedUpBetweenThreads(4, 200), 0);
    TakeTraceLines();
}

TEST_F(SEHFaultTest, ThreadsThatHaveEndedLeaveNothingBehind) {
    for (int t = 0; t < 300; ++t) {
        bool thrown = false;
        std::thread([&thrown] { thrown = RunGuarded([] { ReadAt(0x10); }).thrown; }).join();
        ASSERT_TRUE(thrown) << "thread " << t;
    }
    TakeTraceLines();
}

// A host unloads the module while threads that called into it live on. The module must really go, and
// those threads, and the process after them, must end without running any of its code again.
TEST_F(SEHFaultTest, AModuleUnloadedBeforeTheThreadsThatUsedItEndsCleanly) {
    HMODULE probe = LoadLibraryA(QV_FAULT_PROBE);
    ASSERT_NE(probe, nullptr) << QV_FAULT_PROBE;
    using ProbeFn = uint32_t (*)();
    auto fault =
        reinterpret_cast<ProbeFn>(reinterpret_cast<void*>(GetProcAddress(probe, "QvProbeFaultOnThisThread")));
    ASSERT_NE(fault, nullptr);

    constexpr int kThreads = 4;
    std::atomic<int> faulted{0};
    std::atomic<int> used{0};
    std::atomic<bool> unloaded{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            if (fault() == EXCEPTION_ACCESS_VIOLATION) {
                ++faulted;
            }
            ++used;
            while (!unloaded.load()) {
                Sleep(1);
            }
        });
    }
    // The test's own thread too: it ends with the process.
    EXPECT_EQ(fault(), static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
    while (used.load() < kThreads) {
        Sleep(1);
    }
    EXPECT_TRUE(FreeLibrary(probe));
    EXPECT_EQ(GetModuleHandleA(QV_FAULT_PROBE), nullptr) << "something still holds the unloaded module";
    unloaded = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(faulted.load(), kThreads);
}

bool UnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(SEHFaultTest, RunningOutOfStackIsAStackOverflow) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine ends a thread that runs out of stack before any handler sees the fault";
    }
    struct Result {
        Caught caught;
    } result;
    auto body = [](void* arg) -> DWORD {
        static_cast<Result*>(arg)->caught = RunGuarded([] { RecurseForever(0); });
        return 0;
    };
    HANDLE thread =
        CreateThread(nullptr, 256 * 1024, body, &result, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    ASSERT_TRUE(result.caught.thrown);
    EXPECT_EQ(result.caught.exception.m_code, 0xC00000FDu);
    TakeTraceLines();
}

// Faults that the hook leaves alone go on to the handlers after it. This one, the last in line, makes the
// page of the fault accessible so that the instruction succeeds when it runs again.
struct CLastHandler {
    static inline std::atomic<int> s_seen{0};
    static inline CPage* s_page = nullptr;

    CLastHandler() { m_handle = AddVectoredExceptionHandler(0, &OnException); }
    ~CLastHandler() { RemoveVectoredExceptionHandler(m_handle); }
    CLastHandler(const CLastHandler&) = delete;
    CLastHandler& operator=(const CLastHandler&) = delete;

    static LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
        const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
        if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || s_page == nullptr ||
            record.ExceptionInformation[1] < s_page->Address() ||
            record.ExceptionInformation[1] >= s_page->Address() + 4096) {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        ++s_seen;
        s_page->Allow();
        return EXCEPTION_CONTINUE_EXECUTION;
    }

    void* m_handle;
};

TEST_F(SEHFaultTest, AHookThatReturnsLeavesTheFaultToTheNextHandler) {
    CPage page(PAGE_NOACCESS);
    CLastHandler::s_page = &page;
    CLastHandler::s_seen = 0;
    static std::atomic<int> entries{0};
    entries = 0;
    {
        CLastHandler last;
        const platform::FaultTranslator previous =
            platform::SetFaultTranslator([](uint32_t, platform::FaultPointers*) { ++entries; });
        EXPECT_EQ(ReadAt(page.Address() + 4), 0);  // a fresh page reads as zero once it is accessible
        platform::SetFaultTranslator(previous);
    }
    CLastHandler::s_page = nullptr;
    EXPECT_EQ(entries.load(), 1);
    EXPECT_EQ(CLastHandler::s_seen.load(), 1);
}

TEST_F(SEHFaultTest, AFaultInsideTheHookIsNotHandedToItAgain) {
    CPage page(PAGE_NOACCESS);
    CLastHandler::s_page = &page;
    CLastHandler::s_seen = 0;
    static std::atomic<int> entries{0};
    static uintptr_t inside = 0;
    entries = 0;
    inside = page.Address() + 16;
    {
        CLastHandler last;
        const platform::FaultTranslator previous =
            platform::SetFaultTranslator([](uint32_t, platform::FaultPointers*) {
                ++entries;
                ReadAt(inside);  // the last handler makes the page accessible, for this read and the first
            });
        EXPECT_EQ(ReadAt(page.Address() + 4), 0);
        platform::SetFaultTranslator(previous);
    }
    CLastHandler::s_page = nullptr;
    EXPECT_EQ(entries.load(), 1);
    EXPECT_EQ(CLastHandler::s_seen.load(), 1);
}

}  // namespace
