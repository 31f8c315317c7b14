// A small DLL with the fault translator inside, as the module has it: each thread that calls in sets a hook
// and has a fault of its own turned into a C++ exception within the DLL.
#include "fault_sites.h"
#include "platform/faults.h"

namespace {

struct CProbeFault {
    uint32_t code;
};

[[noreturn]] void Throw(uint32_t code, platform::FaultPointers* /*pointers*/) {
    throw CProbeFault{code};
}

}  // namespace

// The fault code the calling thread met and caught, or 0 when nothing was thrown.
extern "C" __declspec(dllexport) uint32_t QvProbeFaultOnThisThread() {
    platform::FaultTranslator previous = platform::SetFaultTranslator(&Throw);
    uint32_t caught = 0;
    try {
        ReadAt(0x10);
    } catch (const CProbeFault& fault) {
        caught = fault.code;
    }
    platform::SetFaultTranslator(previous);
    return caught;
}
