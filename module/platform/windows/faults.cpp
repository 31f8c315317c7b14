// Processor faults on Windows with MinGW-w64, whose runtime has no per-thread translator hook: a vectored
// exception handler stands in for it. A handler cannot throw through the system's dispatch frames, so it
// keeps the fault's record and context, points the faulting thread at a small stub that looks as if the
// faulting instruction had called it, and lets the thread go on there. The stub calls the thread's hook on
// the thread's own stack, in an ordinary frame, from which a throw unwinds into the code that faulted.
//
// When the hook declines, the stub puts the thread back exactly where it faulted, and the handler lets the
// fault that follows go its normal way (the next handlers, then the system's unhandled-exception path).

#include "platform/faults.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// A fault and up to 19 nested ones, as the hook sees them.
constexpr size_t kRecords = 20;

// Stack kept in reserve for the hook after the thread has run out of stack: room to describe the fault and
// to unwind out of it.
constexpr ULONG kStackGuarantee = 64 * 1024;

// One per thread that has set a hook. The handler reaches it through a TLS slot: TlsGetValue neither
// allocates nor locks, which matters in a handler that may run for a fault inside the allocator.
struct CThreadFaults {
    FaultTranslator translator = nullptr;
    bool busy = false;      // the hook is running: a fault inside it is not translated again
    bool passing = false;   // the hook declined: the fault at passingAt goes its normal way
    DWORD64 passingAt = 0;  // the instruction that faulted
    EXCEPTION_RECORD records[kRecords]{};
    CONTEXT context{};  // what the hook is shown
    CONTEXT resume{};   // the fault's context as the system gave it, to go back to after a decline
    CThreadFaults* next = nullptr;  // in the list of all records
    CThreadFaults* previous = nullptr;
};

std::atomic<DWORD> g_slot{TLS_OUT_OF_INDEXES};

CThreadFaults* ThisThread() {
    const DWORD slot = g_slot.load(std::memory_order_acquire);
    return slot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<CThreadFaults*>(TlsGetValue(slot));
}

bool IsProcessorFault(DWORD code) {
    switch (code) {
        case FaultCode::kGuardPage:
        case FaultCode::kDatatypeMisalignment:
        case FaultCode::kAccessViolation:
        case FaultCode::kInPageError:
        case FaultCode::kIllegalInstruction:
        case FaultCode::kArrayBoundsExceeded:
        case FaultCode::kFltDenormalOperand:
        case FaultCode::kFltDivideByZero:
        case FaultCode::kFltInexactResult:
        case FaultCode::kFltInvalidOperation:
        case FaultCode::kFltOverflow:
        case FaultCode::kFltStackCheck:
        case FaultCode::kFltUnderflow:
        case FaultCode::kIntDivideByZero:
        case FaultCode::kIntOverflow:
        case FaultCode::kPrivInstruction:
        case FaultCode::kStackOverflow:
            return true;
        default:
            return false;  // C++ exceptions, debugger events, everything raised in software
    }
}

// Clears the busy mark also when the hook leaves by throwing.
class CBusyMark {
  public:
    explicit CBusyMark(CThreadFaults& faults) : m_faults(faults) { m_faults.busy = true; }
    ~CBusyMark() { m_faults.busy = false; }
    CBusyMark(const CBusyMark&) = delete;
    CBusyMark& operator=(const CBusyMark&) = delete;

  private:
    CThreadFaults& m_faults;
};

}  // namespace
}  // namespace platform

// Entered from the fault stub, on the faulting thread: hands the kept fault to the thread's hook.
extern "C" void QvFaultCallHook() {
    using namespace platform;
    CThreadFaults* faults = ThisThread();
    FaultPointers pointers{faults->records, &faults->context};
    {
        CBusyMark busy(*faults);
        faults->translator(faults->records[0].ExceptionCode, &pointers);
    }
    faults->passing = true;
    faults->passingAt = faults->resume.Rip;
    RtlRestoreContext(&faults->resume, nullptr);
    // Only a context the system refuses comes back here; with nowhere to go, end as an unhandled fault does.
    TerminateProcess(GetCurrentProcess(), faults->records[0].ExceptionCode);
}

// The stub the faulting thread is sent to. The handler leaves the return address it is to show on the top of
// the faulting stack, where the stack pointer was, so that unwinding it leads into the faulting function with
// its stack pointer as it was. The stub keeps that stack pointer in RBP, which its unwind data names as its
// frame, and aligns the stack for the call whatever the faulting code had.
asm(R"(
    .text
    .p2align 4
    .globl QvFaultStub
    .def QvFaultStub; .scl 2; .type 32; .endef
    .seh_proc QvFaultStub
QvFaultStub:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    andq $-16, %rsp
    subq $32, %rsp
    call QvFaultCallHook
    int3
    .seh_endproc
)");

extern "C" void QvFaultStub();

