// What one trace line costs, against formatting the same line alone (the baseline), and what a dispatched
// opcode costs with its two trace lines. The host here answers every request at once and keeps nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <quorvantis/userexit.h>

#include "base/trace.h"

namespace {

int64_t QV_ABI_CALL DiscardingHost(ExchangeBlock*, uint32_t, int64_t, int64_t) {
    return 0;
}

struct Attached {
    Attached() {
        block.hostCallback = &DiscardingHost;
        UserExitInit(&block);
    }
    ~Attached() { block.dispatch(&block, OpUnloadUserExit, 0, 0); }
    ExchangeBlock block{};
};

void BaselineFormatLine(benchmark::State& state) {
    for (auto _ : state) {
        int length = std::snprintf(nullptr, 0, "CCHAIUserExit::Dispatch(%d) start\n", 42);
        std::string line(static_cast<std::size_t>(length), '\0');
        std::snprintf(line.data(), line.size() + 1, "CCHAIUserExit::Dispatch(%d) start\n", 42);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BaselineFormatLine);

void TraceLine(benchmark::State& state) {
    Attached module;
    for (auto _ : state) {
        TraceMessage(kTraceUserExit, "CCHAIUserExit::Dispatch(%d) start\n", 42);
    }
}
BENCHMARK(TraceLine);

void DispatchProductName(benchmark::State& state) {
    Attached module;
    TextRecord record{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            module.block.dispatch(&module.block, OpProductName, reinterpret_cast<intptr_t>(&record), 0));
    }
}
BENCHMARK(DispatchProductName);

}  // namespace

BENCHMARK_MAIN();
