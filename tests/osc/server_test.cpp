// The endpoint on real UDP over loopback, with a fake library behind it: binding, refusal beyond loopback
// without a token or with a weak one, replies to the request's source, errors for malformed datagrams,
// clean shutdown; with a token, datagrams forged with a controller's source address (a raw socket) and the
// rate at which the token can be guessed.
#include <gtest/gtest.h>

#include <netinet/ip.h>
#include <netinet/udp.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "chai/wire/client_session.h"
#include "chai/wire/encoder.h"
#include "fake_backend.h"
#include "osc/server.h"
#include "osc_capture.h"
#include "osc_client.h"
#include "osc_peer.h"

namespace {

using CPNS::Osc::CNetAddress;
using CPNS::Osc::COscClientSession;
using CPNS::Osc::COscConfig;
using CPNS::Osc::COscServer;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;
using CPNS::Osc::ParseEndpoint;
using osc_test::Loopback;

constexpr const char* kToken = "a long shared token 4 tests";

// On loopback, port 0, behind the token.
COscConfig WithToken() {
    COscConfig config;
    config.bind = Loopback(0);
    config.token = kToken;
    return config;
}

// Both hellos over the socket; true once the session is established.
bool Handshake(osc_test::CClient& client, COscClientSession& session, const CNetAddress& to) {
    Datagram reply;
    client.Send(session.Hello(1), to);
    if (!client.ReceiveRaw(reply)) {
        return false;
    }
    auto answer = session.Answer(reply);
    if (!answer) {
        return false;
    }
    client.Send(*answer, to);
    return client.ReceiveRaw(reply) && session.Accept(reply);
}

osc_test::CSeen ReceiveSealed(osc_test::CClient& client, COscClientSession& session) {
    Datagram d;
    if (!client.ReceiveRaw(d)) {
        return {"(nothing)", {}, {}};
    }
    auto inner = session.Open(d);
    return inner ? osc_test::Describe(*inner, {}) : osc_test::CSeen{"(not sealed)", {}, {}};
}

CNetAddress Endpoint(const char* text) {
    std::string error;
    auto a = ParseEndpoint(text, error);
    EXPECT_TRUE(a) << text << ": " << error;
    return a.value_or(CNetAddress{});
}

TEST(OscEndpoint, ParsesAddresses) {
    struct CCase {
        const char* text;
        bool ok;
        bool loopback;
        const char* shown;
    };
    const CCase cases[] = {
        {"127.0.0.1:9000", true, true, "127.0.0.1:9000"},
        {"localhost:0", true, true, "127.0.0.1:0"},
        {"127.8.9.10:65535", true, true, "127.8.9.10:65535"},
        {"0.0.0.0:9000", true, false, "0.0.0.0:9000"},
        {"192.168.1.2:9000", true, false, "192.168.1.2:9000"},
        {"[::1]:9000", true, true, "[0:0:0:0:0:0:0:1]:9000"},
        {"[::ffff:127.0.0.1]:1", false, false, ""},
        {"[fe80::1:2]:7", true, false, "[fe80:0:0:0:0:0:1:2]:7"},
        {"[1:2:3:4:5:6:7:8]:7", true, false, "[1:2:3:4:5:6:7:8]:7"},
        {"127.0.0.1", false, false, ""},
        {"127.0.0.1:65536", false, false, ""},
        {"127.0.0.1:-1", false, false, ""},
        {"127.0.0.1:90x", false, false, ""},
        {"256.0.0.1:9000", false, false, ""},
        {"127.0.0:9000", false, false, ""},
        {"example.org:9000", false, false, ""},
        {"[1:2:3:4:5:6:7:8:9]:7", false, false, ""},
        {"[1::2::3]:7", false, false, ""},
        {":9000", false, false, ""},
    };
    for (const CCase& c : cases) {
        std::string error;
        auto a = ParseEndpoint(c.text, error);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        if (a && c.ok) {
            EXPECT_EQ(a->IsLoopback(), c.loopback) << c.text;
            EXPECT_EQ(a->ToString(), c.shown);
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(OscEndpoint, RefusesBeyondLoopbackWithoutAToken) {
    osc_test::CFakeBackend backend;
    std::string error;
    COscConfig config;
    config.bind = Endpoint("0.0.0.0:0");
    EXPECT_EQ(COscServer::Open(backend, config, error), nullptr);
    EXPECT_NE(error.find("CHAI_OSC_TOKEN"), std::string::npos) << error;

    // A weak token is refused at start, and the reason does not repeat it.
    config.token = "sesame";
    EXPECT_EQ(COscServer::Open(backend, config, error), nullptr);
    EXPECT_NE(error.find("too weak"), std::string::npos) << error;
    EXPECT_EQ(error.find("sesame"), std::string::npos) << error;

    config.token = kToken;
    error.clear();
    auto server = COscServer::Open(backend, config, error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_NE(server->Address().port, 0);

    // With the token, a request outside a session is dropped unanswered, even over loopback.
    osc_test::CClient client;
    const CNetAddress to = Loopback(server->Address().port);
    client.SetTimeout(300);
    client.Send(COscWriter("/chai/devices").Int(1).Finish(), to);
    EXPECT_EQ(client.Receive().address, "(nothing)");
    client.SetTimeout(2000);
    COscClientSession session(kToken);
    ASSERT_TRUE(Handshake(client, session, to));
    client.Send(session.Seal(COscWriter("/chai/devices").Int(3).Finish()), to);
    EXPECT_EQ(ReceiveSealed(client, session).address, "/chai/device");
    EXPECT_EQ(ReceiveSealed(client, session).address, "/chai/devices/end");
}

TEST(OscEndpoint, ServesLoopbackOnAPickedPort) {
    osc_test::CFakeBackend backend;
    std::string error;
    COscConfig config;
    config.bind = Endpoint("127.0.0.1:0");
    auto server = COscServer::Open(backend, config, error);
    ASSERT_NE(server, nullptr) << error;
    CNetAddress bound = server->Address();
    EXPECT_NE(bound.port, 0);
    EXPECT_TRUE(bound.IsLoopback());

    // A second endpoint on the same port cannot bind, and says so.
    COscConfig same;
    same.bind = bound;
    EXPECT_EQ(COscServer::Open(backend, same, error), nullptr);
    EXPECT_NE(error.find("cannot bind"), std::string::npos) << error;

    osc_test::CClient one, two;
    one.Send(COscWriter("/chai/value").Int(8).Int(1).Int(1).Int(16).Int(2).Int(0).Finish(), bound);
    two.Send({'#', 'b', 'u', 'n'}, bound);
    auto reply = one.Receive();
    EXPECT_EQ(reply.address, "/chai/value/reply");
    EXPECT_EQ(reply.Arg(0), "8");
    auto error2 = two.Receive();
    EXPECT_EQ(error2.address, "/chai/error");
    EXPECT_EQ(error2.Arg(1), "2");

    // Many requests in a burst: each is answered, nothing is lost on the way.
    for (int tag = 100; tag < 150; ++tag) {
        one.Send(COscWriter("/chai/subscribe").Int(tag).Finish(), bound);
    }
    for (int tag = 100; tag < 150; ++tag) {
        auto seen = one.Receive();
        ASSERT_EQ(seen.address, "/chai/subscribed");
        EXPECT_EQ(seen.Arg(0), std::to_string(tag));
    }
    server.reset();  // stops with its threads joined and links released
    EXPECT_EQ(backend.Links(), 0);
}

// A raw socket that sends UDP datagrams with any source address; -1 where the system will not (not root).
class CForger {
  public:
    CForger() : m_fd(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW)), m_error(errno) {}
    ~CForger() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool Ready() const { return m_fd >= 0; }
    const char* Why() const { return std::strerror(m_error); }

    void Send(const Datagram& payload, std::uint32_t fromHost, std::uint16_t fromPort, std::uint16_t toPort) {
        std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
        auto* ip = reinterpret_cast<iphdr*>(packet.data());
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->saddr = htonl(fromHost);
        ip->daddr = htonl(INADDR_LOOPBACK);  // length, id and checksum: filled in by the system
        auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
        udp->source = htons(fromPort);
        udp->dest = htons(toPort);
        udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
        udp->check = 0;  // none, which IPv4 allows
        std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

  private:
    int m_fd;
    int m_error;
};

TEST(OscEndpoint, DatagramsForgedWithAControllersAddressGainNothing) {
    CForger forger;
    if (!forger.Ready()) {
        GTEST_SKIP() << "cannot open a raw socket to forge source addresses (" << forger.Why()
                     << "); run as root to test spoofing";
    }
    osc_test::CFakeBackend backend;
    COscConfig config = WithToken();
    std::string error;
    auto server = COscServer::Open(backend, config, error);
    ASSERT_NE(server, nullptr) << error;
    const CNetAddress to = Loopback(server->Address().port);

    // The victim, a controller at 127.0.0.5 with a session and a subscription.
    const std::uint32_t victimHost = (127u << 24) | 5;
    osc_test::CClient victim(victimHost);
    COscClientSession session(kToken);
    ASSERT_TRUE(Handshake(victim, session, to));
    victim.Send(session.Seal(COscWriter("/chai/subscribe").Int(1).Finish()), to);
    ASSERT_EQ(ReceiveSealed(victim, session).address, "/chai/subscribed");
    const std::size_t sentBefore = backend.Sent().size();

    // The forger's datagrams do arrive as from the victim: a forged hello is answered there, with a
    // challenge no larger than the hello.
    COscClientSession stranger("some token of the stranger's own 9");
    const Datagram hello = stranger.Hello(2);
    forger.Send(hello, victimHost, victim.Port(), to.port);
    Datagram answer;
    ASSERT_TRUE(victim.ReceiveRaw(answer));
    EXPECT_LE(answer.size(), hello.size());
    EXPECT_TRUE(stranger.Answer(answer).has_value());

    // What a forger sends: a change and a tree request as the victim, and before any hello a
    // bundle of 64 bad requests; then a sealed datagram of the victim's session with a made-up MAC.
    std::vector<Datagram> many(64, COscWriter("/chai/volume").Int(1).Finish());
    Datagram fakeSeal =
        session.Seal(COscWriter("/chai/modifier").Int(1).Int(1).Int(0).Int(0).Int(9).Int(0).Finish());
    fakeSeal[fakeSeal.size() - 3] ^= 0x5a;
    const Datagram forged[] = {
        COscWriter("/chai/modifier").Int(1).Int(1).Int(0).Int(0).Int(9).Int(0).Finish(),
        COscWriter("/chai/devices").Int(3).Finish(),
        CPNS::Osc::EncodeBundle(many),
        fakeSeal,
    };
    for (const Datagram& d : forged) {
        forger.Send(d, victimHost, victim.Port(), to.port);
        forger.Send(d, (127u << 24) | 66, 4000, to.port);  // and from an address that never said hello
    }
    // Then the victim's own request, so that everything forged before it has been handled.
    victim.Send(session.Seal(COscWriter("/chai/value").Int(4).Int(1).Int(1).Int(16).Int(2).Int(0).Finish()),
                to);
    EXPECT_EQ(ReceiveSealed(victim, session).Arg(0), "4");
    victim.SetTimeout(200);
    Datagram stray;
    EXPECT_FALSE(victim.ReceiveRaw(stray)) << osc_test::Describe(stray, {}).address;
    auto sent = backend.Sent();
    ASSERT_EQ(sent.size(), sentBefore + 1);
    EXPECT_EQ(sent.back().request.kind, CPNS::Osc::RequestKind::Value);
}

// Datagrams of a session captured on the way and sent again from another address (before the originals
// arrived): each is served once, but the session's answers and pushes keep going to the controller, and
// the sender gets one probe that it can neither open nor answer.
TEST(OscEndpoint, ASealedDatagramReplayedFromAnotherAddressRedirectsNothing) {
    osc_test::CFakeBackend backend;
    std::string error;
    auto server = COscServer::Open(backend, WithToken(), error);
    ASSERT_NE(server, nullptr) << error;
    const CNetAddress to = Loopback(server->Address().port);
    osc_test::CClient watcher((127u << 24) | 5), replayer((127u << 24) | 66);
    COscClientSession session(kToken);
    ASSERT_TRUE(Handshake(watcher, session, to));
    watcher.Send(session.Seal(COscWriter("/chai/subscribe").Int(1).Finish()), to);
    ASSERT_EQ(ReceiveSealed(watcher, session).address, "/chai/subscribed");
    for (int k = 0; k < 5; ++k) {
        replayer.Send(session.Seal(COscWriter("/chai/subscribe").Int(2 + k).Finish()), to);
    }
    Datagram probe;
    ASSERT_TRUE(replayer.ReceiveRaw(probe));
    replayer.Send(probe, to);  // sent back as it came: sealed for the controller, not by it
    CPNS::Remote::CMessage deleted;
    deleted.type = CPNS::Remote::CMessage::Type::Deleted;
    // Once the renewals were served (their answers at the watcher), ten changes.
    int renewed = 0, heard = 0;
    watcher.SetTimeout(2000);
    for (int k = 0; k < 40 && heard < 10; ++k) {
        const std::string seen = ReceiveSealed(watcher, session).address;
        if (seen == "(nothing)") {
            break;
        }
        renewed += seen == "/chai/subscribed" ? 1 : 0;
        heard += seen == "/chai/deleted" ? 1 : 0;
        if (seen == "/chai/subscribed" && renewed == 5) {
            for (int d = 1; d <= 10; ++d) {
                deleted.dev = d;
                backend.Push(deleted);
            }
        }
    }
    EXPECT_EQ(renewed, 5);
    EXPECT_EQ(heard, 10);
    replayer.SetTimeout(300);
    Datagram more;
    EXPECT_FALSE(replayer.ReceiveRaw(more));
}

// With a token a push to several subscribers cannot be one datagram for all: each session gets its own,
// sealed with its key and counter, and none opens for another session.
TEST(OscEndpoint, APushToSeveralSessionsIsSealedForEach) {
    osc_test::CFakeBackend backend;
    COscConfig config = WithToken();
    std::string error;
    auto server = COscServer::Open(backend, config, error);
    ASSERT_NE(server, nullptr) << error;
    const CNetAddress to = Loopback(server->Address().port);

    osc_test::CClient a, b;
    COscClientSession sa(kToken), sb(kToken);
    ASSERT_TRUE(Handshake(a, sa, to));
    ASSERT_TRUE(Handshake(b, sb, to));
    a.Send(sa.Seal(COscWriter("/chai/subscribe").Int(1).Finish()), to);
    b.Send(sb.Seal(COscWriter("/chai/subscribe").Int(1).Finish()), to);
    ASSERT_EQ(ReceiveSealed(a, sa).address, "/chai/subscribed");
    ASSERT_EQ(ReceiveSealed(b, sb).address, "/chai/subscribed");

    CPNS::Remote::CMessage deleted;
    deleted.type = CPNS::Remote::CMessage::Type::Deleted;
    deleted.dev = 7;
    backend.Push(deleted);
    // The one-second push counts may come first, a few at most.
    for (auto* side : {&a, &b}) {
        COscClientSession& mine = side == &a ? sa : sb;
        COscClientSession& other = side == &a ? sb : sa;
        std::optional<Datagram> inner;
        for (int k = 0; k < 3 && (!inner || osc_test::Describe(*inner, {}).address == "/chai/pushes"); ++k) {
            Datagram d;
            ASSERT_TRUE(side->ReceiveRaw(d));
            EXPECT_FALSE(other.Open(d).has_value());
            inner = mine.Open(d);
            ASSERT_TRUE(inner.has_value());
        }
        auto seen = osc_test::Describe(*inner, {});
        EXPECT_EQ(seen.address, "/chai/deleted");
        EXPECT_EQ(seen.args, (std::vector<std::string>{"7"}));
    }
}

TEST(OscEndpoint, GuessingTheTokenIsSlowFromAnyNumberOfSources) {
    osc_test::CFakeBackend backend;
    COscConfig config = WithToken();
    config.trace = [](const std::string&) {};
    std::string error;
    auto server = COscServer::Open(backend, config, error);
    ASSERT_NE(server, nullptr) << error;
    const CNetAddress to = Loopback(server->Address().port);

    // 64 hosts, each guessing as fast as the answers come, for about 1.5 s.
    std::vector<std::unique_ptr<osc_test::CClient>> guessers;
    std::vector<COscClientSession> sessions;
    for (std::uint32_t k = 0; k < 64; ++k) {
        guessers.push_back(std::make_unique<osc_test::CClient>((127u << 24) | (3u << 16) | (k + 1)));
        guessers.back()->SetTimeout(100);
        sessions.emplace_back("a wrong guess of the token, number " + std::to_string(k));
    }
    const auto start = std::chrono::steady_clock::now();
    int tried = 0, looked = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        // A round: every host says hello, answers its challenge with its guess, and reads what came back.
        std::vector<std::optional<Datagram>> answers(guessers.size());
        for (std::size_t k = 0; k < guessers.size(); ++k) {
            guessers[k]->Send(sessions[k].Hello(7), to);
        }
        for (std::size_t k = 0; k < guessers.size(); ++k) {
            Datagram reply;
            if (guessers[k]->ReceiveRaw(reply)) {
                answers[k] = sessions[k].Answer(reply);
            }
        }
        for (std::size_t k = 0; k < guessers.size(); ++k) {
            if (answers[k]) {
                guessers[k]->Send(*answers[k], to);
                ++tried;
            }
        }
        ::usleep(5000);
        for (std::size_t k = 0; k < guessers.size(); ++k) {
            std::uint8_t reply[512];
            ssize_t n;
            while ((n = ::recv(guessers[k]->Fd(), reply, sizeof reply, MSG_DONTWAIT)) > 0) {
                const auto seen = osc_test::Describe({reply, static_cast<std::size_t>(n)}, {});
                if (seen.address == "/chai/hello/challenge") {
                    continue;  // a challenge that came after its round gave up on it (a slow build)
                }
                EXPECT_EQ(seen.address, "/chai/error");
                EXPECT_EQ(seen.Arg(1), "5");
                ++looked;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("guesses sent: %d, looked at: %d in %.2f s (%.1f a second)\n", tried, looked, seconds,
                looked / seconds);
    EXPECT_GT(tried, 1000);
    // The ceiling: one second's worth at once, then 10 a second.
    EXPECT_LE(looked, 10 + static_cast<int>(10 * seconds) + 1);
}

// Standard error made a pipe that is full and that nobody reads, for as long as it lives.
class CStuckStandardError {
  public:
    CStuckStandardError() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        m_read = fds[0];
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::vector<char> filler(4096, 'x');
        while (::write(fds[1], filler.data(), filler.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);  // a writer would now wait until someone reads
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    ~CStuckStandardError() {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
        }
        if (m_read >= 0) {
            ::close(m_read);
        }
    }
    bool Ready() const { return m_saved >= 0; }

  private:
    int m_read = -1;
    int m_saved = -1;
};

TEST(OscEndpoint, WrongTokensNeverStallItWhenNobodyReadsStandardError) {
    osc_test::CFakeBackend backend;
    COscConfig config = WithToken();  // the gate's lines go to standard error
    std::string error;
    auto server = COscServer::Open(backend, config, error);
    ASSERT_NE(server, nullptr) << error;
    const CNetAddress to = Loopback(server->Address().port);
    osc_test::CClient controller;
    COscClientSession session(kToken);
    ASSERT_TRUE(Handshake(controller, session, to));

    CStuckStandardError stuck;
    ASSERT_TRUE(stuck.Ready());
    // Wrong tokens from 40 hosts: a line each (or the ceiling's), every one of which would wait forever.
    for (std::uint32_t k = 0; k < 40; ++k) {
        osc_test::CClient guesser((127u << 24) | (4u << 16) | (k + 1));
        guesser.SetTimeout(500);
        COscClientSession wrong("a wrong guess of the token, number " + std::to_string(k));
        Datagram reply;
        guesser.Send(wrong.Hello(1), to);
        ASSERT_TRUE(guesser.ReceiveRaw(reply)) << k;
        guesser.Send(*wrong.Answer(reply), to);
    }
    controller.Send(session.Seal(COscWriter("/chai/devices").Int(9).Finish()), to);
    EXPECT_EQ(ReceiveSealed(controller, session).address, "/chai/device");
    EXPECT_EQ(ReceiveSealed(controller, session).address, "/chai/devices/end");
}

}  // namespace
