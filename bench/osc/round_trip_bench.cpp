// A /chai/value request and its reply over UDP on loopback: through the transport to a device of the
// network library and back, and through the built module under the host simulator to a plug-in parameter,
// each interleaved request by request with two baselines that answer the same datagram with the same reply:
// a raw UDP echo (one thread, blocking recvfrom and sendto) and liblo's echo server. One client socket per
// server, one request in flight. Also: requests per second with several clients at once against liblo's
// echo, the cost of a push to 1, 4 and 16 subscribers against one sendto of the same datagram, and the round
// trip with a token (a session, every datagram sealed both ways) interleaved with the same without one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chai/chai.h"
#include "chai/endpoint.h"
#include "chai/testing.h"
#include "chai/wire/client_session.h"
#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/validator.h"
#include "module_endpoint.h"
#include "module_file.h"
#include "osc/controller_backend.h"
#include "osc/server.h"
#include "refusing_device.h"
#include "sim_host.h"
#include "sim_model.h"
#include "stats.h"

namespace {

using namespace std::chrono_literals;

class CClient {
  public:
    explicit CClient(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~CClient() { ::close(m_fd); }
    bool RoundTrip(const CPNS::Osc::Datagram& request) { return Send(request) && Receive(); }
    bool Send(const CPNS::Osc::Datagram& request) {
        return ::send(m_fd, request.data(), request.size(), 0) >= 0;
    }
    bool Receive() {
        ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, 0);
        m_size = n > 0 ? static_cast<std::size_t>(n) : 0;
        return n > 0;
    }
    // Takes every datagram waiting, without waiting; how many.
    long Drain() {
        long n = 0;
        while (::recv(m_fd, m_buffer, sizeof m_buffer, MSG_DONTWAIT) > 0) {
            ++n;
        }
        return n;
    }
    std::span<const std::uint8_t> Last() const { return {m_buffer, m_size}; }
    // The last datagram received as a message; false when it is not one.
    bool Decode(CPNS::Osc::COscMessage& out) const {
        std::span<const std::uint8_t> packet(m_buffer, m_size);
        if (m_size == 0 || CPNS::Osc::Validate(packet) != CPNS::Osc::OscFault::None || m_buffer[0] == '#') {
            return false;
        }
        CPNS::Osc::DecodeMessage(packet, out);
        return true;
    }

  private:
    int m_fd;
    std::uint8_t m_buffer[2048];
    std::size_t m_size = 0;
};

CPNS::Osc::Datagram ValueRequest(int dev, int in, int control = 7, int tag = 1) {
    return CPNS::Osc::COscWriter("/chai/value")
        .Int(tag)
        .Int(dev)
        .Int(in)
        .Int(16)
        .Int(control)
        .Int(0)
        .Finish();
}

// A device that answers every current-value request at once.
class CAnswering : public qvbench::CRefusingDevice {
  public:
    bool OnBaseLocalDevice_RequestCurrentValue(CPNS::IBaseLocalDevice* device, unsigned short request,
                                               unsigned short, unsigned short, unsigned short,
                                               unsigned short) override {
        return device->AnswerModifierValue(request, CPNS::Value(40000, 0), "61 %", "Cutoff");
    }
};

int EchoValue(const char*, const char*, lo_arg** argv, int, lo_message message, void* server) {
    lo_message reply = lo_message_new();
    for (int k = 0; k < 6; ++k) {
        std::int32_t v;
        std::memcpy(&v, argv[k], sizeof v);  // liblo's arguments may be unaligned for lo_arg
        lo_message_add_int32(reply, v);
    }
    lo_message_add_int32(reply, 40000);
    lo_message_add_string(reply, "61 %");
    lo_message_add_string(reply, "Cutoff");
    lo_send_message_from(lo_message_get_source(message), static_cast<lo_server>(server), "/chai/value/reply",
                         reply);
    lo_message_free(reply);
    return 0;
}

// The raw liblo echo server on a thread of its own; port 0 when it could not start.
class CLibloEcho {
  public:
    CLibloEcho() {
        m_thread = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
        if (m_thread == nullptr) {
            return;
        }
        lo_server server = lo_server_thread_get_server(m_thread);
        lo_server_thread_add_method(m_thread, "/chai/value", "iiiiii", EchoValue, server);
        lo_server_thread_start(m_thread);
    }
    ~CLibloEcho() {
        if (m_thread != nullptr) {
            lo_server_thread_stop(m_thread);
            lo_server_thread_free(m_thread);
        }
    }
    CLibloEcho(const CLibloEcho&) = delete;
    CLibloEcho& operator=(const CLibloEcho&) = delete;
    std::uint16_t Port() const {
        return m_thread == nullptr ? 0 : static_cast<std::uint16_t>(lo_server_thread_get_port(m_thread));
    }

