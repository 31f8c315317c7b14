// Start-up of a large host: the time from InitUserExit to its answer and the memory in use afterwards, per
// published parameter, for the module loaded from its file and, in the same iteration, for the baseline
// module that makes the same host requests and keeps nothing (without and with the module's trace lines).
// The host keeps no transcript and drops trace lines at once, as a host that filters them would.
//
// Arguments: tracks, plug-ins per track, parameters per plug-in.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <memory>

#include "big_model.h"
#include "module_file.h"
#include "sim_host.h"
#include "sim_model.h"
#include "walk_module.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes the allocator has handed out and not had back, over every arena.
int64_t InUse() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

struct CStartUp {
    double seconds = 0.0;
    int64_t bytes = 0;
    int64_t answer = 0;
};

CStartUp StartOnce(CSimModel& model, UserExitInitFn entry) {
    auto host = std::make_unique<CSimHost>(model, CReportMode::Posted);
    host->Transcript().SetRecording(false);
    CStartUp result;
    const int64_t before = InUse();
    const auto start = Clock::now();
    host->RunOnHostThread([&] {
        host->Start(entry);
        result.answer = host->Dispatch(OpInitUserExit);
    });
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.bytes = InUse() - before;
    host->Unload();
    return result;
}

void BM_StartUp(benchmark::State& state) {
    const auto tracks = static_cast<int>(state.range(0));
    const auto plugIns = static_cast<int>(state.range(1));
    const auto parameters = static_cast<int>(state.range(2));
    const double published = static_cast<double>(tracks) * plugIns * parameters;
    CModuleFile module(QV_MODULE_PATH);
    if (!module.IsLoaded()) {
        state.SkipWithError(module.Error().c_str());
        return;
    }
    CSimModel model(BigModel(tracks, plugIns, parameters));

    double moduleSeconds = 0, walkSeconds = 0, tracedSeconds = 0;
    double moduleBytes = 0;
    for (auto _ : state) {
        CStartUp real = StartOnce(model, module.Entry());
        if (real.answer != 1) {
            state.SkipWithError("InitUserExit did not answer 1");
            return;
        }
        CWalkModule walk(false);
        CStartUp plain = StartOnce(model, &CWalkModule::Entry);
        CWalkModule tracedWalk(true);
        CStartUp traced = StartOnce(model, &CWalkModule::Entry);
        state.SetIterationTime(real.seconds);
        moduleSeconds += real.seconds;
        walkSeconds += plain.seconds;
        tracedSeconds += traced.seconds;
        moduleBytes += static_cast<double>(real.bytes);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["parameters"] = published;
    state.counters["module_us_per_param"] = moduleSeconds / n / published * 1e6;
    state.counters["baseline_us_per_param"] = walkSeconds / n / published * 1e6;
    state.counters["traced_baseline_us_per_param"] = tracedSeconds / n / published * 1e6;
    state.counters["ratio_to_baseline"] = moduleSeconds / walkSeconds;
    state.counters["ratio_to_traced_baseline"] = moduleSeconds / tracedSeconds;
    state.counters["module_bytes_per_param"] = moduleBytes / n / published;
}
BENCHMARK(BM_StartUp)
    ->Args({64, 8, 512})
    ->Args({8, 8, 64})
    // One plug-in of many parameters: the time per parameter stays flat as the plug-in grows.
    ->Args({1, 1, 1024})
    ->Args({1, 1, 8192})
    ->Args({1, 1, 32000})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
