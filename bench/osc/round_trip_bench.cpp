// A /chai/value request and its reply over UDP on loopback: through the transport to a device of the
// network library and back (without a token, and with one: sealed both ways), and through the built module
// under the host simulator to a plug-in parameter, each against a raw liblo echo server that answers the same
// datagram with the same reply (the baseline). One client socket per server, one request in flight.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chai/chai.h"
#include "chai/endpoint.h"
#include "chai/testing.h"
#include "module_file.h"
#include "osc/client_session.h"
#include "osc/controller_backend.h"
#include "osc/decoder.h"
#include "osc/encoder.h"
#include "osc/server.h"
#include "osc/validator.h"
#include "sim_host.h"
#include "sim_model.h"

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
class CAnswering : public CPNS::IBaseLocalDevice_ExplorationNotificationHandler {
  public:
    bool OnBaseLocalDevice_RequestProperty(CPNS::IBaseLocalDevice*, unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestInfo(CPNS::IBaseLocalDevice*, unsigned short, unsigned short,
                                       unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestInputModifierValueRange(CPNS::IBaseLocalDevice*, unsigned short,
                                                          unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestInputSelectorValueText(CPNS::IBaseLocalDevice*, unsigned short,
                                                         unsigned short, unsigned short,
                                                         unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestCurrentValue(CPNS::IBaseLocalDevice* device, unsigned short request,
                                               unsigned short, unsigned short, unsigned short,
                                               unsigned short) override {
        return device->AnswerModifierValue(request, CPNS::Value(40000, 0), "61 %", "Cutoff");
    }
    bool OnBaseLocalDevice_RequestControlMapping(CPNS::IBaseLocalDevice*, unsigned short, unsigned short,
                                                 unsigned short) override {
        return false;
    }
};

// token empty: loopback mode, the request and reply as they are; else a session opened first, and each
// request sealed by the client, checked and unsealed by the endpoint, and its reply the other way round.
void ValueRoundTrip(benchmark::State& state, const std::string& token) {
    CPNS::ICHAI* chai = CPNS::Factory::CreateCHAI("bench");
    CAnswering handler;
    CPNS::ILocalDevice* device = chai->CreateLocalDevice(CPNS::Enums::DCA_Controllable);
    device->RegisterExplorationHandler(&handler);
    CPNS::IInput* input = device->CreateInput(0x40004, "In");
    chai->Start();
    CPNS::Testing::WaitIdle(2s);

    CPNS::Osc::CControllerBackend backend;
    CPNS::Osc::COscConfig config;
    config.bind.family = 4;
    config.bind.ip = {127, 0, 0, 1};
    config.token = token;
    std::string error;
    auto server = CPNS::Osc::COscServer::Open(backend, config, error);
    if (server == nullptr) {
        state.SkipWithError(error.c_str());
        chai->Release();
        return;
    }
    CClient client(server->Address().port);
    auto request = ValueRequest(device->GetDeviceID().GetNetworkID(), input->GetInputNumber());
    CPNS::Osc::COscClientSession session(token);
    if (!token.empty()) {
        std::optional<CPNS::Osc::Datagram> answer;
        if (!client.RoundTrip(session.Hello(1)) || !(answer = session.Answer(client.Last())) ||
            !client.RoundTrip(*answer) || !session.Accept(client.Last())) {
            state.SkipWithError("no session");
        }
    }
    for (auto _ : state) {
        if (token.empty()) {
            if (!client.RoundTrip(request)) {
                state.SkipWithError("no reply");
                break;
            }
        } else if (!client.RoundTrip(session.Seal(request)) || !session.Open(client.Last())) {
            state.SkipWithError("no sealed reply");
            break;
        }
    }
    server.reset();
    chai->Release();
}

void TransportValueRoundTrip(benchmark::State& state) {
    ValueRoundTrip(state, "");
}
BENCHMARK(TransportValueRoundTrip)->UseRealTime();

// The same with a token: what authentication costs per request, against the one above.
void TransportValueRoundTripSealed(benchmark::State& state) {
    ValueRoundTrip(state, "a token for measuring, 0f3c9a77d1e2");
}
BENCHMARK(TransportValueRoundTripSealed)->UseRealTime();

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

double Percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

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

// The module loaded from its file under the host simulator (notices posted to the host thread), its
// endpoint on a free port of loopback; the value of parameter 0 asked of the plug-in's parameter input.
// Interleaved request by request with the same request to the raw liblo echo server.
void ModuleValueRoundTrip(benchmark::State& state) {
    ::setenv("CHAI_OSC", "127.0.0.1:0", 1);
    ::unsetenv("CHAI_OSC_TOKEN");  // loopback needs none; with one set, every request would need a hello
    CModuleFile module(QV_MODULE_PATH);
    if (!module.IsLoaded()) {
        state.SkipWithError(module.Error().c_str());
        return;
    }
    CSimModel model(SmallHost());
    CSimHost host(model, CReportMode::Posted);
    host.Transcript().SetRecording(false);  // no trace sink either: the module's traces go nowhere
    int64_t init = 0;
    host.RunOnHostThread([&] {
        host.Start(module.Entry());
        init = host.Dispatch(OpInitUserExit);
    });
    CPT::UTF8String address, reason;
    const bool open = CPNS::OscEndpoint::Query(address, reason) == CPNS::OscEndpoint::State::Open;
    ::unsetenv("CHAI_OSC");
    std::string text = address.c_str();
    CLibloEcho echo;
    if (init != 1 || !open || echo.Port() == 0) {
        state.SkipWithError(init != 1 ? "InitUserExit did not answer 1"
                            : !open   ? "the module's OSC endpoint is not open"
                                      : "no liblo server");
        host.Unload();
        return;
    }
    CClient client(static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1))));
    CClient baselineClient(echo.Port());
    const auto [dev, in] = FindParameterInput(client);
    if (dev == 0) {
        state.SkipWithError("the plug-in's parameter input is not on the network");
        host.Unload();
        return;
    }

    constexpr int kParameter0 = 0xFFFD;
    std::vector<double> real, baseline;
    int tag = 1000;
    for (auto _ : state) {
        ++tag;
        std::optional<double> a = TimedValue(client, ValueRequest(dev, in, kParameter0, tag), tag);
        std::optional<double> b = TimedValue(baselineClient, ValueRequest(dev, in, kParameter0, tag), tag);
        if (!a || !b) {
            state.SkipWithError("no value reply");
            break;
        }
        real.push_back(*a);
        baseline.push_back(*b);
    }
    if (!real.empty()) {
        state.counters["p50_us"] = Percentile(real, 0.5);
        state.counters["p99_us"] = Percentile(real, 0.99);
        state.counters["echo_p50_us"] = Percentile(baseline, 0.5);
        state.counters["echo_p99_us"] = Percentile(baseline, 0.99);
        state.counters["p50_ratio"] = Percentile(real, 0.5) / Percentile(baseline, 0.5);
        state.counters["p99_ratio"] = Percentile(real, 0.99) / Percentile(baseline, 0.99);
    }
    host.Unload();
}
BENCHMARK(ModuleValueRoundTrip)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
