// Processor faults on POSIX: signal handlers on an alternate stack that describe the fault as a Windows
// exception record and x64 context and hand it to the faulting thread's hook.

#include "platform/faults.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Room for the hook's own work on the alternate stack: formatting a report and unwinding out of the handler.
constexpr size_t kAltStackSize = 256 * 1024;

// Below the lowest address of a thread's stack: a fault this far down counts as running out of stack. The
// main thread's stack is kept apart from the next mapping by a gap of this order.
constexpr uintptr_t kStackGuardZone = 1024 * 1024;

// Read once at installation: sysconf is not for signal handlers.
size_t g_pageSize = 4096;

// Threads that can have a hook at the same time; a thread beyond them gets none, and its faults take their
// normal course.
constexpr size_t kMaxThreads = 1024;

// What the handler needs of the faulting thread. The handler finds it by thread id, not in thread-local
// storage: the handler sees every fault of the process, and the first touch of thread-local storage of a
// library loaded at run time may allocate, which a thread that crashed inside the allocator would never
// survive. Only the owning thread writes a slot's fields after claiming it.
struct ThreadSlot {
    std::atomic<pid_t> tid;  // the owner, 0 while free
    std::atomic<FaultTranslator> translator;
    uintptr_t stackLow;      // lowest usable address of the owner's stack, 0 while unknown
    uintptr_t guardSize;     // the stack's guard below stackLow
    std::atomic<bool> busy;  // the hook is running: a fault inside it is not translated again
};
ThreadSlot g_slots[kMaxThreads];
std::atomic<size_t> g_slotsInUse{0};  // slots at or above this index were never claimed

ThreadSlot* FindSlot(pid_t tid) {
    const size_t used = g_slotsInUse.load(std::memory_order_acquire);
    for (size_t i = 0; i < used; ++i) {
        if (g_slots[i].tid.load(std::memory_order_acquire) == tid) {
            return &g_slots[i];
        }
    }
    return nullptr;
}

void LearnStack(ThreadSlot& slot) {
    slot.stackLow = 0;
    slot.guardSize = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void* low = nullptr;
    size_t size = 0;
    size_t guard = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        pthread_attr_getguardsize(&attr, &guard);
        slot.stackLow = reinterpret_cast<uintptr_t>(low);
        slot.guardSize = guard;
    }
    pthread_attr_destroy(&attr);
}

// The calling thread's slot and alternate signal stack, both given back when the thread ends.
class CThreadFaults {
  public:
    CThreadFaults() = default;
    CThreadFaults(const CThreadFaults&) = delete;
    CThreadFaults& operator=(const CThreadFaults&) = delete;
    ~CThreadFaults() {
        ReleaseSlot();
        ReleaseAltStack();
    }

    ThreadSlot* Slot() const { return m_slot; }

    // Claims a slot for this thread unless it has one; null when every slot is taken.
    ThreadSlot* ClaimSlot() {
        if (m_slot != nullptr) {
            return m_slot;
        }
        const pid_t self = gettid();
        for (size_t i = 0; i < kMaxThreads; ++i) {
            pid_t expected = 0;
            if (g_slots[i].tid.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
                ThreadSlot& slot = g_slots[i];
                slot.translator.store(nullptr, std::memory_order_relaxed);
                slot.busy.store(false, std::memory_order_relaxed);
                LearnStack(slot);
                size_t used = g_slotsInUse.load(std::memory_order_relaxed);
                while (used < i + 1 &&
                       !g_slotsInUse.compare_exchange_weak(used, i + 1, std::memory_order_release)) {
                }
                m_slot = &slot;
                return m_slot;
            }
        }
        return nullptr;
    }

    // Gives the thread an alternate stack unless it has one (someone else's stack stays in place).
    void EnsureAltStack() {
        if (m_altBase != nullptr) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) {
            return;
        }
        const size_t page = g_pageSize;
        void* base =
            mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            return;  // the handler then runs on the faulting stack, which still serves every fault but
                     // overflow
        }
        mprotect(base, page, PROT_NONE);  // a guard below, so that overflowing this stack cannot go unseen
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(base) + page;
        ss.ss_size = kAltStackSize;
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(base, kAltStackSize + page);
            return;
        }
        m_altBase = base;
        m_altSize = kAltStackSize + page;
    }

  private:
    void ReleaseSlot() {
        if (m_slot == nullptr) {
            return;
        }
        m_slot->translator.store(nullptr, std::memory_order_relaxed);
        m_slot->tid.store(0, std::memory_order_release);
        m_slot = nullptr;
    }

    void ReleaseAltStack() {
        if (m_altBase == nullptr) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 &&
            current.ss_sp == static_cast<char*>(m_altBase) + (m_altSize - kAltStackSize)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(m_altBase, m_altSize);
        m_altBase = nullptr;
    }

    ThreadSlot* m_slot = nullptr;
    void* m_altBase = nullptr;
    size_t m_altSize = 0;
};
thread_local CThreadFaults t_faults;

