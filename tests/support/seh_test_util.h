/*
 * Builds the fault inputs for the translator tests and, beside them, the text expected for those
 * inputs. SampleContext sets the registers and the three Sample texts spell the same values out by
 * hand, so a changed register has to be changed in both places. A test joins the captured trace
 * lines and compares them with a header line followed by the control, segment and integer texts,
 * in that order.
 */
#pragma once
// Records, contexts and expected texts shared by the fault translator's tests.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "trace_capture.h"

// A value in the platform's pointer format, as the description writes it.
inline std::string Ptr(uint64_t value) {
    char text[40];
    // With %p the C library decides the digits: 0x10 comes out as 0x10 under glibc but as
    // 0000000000000010 in a 64-bit Windows build.
    std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
    return text;
}

inline platform::FaultRecord ReadFaultRecord(uintptr_t address, uint64_t rip) {
    platform::FaultRecord record{};
    record.ExceptionCode = platform::FaultCode::kAccessViolation;
    record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(rip));
    // The two parameters are the kind of access and the address touched, in that order; the link
    // to a nested record stays null from the braces.
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = platform::kFaultRead;
    record.ExceptionInformation[1] = address;
    return record;
}

// Every register distinct and wider than 32 bits where the register is, so that a swapped or narrowed value
// shows.
inline platform::FaultContext SampleContext(uint32_t flags) {
    platform::FaultContext c{};
    c.ContextFlags = flags;
    c.SegCs = 0x33;
    c.SegSs = 0x2B;
    c.SegDs = 0xD5;
    c.SegEs = 0xE5;
    c.SegFs = 0xF5;
    c.SegGs = 0x65;
    c.EFlags = 0x00010246;
    c.MxCsr = 0x00001F80;
    c.Rip = 0x00007F0011223344;
    c.Rsp = 0x00007FFD55667788;
    c.Rbp = 0x00007FFD556677A0;
    c.Rax = 0xA1A2A3A4A5A6A7A8;
    c.Rbx = 0xB1B2B3B4B5B6B7B8;
    c.Rcx = 0xC1C2C3C4C5C6C7C8;
    c.Rdx = 0xD1D2D3D4D5D6D7D8;
    c.Rsi = 0x5151515151515151;
    c.Rdi = 0xD0D0D0D0D0D0D0D0;
    c.R8 = 0x0808080808080808;
    c.R9 = 0x0909090909090909;
    c.R10 = 0x1010101010101010;
    c.R11 = 0x1111111111111111;
    c.R12 = 0x1212121212121212;
    c.R13 = 0x1313131313131313;
    c.R14 = 0x1414141414141414;
    c.R15 = 0x1515151515151515;
    return c;
}

// The register groups of SampleContext as the description writes them.
inline std::string SampleControlText() {
    // Each group opens with a line break and ends without one, so whatever follows the last group
    // lands on its final line.
    return "\nCS:RIP=33:" + Ptr(0x00007F0011223344) + " SS:RSP=2B:" + Ptr(0x00007FFD55667788) +
           " RBP=" + Ptr(0x00007FFD556677A0) + "\nFlags=0000000000010246 MXCSR=0000000000001F80";
}
inline std::string SampleSegmentText() {
    return "\nDS =00000000000000D5 ES =00000000000000E5 FS =00000000000000F5 GS =0000000000000065";
}
inline std::string SampleIntegerText() {
    return "\nRAX=A1A2A3A4A5A6A7A8 RBX=B1B2B3B4B5B6B7B8 RCX=C1C2C3C4C5C6C7C8 RDX=D1D2D3D4D5D6D7D8"
           "\nRSI=5151515151515151 RDI=D0D0D0D0D0D0D0D0"
           "\nR8 =0808080808080808 R9 =0909090909090909 R10=1010101010101010 R11=1111111111111111"
           "\nR12=1212121212121212 R13=1313131313131313 R14=1414141414141414 R15=1515151515151515";
}

inline constexpr uint32_t kAllGroups =
    platform::kContextControl | platform::kContextInteger | platform::kContextSegments;

inline std::string Joined(const std::vector<TraceLine>& lines) {
    std::string all;
    for (const TraceLine& line : lines) {
        // Nothing is put between the lines, since a traced line keeps its own line break.
        all += line.text;
    }
    return all;
}
