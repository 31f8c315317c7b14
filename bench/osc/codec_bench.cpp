// Validate and decode one datagram with the transport's codec, against liblo's lo_message_deserialise on the
// same bytes (the baseline). Both read every argument.
#include <benchmark/benchmark.h>
#include <lo/lo.h>

#include <cstring>

#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/validator.h"

namespace {

using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;

// The cases follow the order of kNames, and the benchmarks' argument from 0 to 2 indexes both.
// Each datagram is built before the timed loop, so encoding is not measured.
Datagram Sample(int which) {
    switch (which) {
        case 0:  // a request
            return COscWriter("/chai/value").Int(1).Int(2).Int(3).Int(16).Int(4).Int(0).Finish();
        case 1:  // a push
            return COscWriter("/chai/refresh")
                .Int(2)
                .Int(3)
                .Int(16)
                .Int(4)
                .Int(0)
                .Int(40000)
                .String("61 %")
                .String("Cutoff")
                .Int(0)
                .Finish();
        default:  // a long reply with absent texts
            return COscWriter("/chai/info/reply")
                .Int(9)
                .Int(2)
                .Int(3)
                .Int(16)
                .Int(4)
                .Int(1)
                .String("Filter cutoff frequency")
                .Int(0)
                .Int(0)
                .String("20 Hz")
                .Nil()
                .String("20 kHz")
                .Int(32768)
                .Int(0)
                .Finish();
    }
}

const char* kNames[] = {"request", "push", "info reply"};

void OursValidateDecode(benchmark::State& state) {
    Datagram d = Sample(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        bool ok = CPNS::Osc::Validate(d) == CPNS::Osc::OscFault::None;
        // Made anew in each iteration, so setting up the message is part of the measured cost, as
        // creating one is for liblo.
        CPNS::Osc::COscMessage m;
        CPNS::Osc::DecodeMessage(d, m);
        std::int32_t sum = 0;
        for (std::size_t k = 0; k < m.count; ++k) {
            // Both the integer and the text length are read whatever the argument's type, so every
            // argument is touched without a branch.
            sum += m.args[k].i + static_cast<std::int32_t>(m.args[k].s().size());
        }
        benchmark::DoNotOptimize(ok);
        // Without a visible use of the sum the compiler could drop the argument reads.
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(OursValidateDecode)->DenseRange(0, 2);

void BaselineLibloDeserialise(benchmark::State& state) {
    Datagram d = Sample(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        int result = 0;
        // Allocates a message and converts its arguments to host byte order, so the integers below
        // need no swapping. argv and types belong to the message and are valid until it is freed.
        lo_message m = lo_message_deserialise(d.data(), d.size(), &result);
        lo_arg** argv = lo_message_get_argv(m);
        const char* types = lo_message_get_types(m);
        std::int32_t sum = 0;
        // The type string comes without its leading comma, so types[k] describes argv[k]. The nil
        // in the info reply matches neither branch and adds nothing.
        for (int k = 0; types[k] != 0; ++k) {
            if (types[k] == 'i') {
                std::int32_t v;
                std::memcpy(&v, argv[k], sizeof v);  // liblo's arguments may be unaligned for lo_arg
                sum += v;
            } else if (types[k] == 's') {
                // Only the first character is read, enough to touch the text. The sum thus differs
                // from the one above, but the two are never compared.
                sum += *reinterpret_cast<const char*>(argv[k]);
            }
        }
        benchmark::DoNotOptimize(sum);
        // Freed inside the loop, so each iteration pays for the allocation and its release.
        lo_message_free(m);
    }
}
BENCHMARK(BaselineLibloDeserialise)->DenseRange(0, 2);

}  // namespace