struct sigaction g_previous[kSignalCount];

size_t SignalIndex(int sig) {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == sig) {
            return i;
        }
    }
    return 0;
}

// The fault is not ours to translate: the handler that was there before us gets it, else the default action.
void PassOn(int sig, siginfo_t* info, void* uc) {
    const struct sigaction& previous = g_previous[SignalIndex(sig)];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(sig, info, uc);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // Ignoring a fault would only run into it again: take the default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    if (info->si_code <= 0) {
        raise(sig);  // sent by someone: deliver it again now that it is fatal
    }
    // A fault: returning runs the instruction again, which now takes the default action.
}

// Page-fault error code bits of x86: the access was a write, an instruction fetch.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;
constexpr uint64_t kTrapPageFault = 14;

uintptr_t AccessKind([[maybe_unused]] const ucontext_t* uc) {
#if defined(__x86_64__)
    if (static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_TRAPNO]) != kTrapPageFault) {
        return kFaultRead;
    }
    const uint64_t err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    if (err & kPageFaultFetch) {
        return kFaultExecute;
    }
    return (err & kPageFaultWrite) ? kFaultWrite : kFaultRead;
#else
    return kFaultRead;
#endif
}

bool IsStackOverflow(const ThreadSlot& slot, uintptr_t address) {
    if (slot.stackLow == 0) {
        return false;
    }
    const uintptr_t zone = slot.guardSize > kStackGuardZone ? slot.guardSize : kStackGuardZone;
    return address < slot.stackLow + g_pageSize && address + zone >= slot.stackLow;
}

void SetAccess(FaultRecord& record, uintptr_t kind, uintptr_t address) {
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = kind;
    record.ExceptionInformation[1] = address;
}

uint32_t FpeCode(int siCode) {
    switch (siCode) {
        case FPE_INTDIV:
            return FaultCode::kIntDivideByZero;
        case FPE_INTOVF:
            return FaultCode::kIntOverflow;
        case FPE_FLTDIV:
            return FaultCode::kFltDivideByZero;
        case FPE_FLTOVF:
            return FaultCode::kFltOverflow;
        case FPE_FLTUND:
            return FaultCode::kFltUnderflow;
        case FPE_FLTRES:
            return FaultCode::kFltInexactResult;
        case FPE_FLTSUB:
            return FaultCode::kArrayBoundsExceeded;
        default:
            return FaultCode::kFltInvalidOperation;
    }
}

void FillRecord(const ThreadSlot& slot, int sig, const siginfo_t* info, const ucontext_t* uc,
                const FaultContext& context, FaultRecord& record) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    switch (sig) {
        case SIGSEGV:
            if (info->si_code == SI_KERNEL) {
                // A protection fault, such as a non-canonical address: the address is unknown.
                record.ExceptionCode = FaultCode::kAccessViolation;
                SetAccess(record, kFaultRead, ~uintptr_t{0});
            } else {
                record.ExceptionCode =
                    IsStackOverflow(slot, address) ? FaultCode::kStackOverflow : FaultCode::kAccessViolation;
                SetAccess(record, AccessKind(uc), address);
            }
            break;
        case SIGBUS:
            if (info->si_code == BUS_ADRALN) {
                record.ExceptionCode = FaultCode::kDatatypeMisalignment;
            } else {
                // Mapped memory whose backing store is gone, such as a mapped file cut short.
                record.ExceptionCode = FaultCode::kInPageError;
                SetAccess(record, AccessKind(uc), address);
            }
            break;
        case SIGFPE:
            record.ExceptionCode = FpeCode(info->si_code);
            break;
        default:  // SIGILL
            record.ExceptionCode = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                                       ? FaultCode::kPrivInstruction
                                       : FaultCode::kIllegalInstruction;
            break;
    }
}

