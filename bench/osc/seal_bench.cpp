// What a session adds to one request and its reply in processor time, without sockets: the controller seals
// the request, the gate checks and unseals it and seals the reply, the controller checks and unseals that.
// Against the baseline of validating and decoding the same two datagrams unsealed, which every request pays
// anyway; in the session version given (1: HMAC-SHA256, 2: GMAC, where this machine speaks it).
#include <benchmark/benchmark.h>

#include "chai/wire/client_session.h"
#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/validator.h"
#include "osc/gate.h"

namespace {

using CPNS::Osc::CNetAddress;
using CPNS::Osc::COscClientSession;
using CPNS::Osc::COscGate;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;

const Datagram kRequest = COscWriter("/chai/value").Int(1).Int(2).Int(3).Int(16).Int(4).Int(0).Finish();
const Datagram kReply = COscWriter("/chai/value/reply")
                            .Int(1)
                            .Int(2)
                            .Int(3)
                            .Int(16)
                            .Int(4)
                            .Int(0)
                            .Int(40000)
                            .String("61 %")
                            .String("Cutoff")
                            .Finish();

void BaselinePlainRequestAndReply(benchmark::State& state) {
    for (auto _ : state) {
        for (const Datagram* d : {&kRequest, &kReply}) {
            bool ok = CPNS::Osc::Validate(*d) == CPNS::Osc::OscFault::None;
            CPNS::Osc::COscMessage m;
            CPNS::Osc::DecodeMessage(*d, m);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(m.count);
        }
    }
}
BENCHMARK(BaselinePlainRequestAndReply);

void SealedRequestAndReply(benchmark::State& state) {
    const char* token = "a token for measuring, 0f3c9a77d1e2";
    CNetAddress client;
    client.family = 4;
    client.ip = {127, 0, 0, 1};
    client.port = 5000;
    Datagram toClient;
    std::size_t unsealed = 0;
    std::unique_ptr<COscGate> gate;
    std::string error;
    gate = COscGate::Make(
        token,
        [&](const CNetAddress&, std::span<const std::uint8_t> d) { toClient.assign(d.begin(), d.end()); },
        [&](const CNetAddress& peer, std::span<const std::uint8_t> d) {
            // As the core would: validate and decode the request, then answer it.
            bool ok = CPNS::Osc::Validate(d) == CPNS::Osc::OscFault::None;
            CPNS::Osc::COscMessage m;
            CPNS::Osc::DecodeMessage(d, m);
            unsealed += ok ? m.count : 0;
            gate->Send(peer, kReply);
        },
        {}, {}, {}, error);
    COscClientSession session(token, static_cast<std::uint32_t>(state.range(0)));
    gate->Receive(session.Hello(1), client);
    auto answer = session.Answer(toClient);
    if (!answer) {
        state.SkipWithError("no challenge");
        return;
    }
    gate->Receive(*answer, client);
    if (!session.Accept(toClient)) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        gate->Receive(session.Seal(kRequest), client);
        auto reply = session.Open(toClient);
        if (!reply) {
            state.SkipWithError("reply did not open");
            break;
        }
        bool ok = CPNS::Osc::Validate(*reply) == CPNS::Osc::OscFault::None;
        CPNS::Osc::COscMessage m;
        CPNS::Osc::DecodeMessage(*reply, m);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m.count);
    }
    benchmark::DoNotOptimize(unsealed);
    state.counters["version"] = session.Version();
}
BENCHMARK(SealedRequestAndReply)->Arg(1)->Arg(2);

}  // namespace
