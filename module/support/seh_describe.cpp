/*
 * Turns a fault record and its saved registers into text, built piece by piece in one fixed buffer
 * per thread. Code and address come first; with details follow the access address of an access
 * violation and then each register group whose flags say it was saved. Every piece goes through
 * the same bounded append, so a long text is cut at the end of the buffer and stays terminated.
 */
#include "support/seh_describe.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

// Room for the longest description with a name of a few hundred characters; a longer name is cut.
constexpr size_t kDescriptionSize = 2048;
thread_local char t_description[kDescriptionSize];

class CAppender {
  public:
    // Ends the text at once, so that an early return gives an empty string and not what the
    // previous call left in the buffer.
    explicit CAppender(char* buffer) : m_buffer(buffer) { m_buffer[0] = '\0'; }

    __attribute__((format(gnu_printf, 2, 3))) void Append(const char* format, ...) {
        if (m_used >= kDescriptionSize - 1) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(m_buffer + m_used, kDescriptionSize - m_used, format, args);
        va_end(args);
        if (written > 0) {
            m_used += static_cast<size_t>(written);
            // vsnprintf answers the length the whole text would have had, not what fitted. With
            // 2000 used and 100 more wanted the sum is 2100, which is set back to 2047, the place
            // of the terminator; further appends then do nothing.
            if (m_used > kDescriptionSize - 1) {
                m_used = kDescriptionSize - 1;
            }
        }
    }

  private:
    char* m_buffer;
    size_t m_used = 0;
};

// All bits of the group must be set: a group may consist of several bits, and one that it shares
// with another group does not prove it present.
bool Has(uint32_t flags, uint32_t group) {
    return (flags & group) == group;
}

void* Pointer(uint64_t value) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

}  // namespace

const char* DescribeException(const char* name, const platform::FaultRecord* record,
                              const platform::FaultContext* context, bool details) {
    CAppender out(t_description);
    if (record == nullptr || record->ExceptionCode == 0) {
        return t_description;
    }
    out.Append("%s 0x%08" PRIX32 " at %p", name != nullptr ? name : "",
               static_cast<uint32_t>(record->ExceptionCode), record->ExceptionAddress);
    if (!details) {
        return t_description;
    }
    if (record->ExceptionCode == platform::FaultCode::kAccessViolation) {
        out.Append(" %s %p", record->ExceptionInformation[0] != 0 ? "writing to" : "reading from",
                   reinterpret_cast<void*>(record->ExceptionInformation[1]));
    }
    out.Append("\n");
    if (context == nullptr) {
        return t_description;
    }
    const platform::FaultContext& c = *context;
    if (Has(c.ContextFlags, platform::kContextControl)) {
        // The braces widen the narrower registers to the 64 bits that PRIX64 reads from the
        // argument list.
        out.Append("\nCS:RIP=%" PRIX64 ":%p SS:RSP=%" PRIX64 ":%p RBP=%p\nFlags=%016" PRIX64
                   " MXCSR=%016" PRIX64,
                   uint64_t{c.SegCs}, Pointer(c.Rip), uint64_t{c.SegSs}, Pointer(c.Rsp), Pointer(c.Rbp),
                   uint64_t{c.EFlags}, uint64_t{c.MxCsr});
    }
    if (Has(c.ContextFlags, platform::kContextSegments)) {
        out.Append("\nDS =%016" PRIX64 " ES =%016" PRIX64 " FS =%016" PRIX64 " GS =%016" PRIX64,
                   uint64_t{c.SegDs}, uint64_t{c.SegEs}, uint64_t{c.SegFs}, uint64_t{c.SegGs});
    }
    if (Has(c.ContextFlags, platform::kContextInteger)) {
        out.Append("\nRAX=%016" PRIX64 " RBX=%016" PRIX64 " RCX=%016" PRIX64 " RDX=%016" PRIX64
                   "\nRSI=%016" PRIX64 " RDI=%016" PRIX64,
                   uint64_t{c.Rax}, uint64_t{c.Rbx}, uint64_t{c.Rcx}, uint64_t{c.Rdx}, uint64_t{c.Rsi},
                   uint64_t{c.Rdi});
        out.Append("\nR8 =%016" PRIX64 " R9 =%016" PRIX64 " R10=%016" PRIX64 " R11=%016" PRIX64
                   "\nR12=%016" PRIX64 " R13=%016" PRIX64 " R14=%016" PRIX64 " R15=%016" PRIX64,
                   uint64_t{c.R8}, uint64_t{c.R9}, uint64_t{c.R10}, uint64_t{c.R11}, uint64_t{c.R12},
                   uint64_t{c.R13}, uint64_t{c.R14}, uint64_t{c.R15});
    }
    return t_description;
}