namespace platform {
namespace {

// The address to show as the stub's caller. The unwinder looks up the instruction before a return address;
// one past the fault's first byte makes that the faulting instruction itself, so that the cleanups that are
// live there run. In a prologue, where nothing needs cleaning up yet and the unwinder reads the offset into
// the prologue as the part of it already done, the faulting address itself is right.
DWORD64 ShownReturnAddress(DWORD64 rip) {
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(rip, &imageBase, nullptr);
    if (function == nullptr) {
        return rip;  // a leaf function: it has nothing to clean up
    }
    const auto* unwindInfo = reinterpret_cast<const BYTE*>(imageBase + function->UnwindData);
    const DWORD64 prologueSize = unwindInfo[1];  // UNWIND_INFO: version and flags, then the prologue's size
    return rip - (imageBase + function->BeginAddress) < prologueSize ? rip : rip + 1;
}

// CONTEXT_XSTATE without the architecture bit; older headers lack the name.
constexpr DWORD kContextXState = 0x40;
constexpr DWORD kMxCsrFlags = 0x003F;
constexpr DWORD kMxCsrMasks = 0x1F80;
constexpr WORD kX87Masks = 0x003F;
constexpr WORD kX87Flags = 0x80FF;  // the exception flags, stack fault, error summary and busy

void Keep(const EXCEPTION_POINTERS& pointers, CThreadFaults& faults) {
    std::memset(faults.records, 0, sizeof faults.records);
    size_t count = 0;
    for (const EXCEPTION_RECORD* source = pointers.ExceptionRecord; source != nullptr && count < kRecords;
         source = source->ExceptionRecord, ++count) {
        faults.records[count] = *source;
        faults.records[count].ExceptionRecord = nullptr;
        if (count > 0) {
            faults.records[count - 1].ExceptionRecord = &faults.records[count];
        }
    }
    faults.context = *pointers.ContextRecord;
    faults.resume = *pointers.ContextRecord;
    // The extended state lives beyond the CONTEXT, where the copy does not reach; going back without it
    // leaves only the upper halves of the AVX registers as the stub had them.
    faults.resume.ContextFlags &= ~kContextXState;
}

// This image: the module (or program) whose code the translator serves.
HMODULE OwnImage() {
    static const HMODULE image = [] {
        HMODULE module = nullptr;
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&OwnImage), &module);
        return module;
    }();
    return image;
}

bool InOwnImage(DWORD64 address) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
               reinterpret_cast<LPCWSTR>(address), &module) &&
           module == OwnImage();
}

// Frames looked at for the first exception handler before the fault is taken as this image's.
constexpr int kMaxFrames = 256;

