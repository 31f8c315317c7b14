// A /chai/value request and its reply over UDP on loopback: through the transport to a device of the
// network library and back, against a raw liblo echo server that answers the same datagram with the same
// reply (the baseline). One client socket, one request in flight.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "chai/chai.h"
#include "chai/testing.h"
#include "osc/controller_backend.h"
#include "osc/encoder.h"
#include "osc/server.h"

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
    bool RoundTrip(const CPNS::Osc::Datagram& request) {
        if (::send(m_fd, request.data(), request.size(), 0) < 0) {
            return false;
        }
        return ::recv(m_fd, m_buffer, sizeof m_buffer, 0) > 0;
    }

  private:
    int m_fd;
    std::uint8_t m_buffer[2048];
};

CPNS::Osc::Datagram ValueRequest(int dev, int in) {
    return CPNS::Osc::COscWriter("/chai/value").Int(1).Int(dev).Int(in).Int(16).Int(7).Int(0).Finish();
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

void TransportValueRoundTrip(benchmark::State& state) {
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
    std::string error;
    auto server = CPNS::Osc::COscServer::Open(backend, config, error);
    if (server == nullptr) {
        state.SkipWithError(error.c_str());
        chai->Release();
        return;
    }
    CClient client(server->Address().port);
    auto request = ValueRequest(device->GetDeviceID().GetNetworkID(), input->GetInputNumber());
    for (auto _ : state) {
        if (!client.RoundTrip(request)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    server.reset();
    chai->Release();
}
BENCHMARK(TransportValueRoundTrip)->UseRealTime();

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

void BaselineLibloEchoRoundTrip(benchmark::State& state) {
    lo_server_thread thread = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
    if (thread == nullptr) {
        state.SkipWithError("no liblo server");
        return;
    }
    lo_server server = lo_server_thread_get_server(thread);
    lo_server_thread_add_method(thread, "/chai/value", "iiiiii", EchoValue, server);
    lo_server_thread_start(thread);
    CClient client(static_cast<std::uint16_t>(lo_server_thread_get_port(thread)));
    auto request = ValueRequest(1, 1);
    for (auto _ : state) {
        if (!client.RoundTrip(request)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    lo_server_thread_stop(thread);
    lo_server_thread_free(thread);
}
BENCHMARK(BaselineLibloEchoRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
