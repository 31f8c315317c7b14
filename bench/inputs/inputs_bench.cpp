// The input framework's hot paths against a recording library with recording off, so that the module's own
// cost is what is measured.
//
// Refresh: a host event or remote change per iteration through ScheduleModifierRefresh, with the refresh
// timer's expiry delivered every 64 iterations (a 20 ms window at 3200 changes a second). Baseline: every
// change read and sent at once (SendModifierValue), without merging.
//
// Walk: a controller's full walk of a modifier table (first, then next until it fails). Baseline: the same
// answers found by scanning the table from its start for every step, as DescribeControl did before it kept
// an index.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "chai/chai_engine.h"
#include "fake_chai.h"
#include "inputs/chai_input.h"

namespace {

class CBenchEngine : public CCHAIEngine {
  public:
    bool CreateCopperLanObjects() override { return true; }
    ~CBenchEngine() override { m_chai = nullptr; }
};

class CBenchInput : public CCHAIInput {
  public:
    uint16_t GetSelectorItemIndexMax(uint16_t) override { return 0; }
    bool GetSelectorItem(uint16_t, uint16_t, uint16_t*, CPT::UTF8String*) override { return false; }
    bool GetModifierCurrentValue(uint16_t control, uint16_t, CPNS::Value* value, CPT::UTF8String* text,
                                 CPT::UTF8String*, Attributes*) override {
        value->SetRawValue(control, 0);
        text->SetFloat64(control / 10.0, 1);
        return true;
    }
    bool GetSelectorCurrentValue(uint16_t, uint16_t, uint16_t*, CPT::UTF8String*, Attributes*) override {
        return false;
    }
    bool GetTextCurrentValue(uint16_t, uint16_t, CPT::UTF8String*, Attributes*) override { return false; }
};

struct Rig {
    explicit Rig(int modifiers) {
        chai.m_recorder.SetRecording(false);
        engine.m_chai = &chai;
        device = chai.NewDevice(nullptr, 0);
        CControlDef def;
        def.kind = ControlKind::Modifier;
        def.name = "Parameter";
        def.lowText = "Min";
        def.highText = "Max";
        for (int i = 0; i < modifiers; ++i) {
            def.number = static_cast<uint16_t>(0xFFFD - i);
            input.AddControl(def);
        }
        input.Initialize(&engine, device, CCHAIInput::kCapabilities, "Parameters", CCHAIInput::kInputOption);
        timer = chai.LastTimer();
    }
    ~Rig() { engine.m_chai = nullptr; }

    fake::Chai chai;
    CBenchEngine engine;
    fake::Device* device = nullptr;
    CBenchInput input;
    fake::Timer* timer = nullptr;
};

void Refresh(benchmark::State& state, bool merged) {
    const int controls = static_cast<int>(state.range(0));
    Rig rig(controls);
    int64_t n = 0;
    for (auto _ : state) {
        const auto control = static_cast<uint16_t>(0xFFFD - n % controls);
        if (merged) {
            rig.input.ScheduleModifierRefresh(control, 0);
            if ((n & 63) == 63) {
                rig.timer->Fire();
            }
        } else {
            rig.input.SendModifierValue(control, 0);
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["sent"] =
        benchmark::Counter(static_cast<double>(rig.device->m_inputs[0]->m_unrecorded.load()),
                           benchmark::Counter::kAvgIterations);
}

void BM_RefreshBaseline_SendEveryChange(benchmark::State& state) {
    Refresh(state, false);
}
void BM_RefreshMerged(benchmark::State& state) {
    Refresh(state, true);
}
BENCHMARK(BM_RefreshBaseline_SendEveryChange)->Arg(1)->Arg(20);
BENCHMARK(BM_RefreshMerged)->Arg(1)->Arg(20);

constexpr int kWalkControls = 32765;

// The walk as the table scan answers it: every step looks for its record from the table's start.
bool ScanDescribe(CCHAIInput& input, CPNS::IBaseLocalDevice& device, uint16_t request, ControlKind kind,
                  uint16_t mode, uint16_t number) {
    const CControlDef* table = input.Controls();
    int32_t at = -1;
    if (mode == 1) {
        for (at = 0; table[at].kind != ControlKind::None && table[at].kind != kind; ++at) {
        }
    } else {
        for (at = 0;
             table[at].kind != ControlKind::None && !(table[at].kind == kind && table[at].number == number);
             ++at) {
        }
        if (table[at].kind != ControlKind::None) {
            for (++at; table[at].kind != ControlKind::None && table[at].kind != kind; ++at) {
            }
        }
    }
    const CControlDef& record = table[at];
    if (record.kind != kind) {
        return false;
    }
    device.AnswerModifierInfo(
        request, record.number, record.indexCount, record.name, 0x8000, record.lowText, record.midText,
        record.highText, 0, static_cast<unsigned short>(at),
        CPT::CombinedEnums<CPNS::Enums::ModifierProfiles, unsigned short>(record.profile));
    return true;
}

template <typename Describe>
int Walk(Rig& rig, Describe describe) {
    int steps = 0;
    bool more = describe(1, 0);
    while (more) {
        ++steps;
        more = describe(2, static_cast<uint16_t>(rig.device->m_lastDescribed));
    }
    return steps;
}

void BM_WalkBaseline_TableScan(benchmark::State& state) {
    Rig rig(kWalkControls);
    int steps = 0;
    for (auto _ : state) {
        steps = Walk(rig, [&](uint16_t mode, uint16_t number) {
            return ScanDescribe(rig.input, *rig.device, 1, ControlKind::Modifier, mode, number);
        });
    }
    if (steps != kWalkControls) {
        state.SkipWithError("the walk did not reach every control");
    }
    state.counters["controls"] = steps;
}

void BM_WalkIndexed(benchmark::State& state) {
    Rig rig(kWalkControls);
    int steps = 0;
    for (auto _ : state) {
        steps = Walk(rig, [&](uint16_t mode, uint16_t number) {
            return rig.input.DescribeControl(1, ControlKind::Modifier, mode, number);
        });
    }
    if (steps != kWalkControls) {
        state.SkipWithError("the walk did not reach every control");
    }
    state.counters["controls"] = steps;
}

BENCHMARK(BM_WalkBaseline_TableScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkIndexed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
