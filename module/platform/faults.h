#pragma once
// Processor faults: a per-thread hook that receives a fault as the platform describes it (an exception record
// and the x64 register set) and may turn it into a C++ exception by throwing.
//
// On Windows the types are the system's own and the hook is the runtime's per-thread translator. On POSIX the
// faults arrive as SIGSEGV, SIGBUS, SIGFPE and SIGILL on an alternate stack; the handler fills records of the
// same shape, with the same codes and the same field names, so that code above this layer reads one set of
// names.
//
// A throw from the hook reaches the caller only if the code that faults is built for it: with
// -fnon-call-exceptions on GCC and Clang (a trapping instruction then counts as a possible throw), /EHa on
// MSVC. Code built without it ends the process when it faults, as it would with no hook.

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace platform {

#if defined(_WIN32)
using FaultRecord = EXCEPTION_RECORD;
using FaultContext = CONTEXT;
using FaultPointers = EXCEPTION_POINTERS;
#else
// Room for parameters in a record, as on Windows.
inline constexpr uint32_t kFaultMaxParameters = 15;

struct FaultRecord {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    FaultRecord* ExceptionRecord;  // a nested record, or null
    void* ExceptionAddress;        // the instruction that faulted
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[kFaultMaxParameters];
};

// The x64 registers that a fault report shows; ContextFlags says which groups are filled.
struct FaultContext {
    uint32_t ContextFlags;
    uint32_t MxCsr;
    uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    uint32_t EFlags;
    uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
    uint64_t Rip;
};

struct FaultPointers {
    FaultRecord* ExceptionRecord;
    FaultContext* ContextRecord;
};
#endif

// Fault codes, the values of the Windows status codes.
namespace FaultCode {
inline constexpr uint32_t kGuardPage = 0x80000001;
inline constexpr uint32_t kDatatypeMisalignment = 0x80000002;
inline constexpr uint32_t kAccessViolation = 0xC0000005;
inline constexpr uint32_t kInPageError = 0xC0000006;
inline constexpr uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
inline constexpr uint32_t kFltDenormalOperand = 0xC000008D;
inline constexpr uint32_t kFltDivideByZero = 0xC000008E;
inline constexpr uint32_t kFltInexactResult = 0xC000008F;
inline constexpr uint32_t kFltInvalidOperation = 0xC0000090;
inline constexpr uint32_t kFltOverflow = 0xC0000091;
inline constexpr uint32_t kFltStackCheck = 0xC0000092;
inline constexpr uint32_t kFltUnderflow = 0xC0000093;
inline constexpr uint32_t kIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kIntOverflow = 0xC0000095;
inline constexpr uint32_t kPrivInstruction = 0xC0000096;
inline constexpr uint32_t kStackOverflow = 0xC00000FD;
}  // namespace FaultCode

// First parameter of an access violation: what the instruction tried to do at the address in the second.
inline constexpr uintptr_t kFaultRead = 0;
inline constexpr uintptr_t kFaultWrite = 1;
inline constexpr uintptr_t kFaultExecute = 8;

// ContextFlags groups, the values of the Windows x64 CONTEXT flags.
inline constexpr uint32_t kContextAmd64 = 0x00100000;
inline constexpr uint32_t kContextControl = kContextAmd64 | 0x1;   // CS, SS, RIP, RSP, RBP, flags, MXCSR
inline constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;   // RAX to R15
inline constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;  // DS, ES, FS, GS

// The hook: receives the fault's code and its record and context, which live only for the call. It throws to
// leave the faulting code; when it returns, the fault takes its normal course (on POSIX: the handler that was
// in place before, else the default action, which ends the process).
using FaultTranslator = void (*)(uint32_t code, FaultPointers* pointers);

// Installs the hook for the calling thread and answers the one it replaces (null for none). A null hook
// uninstalls. On POSIX the first call in the process puts the signal handlers in place for good (faults on
// threads without a hook go on to the handlers that were there before, or take the default action); a thread
// that sets a hook gets an alternate signal stack (of its own, freed when the thread ends, unless it has one
// already). Up to 1,024 threads can hold a hook at once; beyond that the call sets nothing and answers null.
FaultTranslator SetFaultTranslator(FaultTranslator translator);
// The same, telling apart a hook that could not be installed (false, *previous null, nothing set) from one
// that replaced none.
bool TrySetFaultTranslator(FaultTranslator translator, FaultTranslator* previous);

}  // namespace platform
