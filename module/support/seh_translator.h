#pragma once
// The translator: stages a fault's records and registers, traces its description and throws it as a
// CSEHException. Installed for a thread by CSEHandler.

#include <cstddef>
#include <cstdint>

#include "platform/faults.h"

// A fault and up to 19 nested ones.
inline constexpr size_t kSEHStagedRecords = 20;

// The copies of the last fault that the calling thread translated, each record linked to the next copy. Kept
// per thread: faults on two threads at once must not mix.
struct SEHStaging {
    platform::FaultRecord records[kSEHStagedRecords];
    platform::FaultContext context;
};

SEHStaging& SEHThreadStaging();

// Throws CSEHException(code, the staged record, the staged context). Level mask 0x80000001 marks a fault that
// came without its record or context; the description goes out at mask 1, one trace line per line of text.
[[noreturn]] void SEHTranslator(uint32_t code, platform::FaultPointers* pointers);
