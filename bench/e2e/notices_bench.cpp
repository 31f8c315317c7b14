// ParameterUpdate notices handled per second by the module loaded from its file: the host changes a
// parameter and sends the notice, over one parameter (every refresh merged) or 512 in turn (more than the
// pending list holds, so refreshes go out early). Baselines in the same run: the walk module, which answers
// the notice with the one ParameterInfo request and nothing else, without and with the module's trace lines
// around that request. The host keeps no transcript and drops trace lines at once.
//
// Arguments: 0 the module, 1 the baseline, 2 the traced baseline; parameters changed in turn.
#include <benchmark/benchmark.h>

#include <memory>

#include "big_model.h"
#include "module_file.h"
#include "sim_host.h"
#include "sim_model.h"
#include "walk_module.h"

namespace {

void BM_ParameterUpdateNotices(benchmark::State& state) {
    const auto which = state.range(0);
    const auto parameters = static_cast<int>(state.range(1));
    CModuleFile module(QV_MODULE_PATH);
    if (!module.IsLoaded()) {
        state.SkipWithError(module.Error().c_str());
        return;
    }
    CSimModel model(BigModel(1, 1, 512));
    CSimHost host(model, CReportMode::Posted);
    host.Transcript().SetRecording(false);
    std::unique_ptr<CWalkModule> walk;
    UserExitInitFn entry = module.Entry();
    if (which != 0) {
        walk = std::make_unique<CWalkModule>(which == 2);
        entry = &CWalkModule::Entry;
    }
    int64_t init = 0;
    host.RunOnHostThread([&] {
        host.Start(entry);
        init = host.Dispatch(OpInitUserExit);
    });
    if (init != 1) {
        state.SkipWithError("InitUserExit did not answer 1");
        return;
    }
    state.SetLabel(which == 0 ? "module" : which == 1 ? "baseline" : "traced baseline");

    int64_t n = 0;
    int64_t refused = 0;
    for (auto _ : state) {
        const auto index = static_cast<int32_t>(n % parameters);
        // Every notice carries a value the module does not have yet.
        const double value = ((n / parameters) & 1) != 0 ? 0.333 : 0.777;
        CNoticeBatch unused;
        model.SetParameter(0, 0, index, value, unused);
        TripleRecord notice{0, 0, index};
        if (host.Dispatch(OpParameterUpdate, &notice) != 1) {
            ++refused;
        }
        ++n;
    }
    state.SetItemsProcessed(n);
    state.counters["refused"] = static_cast<double>(refused);
    host.Unload();
}
BENCHMARK(BM_ParameterUpdateNotices)->ArgsProduct({{0, 1, 2}, {1, 512}})->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
