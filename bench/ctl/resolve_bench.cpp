// Finding a control by its path, DEVICE/INPUT/CONTROL, over UDP on loopback against the tests' mixer with a
// bank of N closely numbered modifiers: quorvantis-ctl's explorer, which sends each level's requests
// together, against the same resolution with one request after another (first, then next, per kind), and a
// raw round trip (/chai/devices) in the same run. The counter round_trips is the time over the raw round
// trip's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "address.h"
#include "chai/wire/encoder.h"
#include "link.h"
#include "mixer.h"
#include "tree.h"

namespace {

using CPNS::Osc::Encode;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;

std::vector<ctltest::CMixerControl> Bank(int modifiers) {
    std::vector<ctltest::CMixerControl> bank;
    for (int k = 0; k < modifiers; ++k) {
        bank.push_back({16, static_cast<unsigned short>(0xFFFD - k), "P " + std::to_string(k), 1000 * k, {}});
    }
    bank.push_back({32, 0x8000, "Shape", 1, {"Sine", "Saw"}});
    return bank;
}

struct CFixture {
    explicit CFixture(int modifiers) : mixer("", Bank(modifiers)), link(Settings(mixer)), explorer(link) {}
    static qvctl::CLinkSettings Settings(ctltest::CMixer& m) {
        qvctl::CLinkSettings s;
        s.host = m.Address();
        return s;
    }
    ctltest::CMixer mixer;
    qvctl::CLink link;
    qvctl::CExplorer explorer;
};

// The controls of one input, one request at a time: what quorvantis-ctl did before.
void ControlsOneByOne(qvctl::CLink& link, std::int32_t dev, qvctl::CInput& input) {
    input.controls.clear();
    for (std::int32_t kind : {qvctl::kModifier, qvctl::kSelector, qvctl::kText}) {
        std::set<std::int32_t> seen;
        std::int32_t mode = 1;
        std::int32_t from = 0;
        for (;;) {
            auto replies = link.Exchange(
                [&](std::int32_t tag) {
                    return Encode(MessageId::Info, {tag, dev, input.number, kind, mode, from});
                },
                [](const qvctl::CReply& r) { return r.HasAddress(MessageId::InfoReplyText); });
            const qvctl::CReply& r = replies.back();
            if (!r.HasAddress(MessageId::InfoReplyText) || !seen.insert(r.Int(F::InfoReply::number)).second) {
                break;
            }
            qvctl::CControl c;
            c.kind = kind;
            c.number = r.Int(F::InfoReply::number);
            c.name = r.args[F::InfoReply::name].s;
            from = c.number;
            input.controls.push_back(std::move(c));
            mode = 2;
        }
    }
    input.explored = true;
}

const qvctl::CControl& Resolve(CFixture& f, const qvctl::CPath& path, bool together) {
    static qvctl::CTree tree;
    tree = f.explorer.Devices();
    qvctl::CDevice& device = *tree.Find(qvctl::ResolveDevice(tree, path.device).dev);
    f.explorer.Inputs(device);
    auto& input = const_cast<qvctl::CInput&>(qvctl::ResolveInput(device, path.input));
    if (together) {
        f.explorer.Controls(device.dev, input);
    } else {
        ControlsOneByOne(f.link, device.dev, input);
    }
    return qvctl::ResolveControl(input, path.control, 0);
}

double RawRoundTrip(CFixture& f, int times) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < times; ++k) {
        f.link.Exchange([](std::int32_t tag) { return Encode(MessageId::Devices, {tag}); },
                        [](const qvctl::CReply& r) { return r.HasAddress(MessageId::DevicesEnd); });
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

void Run(benchmark::State& state, bool together) {
    CFixture f(static_cast<int>(state.range(0)));
    const qvctl::CPath path = qvctl::ParsePath("Bank/Parameters/P " + std::to_string(state.range(0) / 2));
    double raw = 0;
    double resolved = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        // The raw round trip beside each resolution, so that both see the same load.
        state.PauseTiming();
        raw += RawRoundTrip(f, 8);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Resolve(f, path, together).number);
        resolved += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++rounds;
    }
    state.counters["raw_us"] = raw / static_cast<double>(rounds) * 1e6;
    state.counters["round_trips"] = resolved / raw;
}

void ResolveTogether(benchmark::State& state) {
    Run(state, true);
}
void ResolveOneByOne(benchmark::State& state) {
    Run(state, false);
}

BENCHMARK(ResolveTogether)->Arg(11)->Arg(40)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ResolveOneByOne)->Arg(11)->Arg(40)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