void FillContext([[maybe_unused]] const ucontext_t* uc, FaultContext& context) {
#if defined(__x86_64__)
    const greg_t* r = uc->uc_mcontext.gregs;
    auto reg = [r](int i) { return static_cast<uint64_t>(r[i]); };
    context.Rax = reg(REG_RAX);
    context.Rcx = reg(REG_RCX);
    context.Rdx = reg(REG_RDX);
    context.Rbx = reg(REG_RBX);
    context.Rsp = reg(REG_RSP);
    context.Rbp = reg(REG_RBP);
    context.Rsi = reg(REG_RSI);
    context.Rdi = reg(REG_RDI);
    context.R8 = reg(REG_R8);
    context.R9 = reg(REG_R9);
    context.R10 = reg(REG_R10);
    context.R11 = reg(REG_R11);
    context.R12 = reg(REG_R12);
    context.R13 = reg(REG_R13);
    context.R14 = reg(REG_R14);
    context.R15 = reg(REG_R15);
    context.Rip = reg(REG_RIP);
    context.EFlags = static_cast<uint32_t>(reg(REG_EFL));
    context.MxCsr = uc->uc_mcontext.fpregs != nullptr ? uc->uc_mcontext.fpregs->mxcsr : 0;

    // CS, GS, FS and (when the kernel says it saved it) SS share one slot. DS and ES are not saved, and a
    // signal does not change them, so the handler reads its own; SS likewise where the slot lacks it.
    constexpr unsigned long kSigcontextSS = 0x2;
    const uint64_t csgsfs = reg(REG_CSGSFS);
    uint16_t ds = 0, es = 0, ss = 0;
    asm volatile("mov %%ds, %0" : "=r"(ds));
    asm volatile("mov %%es, %0" : "=r"(es));
    asm volatile("mov %%ss, %0" : "=r"(ss));
    context.SegCs = static_cast<uint16_t>(csgsfs);
    context.SegGs = static_cast<uint16_t>(csgsfs >> 16);
    context.SegFs = static_cast<uint16_t>(csgsfs >> 32);
    context.SegSs = (uc->uc_flags & kSigcontextSS) ? static_cast<uint16_t>(csgsfs >> 48) : ss;
    context.SegDs = ds;
    context.SegEs = es;
    context.ContextFlags = kContextControl | kContextInteger | kContextSegments;
#endif
}

// Clears the busy mark also when the hook leaves by throwing.
class CBusyMark {
  public:
    explicit CBusyMark(ThreadSlot& slot) : m_slot(slot) {
        m_slot.busy.store(true, std::memory_order_relaxed);
    }
    ~CBusyMark() { m_slot.busy.store(false, std::memory_order_relaxed); }
    CBusyMark(const CBusyMark&) = delete;
    CBusyMark& operator=(const CBusyMark&) = delete;

  private:
    ThreadSlot& m_slot;
};

void OnFault(int sig, siginfo_t* info, void* ucv) {
    // Only the processor's own faults are translated: a signal that was sent (si_code <= 0) arrives at an
    // arbitrary point, where a throw is not safe.
    ThreadSlot* slot = info->si_code > 0 ? FindSlot(gettid()) : nullptr;
    const FaultTranslator translator =
        slot != nullptr ? slot->translator.load(std::memory_order_relaxed) : nullptr;
    if (translator == nullptr || slot->busy.load(std::memory_order_relaxed)) {
        PassOn(sig, info, ucv);
        return;
    }
    const ucontext_t* uc = static_cast<const ucontext_t*>(ucv);
    FaultContext context{};
    FaultRecord record{};
    FillContext(uc, context);
    FillRecord(*slot, sig, info, uc, context, record);
    FaultPointers pointers{&record, &context};
    {
        CBusyMark busy(*slot);
        translator(record.ExceptionCode, &pointers);
    }
    PassOn(sig, info, ucv);  // the hook declined
}

void InstallHandlers() {
    g_pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // No deferring: the handler is left by a throw, not by a return that would unblock the signal again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kSignals[i], &action, &g_previous[i]);
    }
}

}  // namespace

FaultTranslator SetFaultTranslator(FaultTranslator translator) {
    FaultTranslator previous = nullptr;
    TrySetFaultTranslator(translator, &previous);
    return previous;
}

bool TrySetFaultTranslator(FaultTranslator translator, FaultTranslator* previous) {
    *previous = nullptr;
    ThreadSlot* slot = t_faults.Slot();
    if (translator != nullptr) {
        static const bool installed = (InstallHandlers(), true);  // once, for good
        (void)installed;
        t_faults.EnsureAltStack();
        slot = t_faults.ClaimSlot();
    }
    if (slot == nullptr) {
        return translator == nullptr;  // nothing was set on this thread, or no slot is free
    }
    *previous = slot->translator.exchange(translator, std::memory_order_relaxed);
    return true;
}

}  // namespace platform