// Whether the fault is this image's to translate: the frame-based exception handler it would reach first
// belongs to this image, or it would reach none. Code with a handler of its own (the system probing memory
// under __try, say) expects to see its faults and keeps them, as the compiler's own translator, which only
// sees faults that reach a C++ frame, would leave them.
//
// Besides the handlers named by unwind data, Wine's own DLLs register handlers in a frame list in the
// thread's TEB, each at a stack address, and call one before any frame above it. Windows leaves that list
// empty on x64.
bool ReachesOwnFrameFirst(const CONTEXT& faulting) {
    // The TEB starts with the NT_TIB: the frame list first, the stack's base next.
    DWORD64 listed = 0;
    DWORD64 stackBase = 0;
    asm volatile("movq %%gs:0, %0" : "=r"(listed));
    asm volatile("movq %%gs:8, %0" : "=r"(stackBase));
    const bool hasListed =
        listed != 0 && listed != ~DWORD64{0} && listed >= faulting.Rsp && listed < stackBase;
    CONTEXT context = faulting;
    for (int frame = 0; frame < kMaxFrames && context.Rip != 0; ++frame) {
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (function == nullptr) {
            // A leaf function: its return address is on the top of the stack.
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
            continue;
        }
        PVOID handlerData = nullptr;
        DWORD64 establisher = 0;
        PEXCEPTION_ROUTINE handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, imageBase, context.Rip, function,
                                                      &context, &handlerData, &establisher, nullptr);
        if (hasListed && listed < context.Rsp) {
            return false;  // a listed handler of this frame or a deeper one comes first
        }
        if (handler != nullptr) {
            return InOwnImage(reinterpret_cast<DWORD64>(handler));
        }
    }
    return !hasListed;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
    CThreadFaults* faults = ThisThread();
    if (faults == nullptr || faults->translator == nullptr || pointers->ExceptionRecord == nullptr ||
        pointers->ContextRecord == nullptr || !IsProcessorFault(pointers->ExceptionRecord->ExceptionCode)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    CONTEXT& context = *pointers->ContextRecord;
    if (faults->passing) {
        faults->passing = false;
        if (faults->passingAt == context.Rip) {
            return EXCEPTION_CONTINUE_SEARCH;  // the fault the hook declined, met again
        }
    }
    if (faults->busy) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (!ReachesOwnFrameFirst(context)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    Keep(*pointers, *faults);
    // The hook runs with the floating-point exceptions masked and their flags clear, as a signal handler
    // does on POSIX: a pending or unmasked one would fault again inside it.
    context.MxCsr = (context.MxCsr & ~kMxCsrFlags) | kMxCsrMasks;
    context.FltSave.MxCsr = context.MxCsr;
    context.FltSave.ControlWord |= kX87Masks;
    context.FltSave.StatusWord &= ~kX87Flags;
    // As if the faulting instruction had called the stub: its return address where the stack pointer was.
    // The 8 bytes below the stack pointer are free on x64 Windows, which has no red zone.
    const DWORD64 sp = context.Rsp - 8;
    *reinterpret_cast<DWORD64*>(sp) = ShownReturnAddress(context.Rip);
    context.Rsp = sp;
    context.Rip = reinterpret_cast<DWORD64>(&QvFaultStub);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The handler goes in with the first hook and stays until the module is unloaded: a handler left behind
// would point into code that is gone. (Taking it out whenever no thread has a hook would race with a
// dispatch under way on another thread.)
class CHandler {
  public:
    CHandler() : m_handle(AddVectoredExceptionHandler(1, OnException)) {}
    ~CHandler() {
        if (m_handle != nullptr) {
            RemoveVectoredExceptionHandler(m_handle);
        }
    }
    CHandler(const CHandler&) = delete;
    CHandler& operator=(const CHandler&) = delete;
    bool Installed() const { return m_handle != nullptr; }

  private:
    void* m_handle;
};

bool InstallHandler() {
    static CHandler handler;
    return handler.Installed();
}

// The records of the threads that have set a hook, each given back when its thread ends.
//
// No thread_local object with a destructor keeps them: the compiler's runtime registers such a destructor by
// taking a reference on the module, and drops that reference from inside the module at the thread's end. If
// the host has unloaded the module by then, that last reference unmaps the code that is still returning from
// it. The system's thread notifications reach this module only while it is loaded, so the records are given
// back there instead: at each thread's end, and all of them when the module is unloaded.
SRWLOCK g_recordsLock = SRWLOCK_INIT;
CThreadFaults* g_records = nullptr;  // every live record, through next/previous

void Link(CThreadFaults* faults) {
    AcquireSRWLockExclusive(&g_recordsLock);
    faults->next = g_records;
    if (g_records != nullptr) {
        g_records->previous = faults;
    }
    g_records = faults;
    ReleaseSRWLockExclusive(&g_recordsLock);
}

void Unlink(CThreadFaults* faults) {
    AcquireSRWLockExclusive(&g_recordsLock);
    if (faults->previous != nullptr) {
        faults->previous->next = faults->next;
    } else {
        g_records = faults->next;
    }
    if (faults->next != nullptr) {
        faults->next->previous = faults->previous;
    }
    ReleaseSRWLockExclusive(&g_recordsLock);
}

CThreadFaults* MakeThisThread() {
    if (CThreadFaults* faults = ThisThread()) {
        return faults;
    }
    static const DWORD slot = [] {
        const DWORD allocated = TlsAlloc();
        g_slot.store(allocated, std::memory_order_release);
        return allocated;
    }();
    if (slot == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    auto faults = std::make_unique<CThreadFaults>();
    if (!TlsSetValue(slot, faults.get())) {
        return nullptr;
    }
    ULONG guarantee = kStackGuarantee;
    SetThreadStackGuarantee(&guarantee);
    Link(faults.get());
    return faults.release();
}

void FreeThisThread() {
    CThreadFaults* faults = ThisThread();
    if (faults == nullptr) {
        return;
    }
    TlsSetValue(g_slot.load(std::memory_order_acquire), nullptr);
    Unlink(faults);
    delete faults;
}

// The module is going: the threads that still have records will never run its code again.
void FreeAll() {
    const DWORD slot = g_slot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    AcquireSRWLockExclusive(&g_recordsLock);
    CThreadFaults* faults = g_records;
    g_records = nullptr;
    ReleaseSRWLockExclusive(&g_recordsLock);
    while (faults != nullptr) {
        CThreadFaults* next = faults->next;
        delete faults;
        faults = next;
    }
    if (slot != TLS_OUT_OF_INDEXES) {
        TlsFree(slot);
    }
}

void NTAPI OnThreadEvent(PVOID /*module*/, DWORD reason, PVOID reserved) {
    if (reason == DLL_THREAD_DETACH) {
        FreeThisThread();
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        FreeAll();  // unloaded; at the process's end there is nothing to give back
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
    CThreadFaults* faults = translator != nullptr ? MakeThisThread() : ThisThread();
    if (faults == nullptr) {
        return translator == nullptr;
    }
    if (translator != nullptr && !InstallHandler()) {
        return false;
    }
    *previous = faults->translator;
    faults->translator = translator;
    return true;
}

}  // namespace platform

// The loader calls the image's TLS callbacks at every thread's end and when the image is unloaded, in an
// EXE and a DLL alike (the runtime's TLS directory lists everything between .CRT$XLA and .CRT$XLZ).
extern "C" {
__attribute__((section(".CRT$XLQ"), used)) PIMAGE_TLS_CALLBACK qvFaultThreadCallback =
    platform::OnThreadEvent;
}
