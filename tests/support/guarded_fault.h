// Running code that faults under a CSEHandler, for the fault tests of both platforms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "fault_sites.h"
#include "support/seh_exception.h"
#include "support/seh_handler.h"
#include "support/seh_translator.h"

template <typename F>
uintptr_t Site(F* function) {
    return reinterpret_cast<uintptr_t>(function);
}

struct Caught {
    bool thrown = false;
    CSEHException exception{0, nullptr, nullptr, nullptr};
};

inline Caught RunGuarded(const std::function<void()>& fault) {
    Caught caught;
    CSEHandler guard;
    try {
        fault();
    } catch (const CSEHException& e) {
        caught.thrown = true;
        caught.exception = e;
    }
    return caught;
}

// Threads that each read `faults` bad addresses of their own at once; how many of those faults were not
// thrown, or were thrown, or staged, with another thread's address.
inline int FaultsMixedUpBetweenThreads(int threadCount, int faults) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, faults, &wrong] {
            for (int i = 0; i < faults; ++i) {
                const uintptr_t address =
                    0x1000u * static_cast<uintptr_t>(t + 1) + 4u * static_cast<uintptr_t>(i);
                const Caught caught = RunGuarded([address] { ReadAt(address); });
                if (!caught.thrown || caught.exception.m_record.ExceptionInformation[1] != address ||
                    SEHThreadStaging().records[0].ExceptionInformation[1] != address) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return wrong.load();
}