  private:
    lo_server_thread m_thread = nullptr;
};

// The raw UDP echo: one thread, blocking recvfrom, and sendto of the /chai/value reply liblo's echo sends.
class CRawEcho {
  public:
    CRawEcho() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof any;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
            return;
        }
        m_port = ntohs(any.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CRawEcho() {
        if (m_thread.joinable()) {
            ::shutdown(m_fd, SHUT_RDWR);
            m_thread.join();
        }
        ::close(m_fd);
    }
    CRawEcho(const CRawEcho&) = delete;
    CRawEcho& operator=(const CRawEcho&) = delete;
    std::uint16_t Port() const { return m_port; }

  private:
    void Serve() {
        std::uint8_t buffer[2048];
        for (;;) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ssize_t n =
                ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) {
                return;  // shut down
            }
            CPNS::Osc::COscMessage m;
            std::span<const std::uint8_t> packet(buffer, static_cast<std::size_t>(n));
            if (CPNS::Osc::Validate(packet) != CPNS::Osc::OscFault::None || buffer[0] == '#') {
                continue;
            }
            CPNS::Osc::DecodeMessage(packet, m);
            if (m.count < 6) {
                continue;
            }
            CPNS::Osc::COscWriter w("/chai/value/reply");
            for (int k = 0; k < 6; ++k) {
                w.Int(m.args[k].i);
            }
            w.Int(40000).String("61 %").String("Cutoff");
            w.Finish(m_reply);
            ::sendto(m_fd, m_reply.data(), m_reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
    CPNS::Osc::Datagram m_reply;
    std::thread m_thread;
};

void BaselineLibloEchoRoundTrip(benchmark::State& state) {
    CLibloEcho echo;
    if (echo.Port() == 0) {
        state.SkipWithError("no liblo server");
        return;
    }
    CClient client(echo.Port());
    auto request = ValueRequest(1, 1);
    for (auto _ : state) {
        if (!client.RoundTrip(request)) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BaselineLibloEchoRoundTrip)->UseRealTime();

// ---- through the built module under the host simulator ----

using Clock = std::chrono::steady_clock;
using qvbench::Percentile;

// One track with one plug-in of 16 parameters: the tree the request walks, and no more.
CHostData SmallHost() {
    CHostData data;
    data.productName = "Bench Host";
    data.productDescription = "Round-trip measurement";
    data.serialNumber = "RT-1";
    data.engineName = "Bench";
    data.version = (1 << 16) + 46;
    CHostPlugIn plugIn;
    plugIn.key = "round.trip";
    plugIn.id = 0x52542121;
    plugIn.name = "Round Trip";
    plugIn.title = "Rt Synth";
    plugIn.inputName = "Rt In";
    plugIn.version = 1;
    for (int i = 0; i < 16; ++i) {
        plugIn.parameters.push_back({"Param " + std::to_string(i), "dB", i / 16.0, {}});
    }
    data.plugIns.push_back(plugIn);
    CHostTrack track;
    track.name = "Track 0";
    track.chain.push_back(plugIn);
    data.tracks.push_back(std::move(track));
    return data;
}

// Every reply to one discovery request up to its end message, or nothing when one did not come.
std::optional<std::vector<std::vector<std::string>>> Discover(CClient& client,
                                                              const CPNS::Osc::Datagram& request,
                                                              std::string_view end) {
    if (!client.Send(request)) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> replies;  // each: address, then the arguments as text
    CPNS::Osc::COscMessage m;
    while (client.Receive()) {
        if (!client.Decode(m)) {
            continue;
        }
        if (m.address == end) {
            return replies;
        }
        std::vector<std::string> fields{std::string(m.address)};
        for (std::size_t k = 0; k < m.count; ++k) {
            fields.push_back(m.args[k].type == 's' ? std::string(m.args[k].s())
                                                   : std::to_string(m.args[k].i));
        }
        replies.push_back(std::move(fields));
    }
    return std::nullopt;
}

// The parameter input of the plug-in at track 0, position 0, as a controller finds it: (dev, in), or
// (0, 0). The tree is declared a moment after the module starts, so the devices are asked until it is.
std::pair<int, int> FindParameterInput(CClient& client) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int dev = 0;
    for (int tag = 100; dev == 0 && Clock::now() < deadline; ++tag) {
        auto devices =
            Discover(client, CPNS::Osc::COscWriter("/chai/devices").Int(tag).Finish(), "/chai/devices/end");
        for (const auto& d : devices.value_or(std::vector<std::vector<std::string>>{})) {
            // /chai/device t dev parent sub name caps extcaps
            if (d[0] == "/chai/device" && d.size() == 8 && d[4] == std::to_string(0x0101)) {
                dev = std::stoi(d[2]);
            }
        }
        if (dev == 0) {
            CPNS::Testing::WaitIdle(std::chrono::seconds(1));
        }
    }
    if (dev == 0) {
        return {0, 0};
    }
    auto inputs =
        Discover(client, CPNS::Osc::COscWriter("/chai/inputs").Int(1).Int(dev).Finish(), "/chai/inputs/end");
    for (const auto& i : inputs.value_or(std::vector<std::vector<std::string>>{})) {
        // /chai/input t dev in name caps option
        if (i[0] == "/chai/input" && i.size() == 7 && i[4] == "Parameters") {
            return {dev, std::stoi(i[3])};
        }
    }
    return {0, 0};
}

// One round trip, timed: the reply must be the modifier value answer with the request's tag.
std::optional<double> TimedValue(CClient& client, const CPNS::Osc::Datagram& request, int tag) {
    const auto start = Clock::now();
    if (!client.RoundTrip(request)) {
        return std::nullopt;
    }
    const auto end = Clock::now();
    CPNS::Osc::COscMessage m;
    if (!client.Decode(m) || m.address != "/chai/value/reply" || m.count < 8 || m.args[0].i != tag ||
        m.args[3].i != 16) {
        return std::nullopt;
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// Round trips to one server interleaved request by request with the same request to liblo's echo and to
// the raw echo; percentiles and ratios as counters.
class CInterleaved {
  public:
    CInterleaved(CClient& client, std::uint16_t libloPort, std::uint16_t rawPort)
        : m_client(client), m_liblo(libloPort), m_raw(rawPort) {}

    bool Once(int dev, int in, int control) {
        ++m_tag;
        auto request = ValueRequest(dev, in, control, m_tag);
        std::optional<double> a = TimedValue(m_client, request, m_tag);
        std::optional<double> b = TimedValue(m_liblo, request, m_tag);
        std::optional<double> c = TimedValue(m_raw, request, m_tag);
        if (!a || !b || !c) {
            return false;
        }
        m_ours.push_back(*a);
        m_libloUs.push_back(*b);
        m_rawUs.push_back(*c);
        return true;
    }

    void Report(benchmark::State& state) const {
        if (m_ours.empty()) {
            return;
        }
        for (double p : {0.5, 0.99}) {
            const std::string at = p == 0.5 ? "p50" : "p99";
            const double ours = Percentile(m_ours, p), liblo = Percentile(m_libloUs, p),
                         raw = Percentile(m_rawUs, p);
            state.counters[at + "_us"] = ours;
            state.counters["liblo_" + at + "_us"] = liblo;
            state.counters["raw_" + at + "_us"] = raw;
            state.counters[at + "_ratio_to_liblo"] = ours / liblo;
            state.counters[at + "_ratio_to_raw"] = ours / raw;
        }
    }

  private:
    CClient& m_client;
    CClient m_liblo;
    CClient m_raw;
    int m_tag = 1000;
    std::vector<double> m_ours, m_libloUs, m_rawUs;
};

// The module loaded from its file under the host simulator (notices posted to the host thread), its
// endpoint on a free port of loopback; the value of parameter 0 asked of the plug-in's parameter input.
// Interleaved request by request with the same request to the raw liblo echo server.
void ModuleValueRoundTrip(benchmark::State& state) {
    CModuleFile module(QV_MODULE_PATH);
    if (!module.IsLoaded()) {
        state.SkipWithError(module.Error().c_str());
        return;
    }
    CSimModel model(SmallHost());
    CSimHost host(model, CReportMode::Posted);
    host.Transcript().SetRecording(false);  // no trace sink either: the module's traces go nowhere
    const qvbench::CEndpointStart started = qvbench::StartWithLoopbackEndpoint(host, module);
    CLibloEcho echo;
    CRawEcho raw;
    if (started.init != 1 || !started.open || echo.Port() == 0 || raw.Port() == 0) {
        state.SkipWithError(started.init != 1 ? "InitUserExit did not answer 1"
                            : !started.open   ? "the module's OSC endpoint is not open"
                                              : "no echo server");
        host.Unload();
        return;
    }
    CClient client(started.port);
    const auto [dev, in] = FindParameterInput(client);
    if (dev == 0) {
        state.SkipWithError("the plug-in's parameter input is not on the network");
        host.Unload();
        return;
    }

    constexpr int kParameter0 = 0xFFFD;
    CInterleaved run(client, echo.Port(), raw.Port());
    for (auto _ : state) {
        if (!run.Once(dev, in, kParameter0)) {
            state.SkipWithError("no value reply");
            break;
        }
    }
    run.Report(state);
    host.Unload();
}
BENCHMARK(ModuleValueRoundTrip)->Iterations(20000)->UseRealTime();

// The transport alone, with a device of the network library that answers at once.
struct CAnsweringDevice {
    CAnsweringDevice() {
        chai = CPNS::Factory::CreateCHAI("bench");
        device = chai->CreateLocalDevice(CPNS::Enums::DCA_Controllable);
        device->RegisterExplorationHandler(&handler);
        input = device->CreateInput(0x40004, "In");
        chai->Start();
        CPNS::Testing::WaitIdle(2s);
    }
    ~CAnsweringDevice() { chai->Release(); }
    int Dev() const { return device->GetDeviceID().GetNetworkID(); }
    int In() const { return input->GetInputNumber(); }

    CAnswering handler;
    CPNS::ICHAI* chai = nullptr;
    CPNS::ILocalDevice* device = nullptr;
    CPNS::IInput* input = nullptr;
};

// The transport on loopback; with a token, sealed; with limits, those.
std::unique_ptr<CPNS::Osc::COscServer> OpenTransport(CPNS::Osc::IOscBackend& backend, std::string& error,
                                                     const std::string& token = "",
                                                     const CPNS::Osc::COscLimits& limits = {}) {
    CPNS::Osc::COscConfig config;
    config.bind.family = 4;
    config.bind.ip = {127, 0, 0, 1};
    config.token = token;
    config.limits = limits;
    return CPNS::Osc::COscServer::Open(backend, config, error);
}

void TransportValueRoundTrip(benchmark::State& state) {
    CAnsweringDevice device;
    CPNS::Osc::CControllerBackend backend;
    std::string error;
    auto server = OpenTransport(backend, error);
    CLibloEcho echo;
    CRawEcho raw;
    if (server == nullptr || echo.Port() == 0 || raw.Port() == 0) {
        state.SkipWithError(server == nullptr ? error.c_str() : "no echo server");
        return;
    }
    CClient client(server->Address().port);
    CInterleaved run(client, echo.Port(), raw.Port());
    for (auto _ : state) {
        if (!run.Once(device.Dev(), device.In(), 7)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    run.Report(state);
    server.reset();
}
BENCHMARK(TransportValueRoundTrip)->Iterations(20000)->UseRealTime();

// What authentication costs a request: the same round trip to an endpoint with a token (a session opened
// first, the request sealed by the client, checked and unsealed by the endpoint, its reply the other way
// round), interleaved request by request with the plain one to an endpoint without a token. Each endpoint
// asks a device of its own library instance: with one instance, the request arriving right after the other
// endpoint's reply would find that instance's lock still held by the other's receiving thread.
void TransportValueRoundTripSealed(benchmark::State& state) {
    const std::string token = "a token for measuring, 0f3c9a77d1e2";
    CAnsweringDevice plainDevice, sealedDevice;
    CPNS::Osc::CControllerBackend plainBackend, sealedBackend;
    std::string error;
    auto plain = OpenTransport(plainBackend, error);
    auto sealed = plain == nullptr ? nullptr : OpenTransport(sealedBackend, error, token);
    if (plain == nullptr || sealed == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    CClient plainClient(plain->Address().port), sealedClient(sealed->Address().port);
    CPNS::Osc::COscClientSession session(token);
    std::optional<CPNS::Osc::Datagram> answer;
    if (!sealedClient.RoundTrip(session.Hello(1)) || !(answer = session.Answer(sealedClient.Last())) ||
        !sealedClient.RoundTrip(*answer) || !session.Accept(sealedClient.Last())) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<double> plainUs, sealedUs;
    int tag = 1000;
    for (auto _ : state) {
        ++tag;
        std::optional<double> a =
            TimedValue(plainClient, ValueRequest(plainDevice.Dev(), plainDevice.In(), 7, tag), tag);
        const auto start = Clock::now();
        std::optional<CPNS::Osc::Datagram> reply;
        if (!a ||
            !sealedClient.RoundTrip(
                session.Seal(ValueRequest(sealedDevice.Dev(), sealedDevice.In(), 7, tag))) ||
            !(reply = session.Open(sealedClient.Last()))) {
            state.SkipWithError("no reply");
            break;
        }
        const auto end = Clock::now();
        CPNS::Osc::COscMessage m;
        if (CPNS::Osc::Validate(*reply) != CPNS::Osc::OscFault::None || (*reply)[0] == '#' ||
            (CPNS::Osc::DecodeMessage(*reply, m), m.address != "/chai/value/reply") || m.count < 8 ||
            m.args[0].i != tag) {
            state.SkipWithError("not the value reply");
            break;
        }
        sealedUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        plainUs.push_back(*a);
    }
    if (!plainUs.empty()) {
        for (double p : {0.5, 0.99}) {
            const std::string at = p == 0.5 ? "p50" : "p99";
            const double ours = Percentile(sealedUs, p), base = Percentile(plainUs, p);
            state.counters["sealed_" + at + "_us"] = ours;
            state.counters["plain_" + at + "_us"] = base;
            state.counters[at + "_ratio_sealed_to_plain"] = ours / base;
        }
    }
}
BENCHMARK(TransportValueRoundTripSealed)->Iterations(20000)->UseRealTime();

// Requests per second with `clients` threads, each with one request in flight, for a fixed time against the
// transport, then against liblo's echo, in turns.
double RequestsPerSecond(std::uint16_t port, int dev, int in, int clients, std::chrono::milliseconds span) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + span;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            CClient client(port);
            auto request = ValueRequest(dev, in, 7, c + 1);
            long n = 0;
            while (Clock::now() < end) {
                if (!client.RoundTrip(request)) {
                    failed = true;
                    return;
                }
                ++n;
            }
            done += n;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    return failed ? 0.0 : static_cast<double>(done.load()) / std::chrono::duration<double>(span).count();
}

void TransportRequestsPerSecond(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    CAnsweringDevice device;
    CPNS::Osc::CControllerBackend backend;
    std::string error;
    auto server = OpenTransport(backend, error);
    CLibloEcho echo;
    if (server == nullptr || echo.Port() == 0) {
        state.SkipWithError(server == nullptr ? error.c_str() : "no liblo server");
        return;
    }
    double ours = 0, liblo = 0;
    for (auto _ : state) {
        const double a = RequestsPerSecond(server->Address().port, device.Dev(), device.In(), clients, 300ms);
        const double b = RequestsPerSecond(echo.Port(), device.Dev(), device.In(), clients, 300ms);
        if (a == 0 || b == 0) {
            state.SkipWithError("a request went unanswered");
            return;
        }
        ours += a;
        liblo += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["requests_per_s"] = ours / n;
    state.counters["liblo_requests_per_s"] = liblo / n;
    state.counters["ratio_to_liblo"] = ours / liblo;
    server.reset();
}
BENCHMARK(TransportRequestsPerSecond)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What letting go of peers costs an active controller: the p99 round trip of one controller that goes on
// asking while 31 silent peers are let go by the endpoint's housekeeping, against the same controller asking
// the same endpoint once they are gone.
std::vector<double> RoundTripsFor(CClient& client, int dev, int in,
                                  std::chrono::steady_clock::duration span) {
    std::vector<double> micros;
    const auto request = ValueRequest(dev, in);
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        const auto start = std::chrono::steady_clock::now();
        if (!client.RoundTrip(request)) {
            return {};
        }
        micros.push_back(qvbench::Micros(std::chrono::steady_clock::now() - start));
    }
    return micros;
}

void TransportRoundTripWhilePeersAreLetGo(benchmark::State& state) {
    CAnsweringDevice device;
    CPNS::Osc::CControllerBackend backend;
    CPNS::Osc::COscLimits limits;
    limits.peerIdle = std::chrono::seconds(1);
    std::string error;
    auto server = OpenTransport(backend, error, "", limits);
    if (server == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::uint16_t port = server->Address().port;
    for (auto _ : state) {
        std::vector<std::unique_ptr<CClient>> idle;
        for (int k = 0; k < 31; ++k) {
            idle.push_back(std::make_unique<CClient>(port));
            idle.back()->Send(CPNS::Osc::COscWriter("/chai/subscribe").Int(1).Finish());
            idle.back()->Send(CPNS::Osc::COscWriter("/chai/unsubscribe").Int(2).Finish());
            idle.back()->Receive();
        }
        CClient active(port);
        const auto lettingGo = RoundTripsFor(active, device.Dev(), device.In(), 2500ms);
        const auto quiet = RoundTripsFor(active, device.Dev(), device.In(), 2500ms);
        if (lettingGo.empty() || quiet.empty()) {
            state.SkipWithError("a request went unanswered");
            return;
        }
        const double a = qvbench::Percentile(lettingGo, 0.99), b = qvbench::Percentile(quiet, 0.99);
        state.counters["p99_us_while_let_go"] = a;
        state.counters["p99_us_quiet"] = b;
        state.counters["ratio_to_quiet"] = a / b;
    }
    server.reset();
}
BENCHMARK(TransportRoundTripWhilePeersAreLetGo)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A push to `subscribers` subscribers through the transport (the device refreshes a modifier under its
// lock; the push is encoded once and sent as one batch), interleaved with one sendto of the same datagram.
void TransportPushFanOut(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    CAnsweringDevice device;
    CPNS::Osc::CControllerBackend backend;
    std::string error;
    auto server = OpenTransport(backend, error);
    if (server == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::unique_ptr<CClient>> clients;
    for (int k = 0; k < subscribers; ++k) {
        clients.push_back(std::make_unique<CClient>(server->Address().port));
        if (!clients.back()->RoundTrip(CPNS::Osc::COscWriter("/chai/subscribe").Int(1).Finish())) {
            state.SkipWithError("no subscription");
            return;
        }
    }
    // The baseline's destination, a socket bound like a subscriber's, and the datagram this push is.
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof to;
    ::bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&to), &length);
    CPNS::Osc::Datagram pushed = CPNS::Osc::COscWriter("/chai/refresh")
                                     .Int(device.Dev())
                                     .Int(device.In())
                                     .Int(16)
                                     .Int(0xFFFD)
                                     .Int(0)
                                     .Int(1234)
                                     .String("12.3")
                                     .String("")
                                     .Int(0)
                                     .Finish();
    int out = ::socket(AF_INET, SOCK_DGRAM, 0);

    double pushSeconds = 0, sendSeconds = 0;
    long received = 0;
    int k = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        device.chai->Lock();
        device.input->RefreshModifierValue(0xFFFD, 0, CPNS::Value(static_cast<unsigned short>(k++), 0),
                                           "12.3", "", 0);
        device.chai->Unlock();
        const auto b = Clock::now();
        ::sendto(out, pushed.data(), pushed.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const auto c = Clock::now();
        pushSeconds += std::chrono::duration<double>(b - a).count();
        sendSeconds += std::chrono::duration<double>(c - b).count();
        state.SetIterationTime(std::chrono::duration<double>(b - a).count());
        for (auto& client : clients) {
            received += client->Drain();
        }
        std::uint8_t drained[2048];
        while (::recv(sink, drained, sizeof drained, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(out);
    ::close(sink);
    const double n = static_cast<double>(state.iterations());
    state.counters["push_us"] = pushSeconds / n * 1e6;
    state.counters["sendto_us"] = sendSeconds / n * 1e6;
    state.counters["delivered"] = static_cast<double>(received) / n / subscribers;
    server.reset();
}
BENCHMARK(TransportPushFanOut)->Arg(1)->Arg(4)->Arg(16)->Iterations(20000)->UseManualTime();

}  // namespace

// Requests per second with `clients` threads, each in a session of its own with one sealed request in
// flight, for a fixed time: the sessions are opened before the time starts.
double SealedRequestsPerSecond(std::uint16_t port, int dev, int in, int clients,
                               std::chrono::milliseconds span, const std::string& token,
                               std::uint32_t version) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            CClient client(port);
            CPNS::Osc::COscClientSession session(token, version);
            std::optional<CPNS::Osc::Datagram> answer;
            const bool open = client.RoundTrip(session.Hello(c + 1)) &&
                              (answer = session.Answer(client.Last())) && client.RoundTrip(*answer) &&
                              session.Accept(client.Last());
            failed = failed || !open;
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            auto request = ValueRequest(dev, in, 7, c + 1);
            long n = 0;
            while (open && Clock::now() < end) {
                if (!client.RoundTrip(session.Seal(request)) || !session.Open(client.Last())) {
                    failed = true;
                    break;
                }
                ++n;
            }
            done += n;
        });
    }
    while (ready < clients) {
        std::this_thread::yield();
    }
    end = Clock::now() + span;
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    return failed ? 0.0 : static_cast<double>(done.load()) / std::chrono::duration<double>(span).count();
}

// What authentication costs throughput: sealed requests per second from `clients` sessions against the
// same number of plain clients of an endpoint without a token, in turns. Each endpoint has its own library
// instance and device, as above. The sessions are of the highest version both ends speak; the Version1
// form's are of version 1 (HMAC-SHA256), for what the MAC costs.
void SealedThroughput(benchmark::State& state, std::uint32_t version) {
    const int clients = static_cast<int>(state.range(0));
    const std::string token = "a token for measuring, 0f3c9a77d1e2";
    CAnsweringDevice plainDevice, sealedDevice;
    CPNS::Osc::CControllerBackend plainBackend, sealedBackend;
    std::string error;
    auto plain = OpenTransport(plainBackend, error);
    auto sealed = plain == nullptr ? nullptr : OpenTransport(sealedBackend, error, token);
    if (plain == nullptr || sealed == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    double ours = 0, base = 0;
    for (auto _ : state) {
        const double a = SealedRequestsPerSecond(sealed->Address().port, sealedDevice.Dev(),
                                                 sealedDevice.In(), clients, 300ms, token, version);
        const double b =
            RequestsPerSecond(plain->Address().port, plainDevice.Dev(), plainDevice.In(), clients, 300ms);
        if (a == 0 || b == 0) {
            state.SkipWithError("a request went unanswered");
            return;
        }
        ours += a;
        base += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["sealed_requests_per_s"] = ours / n;
    state.counters["plain_requests_per_s"] = base / n;
    state.counters["ratio_sealed_to_plain"] = ours / base;
}

void TransportRequestsPerSecondSealed(benchmark::State& state) {
    SealedThroughput(state, CPNS::Osc::Session::HighestVersion());
}
BENCHMARK(TransportRequestsPerSecondSealed)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void TransportRequestsPerSecondSealedVersion1(benchmark::State& state) {
    SealedThroughput(state, CPNS::Osc::Session::kVersionHmac);
}
BENCHMARK(TransportRequestsPerSecondSealedVersion1)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
