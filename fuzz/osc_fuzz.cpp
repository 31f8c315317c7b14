// libFuzzer target: any datagram through the validator, both decoders and the protocol's table, and through the
// transport's request handling with a stand-in library. Checks that decoding what the validator accepted
// stays inside the datagram (ASan), that re-encoding it gives a datagram the validator accepts again, and
// that nothing the handling does crashes or leaks; with a token, that an unproven source is answered with
// no more bytes than it sent, and that a controller's sealed datagrams reach the core.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chai/wire/client_session.h"
#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/received.h"
#include "chai/wire/validator.h"
#include "osc/gate.h"
#include "osc/request.h"
#include "osc/server_core.h"

namespace {

using namespace CPNS::Osc;
using CPNS::Remote::CMessage;

constexpr const char* kToken = "fuzzing token of some length 4f9a";
constexpr std::uint16_t kClientPort = 40000;
std::vector<std::uint8_t> gateToClient;  // the gate's last datagram to the controller
std::size_t unprovenBytes = 0;           // what the gate sent to any other address

CNetAddress ClientAddress() {
    CNetAddress at;
    at.family = 4;
    at.ip = {127, 0, 0, 9};
    at.port = kClientPort;
    return at;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Answers like the library would, synchronously: a reply for tagged requests, an error for a change to dev 0.
class CStandIn : public IOscBackend {
  public:
    class CLink : public IOscLink {
      public:
        explicit CLink(Deliver deliver) : m_deliver(std::move(deliver)) {}
        void Send(const COscRequest& r) override {
            CMessage m;
            m.tag = r.tag;
            m.dev = r.n[0];
            m.text = r.text;
            if (r.tagged) {
                m.type = r.kind == RequestKind::Subscribe ? CMessage::Type::Subscribed
                                                          : CMessage::Type::ValueReply;
                m.kind = (r.n[1] & 1) ? 16 : 32;
                m_deliver(m);
                m.type = CMessage::Type::Refresh;
                m.tag = 0;
                m_deliver(m);
            } else if (r.n[0] == 0) {
                m.type = CMessage::Type::Error;
                m_deliver(m);
            }
        }

      private:
        Deliver m_deliver;
    };
    std::unique_ptr<IOscLink> Connect(Deliver deliver) override { return std::make_unique<CLink>(deliver); }
};

void Reencode(const COscMessage& m) {
    COscWriter w(m.address);
    for (std::size_t k = 0; k < m.count; ++k) {
        const COscArg& a = m.args[k];
        switch (a.type) {
            case 'i':
                w.Int(a.i);
                break;
            case 's':
                w.String(a.s());
                break;
            case 'N':
                w.Nil();
                break;
            case 'h':
                w.Int64(static_cast<std::int64_t>(a.u64));
                break;
            case 'b':
                w.Blob({reinterpret_cast<const std::uint8_t*>(a.s().data()), a.s().size()});
                break;
            default:
                return;  // types the writer does not make
        }
    }
    Datagram again = w.Finish();
    Check(Validate(again) == OscFault::None);
    COscMessage back;
    DecodeMessage(again, back);
    Check(back.address == m.address && back.types == m.types);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that ASan sees any read past the end.
    std::vector<std::uint8_t> datagram(data, data + size);
    if (Validate(datagram) == OscFault::None) {
        ForEachMessage(datagram, [](std::span<const std::uint8_t> packet) {
            COscMessage m;
            DecodeMessage(packet, m);
            Check(m.count <= kMaxArguments && m.types.size() == m.count && !m.address.empty());
            COscRequest request;
            CRequestError error;
            if (!ParseRequest(m, request, error)) {
                Check(error.code >= 1 && error.code <= 6);
            }
            Reencode(m);
        });
        // The owned decoding gives the same messages, and whatever entry of the table it finds for one has its
        // address; a message that is exactly its entry has the entry's type tags.
        std::size_t views = 0;
        ForEachMessage(datagram, [&](std::span<const std::uint8_t>) { ++views; });
        std::vector<CReceived> owned = DecodeDatagram(datagram);
        Check(owned.size() == views);
        for (const CReceived& r : owned) {
            for (Direction way : {Direction::Request, Direction::Reply, Direction::Push}) {
                if (const CProtocolEntry* e = r.Entry(way)) {
                    Check(e->address == r.address);
                    Check(!r.Is(*e) || TypesMatch(e->types, r.Types()));
                }
            }
        }
    }

    // Every reply the transport sends must itself be well-formed.
    static CStandIn library;
    static std::chrono::steady_clock::time_point now{};
    static const auto send = [](const CNetAddress&, std::span<const std::uint8_t> d) {
        Check(Validate(d) == OscFault::None);
    };
    static const COscLimits limits = [] {
        COscLimits l;
        l.maxPeers = 4;
        l.maxSubscribers = 2;
        l.maxInFlight = 4;
        return l;
    }();
    static const auto sendBatch = [](std::span<const CNetAddress> to, std::span<const std::uint8_t> d) {
        Check(!to.empty() && Validate(d) == OscFault::None);
    };
    static COscServerCore open(
        library, send, limits, [] { return now; }, sendBatch);
    CNetAddress from;
    from.family = 4;
    from.ip = {127, 0, 0, static_cast<std::uint8_t>(size % 5)};
    from.port = static_cast<std::uint16_t>(size % 7);
    open.HandleDatagram(datagram, from);
    open.Housekeep();
    open.SendPushCounts();

    // Behind a gate: the datagram as it comes (unproven: only a hello may be answered, with no more bytes
    // than it has), and sealed by a controller that holds a session, so that it reaches the core.
    static std::unique_ptr<COscGate> gate;
    static COscServerCore guarded(
        library,
        [](const CNetAddress& to, std::span<const std::uint8_t> d) {
            if (gate != nullptr) {
                gate->Send(to, d);
            }
        },
        limits, [] { return now; },
        [](std::span<const CNetAddress> to, std::span<const std::uint8_t> d) {
            // As the endpoint does: each session's copy sealed on its own.
            for (const CNetAddress& peer : to) {
                if (gate != nullptr) {
                    gate->Send(peer, d);
                }
            }
        });
    static COscClientSession client(kToken);
    static const bool established = [] {
        std::string error;
        gate = COscGate::Make(
            kToken,
            [](const CNetAddress& to, std::span<const std::uint8_t> d) {
                Check(Validate(d) == OscFault::None);
                if (to.port == kClientPort) {
                    gateToClient.assign(d.begin(), d.end());
                } else {
                    unprovenBytes += d.size();
                }
            },
            [](const CNetAddress& peer, std::span<const std::uint8_t> d) { guarded.HandleDatagram(d, peer); },
            {}, {}, [] { return now; }, error);
        Check(gate != nullptr);
        gate->Receive(client.Hello(1), ClientAddress());
        auto answer = client.Answer(gateToClient);
        Check(answer.has_value());
        gate->Receive(*answer, ClientAddress());
        return client.Accept(gateToClient);
    }();
    Check(established);
    unprovenBytes = 0;
    gate->Receive(datagram, from);
    Check(unprovenBytes <= size);
    if (size > 0) {
        gate->Receive(client.Seal(datagram), ClientAddress());
    }
    guarded.Housekeep();
    guarded.SendPushCounts();
    now += std::chrono::seconds(size % 11);
    return 0;
}
