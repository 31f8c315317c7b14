/*
 * Raises processor faults on demand, each in a function of its own, for callers that test how
 * faults are caught. Volatile accesses and asm keep the compiler from dropping or folding the
 * faulting step, and noinline keeps it out of the caller's frame.
 */
#include "fault_sites.h"

namespace {

// Volatile, so the compiler cannot prove that the recursion reading it has no end.
volatile int g_never = 0;

struct CCounted {
    int& count;
    ~CCounted() { ++count; }
};

}  // namespace

__attribute__((noinline)) int ReadAt(uintptr_t address) {
    return *reinterpret_cast<volatile int*>(address);
}

__attribute__((noinline)) void WriteAt(uintptr_t address, int value) {
    *reinterpret_cast<volatile int*>(address) = value;
}

// The division is meant to reach the processor, also under UBSan.
__attribute__((noinline, no_sanitize("integer-divide-by-zero", "signed-integer-overflow"))) int DivideInt(
    int dividend, int divisor) {
    volatile int a = dividend;
    // Read at run time: 1 / 0 faults, and so does INT_MIN / -1, whose quotient does not fit.
    volatile int b = divisor;
    return a / b;
}

__attribute__((noinline, no_sanitize("float-divide-by-zero"))) double DivideDouble(double dividend,
                                                                                   double divisor) {
    // Dividing by zero traps only with that floating-point exception unmasked; otherwise 1.0 / 0.0
    // gives infinity.
    volatile double a = dividend;
    volatile double b = divisor;
    return a / b;
}

// An asm statement, not __builtin_trap: the compiler knows that a trap never throws, and would let the fault
// end the process.
__attribute__((noinline)) void ExecuteIllegalInstruction() {
    asm volatile("ud2");
}

__attribute__((noinline)) void ReadWithKnownRegisters() {
    // Writing eax clears the upper half of rax, so the load faults at 0x10 with the other listed
    // registers holding distinct patterns. rsp and rbp stay untouched.
    asm volatile(
        "movabs $0xB1B2B3B4B5B6B7B8, %%rbx\n\t"
        "movabs $0xC1C2C3C4C5C6C7C8, %%rcx\n\t"
        "movabs $0xD1D2D3D4D5D6D7D8, %%rdx\n\t"
        "movabs $0x5151515151515151, %%rsi\n\t"
        "movabs $0xD0D0D0D0D0D0D0D0, %%rdi\n\t"
        "movabs $0x0808080808080808, %%r8\n\t"
        "movabs $0x0909090909090909, %%r9\n\t"
        "movabs $0x1010101010101010, %%r10\n\t"
        "movabs $0x1111111111111111, %%r11\n\t"
        "movabs $0x1212121212121212, %%r12\n\t"
        "movabs $0x1313131313131313, %%r13\n\t"
        "movabs $0x1414141414141414, %%r14\n\t"
        "movabs $0x1515151515151515, %%r15\n\t"
        "mov $0x10, %%eax\n\t"
        "mov (%%rax), %%rax\n\t" ::
            : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
              "memory");
}

__attribute__((noinline)) int RecurseForever(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (g_never != 0) {
        return frame[0];
    }
    // The addition after the call prevents a tail call, so each level keeps its 256 bytes of
    // stack.
    return RecurseForever(depth + 1) + frame[0];
}

__attribute__((noinline)) int ReadWithObjectAlive(uintptr_t address, int& destroyed) {
    // destroyed goes up by one if unwinding from the read runs this destructor.
    CCounted counted{destroyed};
    return *reinterpret_cast<volatile int*>(address);
}
