// The gate of an endpoint with a token, in front of the server core with a fake library and a fake clock:
// the challenge and response, sealed traffic both ways, what unproven sources get (nothing, or a hello's
// small answer), replays, and the cost of guessing the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "chai/wire/client_session.h"
#include "chai/wire/crypto.h"
#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/session_wire.h"
#include "chai/wire/token_strength.h"
#include "fake_backend.h"
#include "osc/gate.h"
#include "osc/server_core.h"
#include "osc_capture.h"
#include "osc_peer.h"

namespace {

using CPNS::Osc::CGateLimits;
using CPNS::Osc::CNetAddress;
using CPNS::Osc::COscClientSession;
using CPNS::Osc::COscGate;
using CPNS::Osc::COscServerCore;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;
using CPNS::Osc::EncodeBundle;
using CPNS::Osc::RequestKind;
using osc_test::CFakeBackend;
using namespace std::chrono_literals;
using osc_test::Ints;
using osc_test::Peer;

constexpr const char* kToken = "correct horse 7 battery staple";

struct CSent {
    CNetAddress to;
    Datagram bytes;
};

class OscGate : public ::testing::Test {
  protected:
    void SetUp() override { Make({}); }

    void Make(CGateLimits limits) {
        m_gate.reset();
        m_core = std::make_unique<COscServerCore>(
            m_backend,
            [this](const CNetAddress& to, std::span<const std::uint8_t> d) { m_gate->Send(to, d); },
            CPNS::Osc::COscLimits{}, [this] { return m_now; });
        std::string error;
        m_gate = COscGate::Make(
            kToken,
            [this](const CNetAddress& to, std::span<const std::uint8_t> d) {
                std::lock_guard lock(m_mutex);
                m_sent.push_back({to, Datagram(d.begin(), d.end())});
            },
            [this](const CNetAddress& peer, std::span<const std::uint8_t> d) {
                m_core->HandleDatagram(d, peer);
            },
            [this](const std::string& line) {
                std::lock_guard lock(m_mutex);
                m_trace.push_back(line);
            },
            limits, [this] { return m_now; }, error);
        ASSERT_NE(m_gate, nullptr) << error;
    }

    // Receives (the core answers on this thread); what the gate sent since.
    std::vector<CSent> Receive(const Datagram& d, const CNetAddress& from) {
        m_gate->Receive(d, from);
        std::lock_guard lock(m_mutex);
        return std::exchange(m_sent, {});
    }

    // Both hellos; true when the client accepted the welcome.
    bool Handshake(COscClientSession& client, const CNetAddress& from, std::int32_t tag = 1) {
        auto challenge = Receive(client.Hello(tag), from);
        if (challenge.size() != 1) {
            return false;
        }
        auto answer = client.Answer(challenge[0].bytes);
        if (!answer) {
            return false;
        }
        auto welcome = Receive(*answer, from);
        return welcome.size() == 1 && welcome[0].to == from && client.Accept(welcome[0].bytes);
    }

    // Every datagram sent, opened by the client; "(not sealed)" for one it refuses.
    std::vector<osc_test::CSeen> Open(COscClientSession& client, const std::vector<CSent>& sent) {
        std::vector<osc_test::CSeen> seen;
        for (const CSent& s : sent) {
            auto inner = client.Open(s.bytes);
            if (!inner) {
                seen.push_back(osc_test::CSeen{"(not sealed)", {}, s.to});
                continue;
            }
            for (osc_test::CSeen& m : osc_test::DescribeEach(*inner, s.to)) {
                seen.push_back(std::move(m));
            }
        }
        return seen;
    }

    CFakeBackend m_backend;
    std::unique_ptr<COscServerCore> m_core;
    std::unique_ptr<COscGate> m_gate;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
    std::mutex m_mutex;
    std::vector<CSent> m_sent;
    std::vector<std::string> m_trace;
    const CNetAddress m_a = Peer(5, 5000);
};

TEST(OscCrypto, HmacSha256MatchesTheStandardVectors) {
    // RFC 4231, test cases 1 and 2.
    const std::vector<std::uint8_t> key1(20, 0x0b);
    const std::string data1 = "Hi There";
    const std::string key2 = "Jefe";
    const std::string data2 = "what do ya want for nothing?";
    auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    auto hex = [](const CPNS::Osc::Crypto::Digest& d) {
        std::string out;
        for (std::uint8_t b : d) {
            out += "0123456789abcdef"[b >> 4];
            out += "0123456789abcdef"[b & 15];
        }
        return out;
    };
    CPNS::Osc::Crypto::Digest d;
    ASSERT_TRUE(CPNS::Osc::Crypto::Hmac(key1, {bytes(data1)}, d));
    EXPECT_EQ(hex(d), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // Parts are hashed as one message.
    ASSERT_TRUE(CPNS::Osc::Crypto::Hmac(bytes(key2), {bytes(data2.substr(0, 5)), bytes(data2.substr(5))}, d));
    EXPECT_EQ(hex(d), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key made ready once gives the same MACs, again and again, and so does its copy; one never made ready
    // gives none.
    CPNS::Osc::Crypto::CMacKey prepared;
    EXPECT_FALSE(prepared.Mac(bytes(data2), d));
    ASSERT_TRUE(prepared.Prepare(bytes(key2)));
    for (int k = 0; k < 2; ++k) {
        d.fill(0);
        ASSERT_TRUE(prepared.Mac(bytes(data2), d));
        EXPECT_EQ(hex(d), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    }
    const CPNS::Osc::Crypto::CMacKey copy = prepared;
    ASSERT_TRUE(copy.Mac(bytes(data2), d));
    EXPECT_EQ(hex(d), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    std::array<std::uint8_t, 32> one{}, two{};
    ASSERT_TRUE(CPNS::Osc::Crypto::Random(one));
    ASSERT_TRUE(CPNS::Osc::Crypto::Random(two));
    EXPECT_NE(one, two);
    EXPECT_TRUE(CPNS::Osc::Crypto::Equal(one, one));
    EXPECT_FALSE(CPNS::Osc::Crypto::Equal(one, two));
    EXPECT_FALSE(CPNS::Osc::Crypto::Equal(std::span(one).first(31), one));
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out;
}

TEST(OscCrypto, GmacIsAes256GcmsTagOfTheDataAlone) {
    namespace Crypto = CPNS::Osc::Crypto;
    if (!Crypto::GmacAvailable()) {
        GTEST_SKIP() << "this machine's library has no AES-256-GCM (no AES instructions)";
    }
    // The GCM paper's test case 13: a zero key and nonce, nothing to authenticate.
    Crypto::CMacKey key;
    const std::array<std::uint8_t, 32> zero{};
    ASSERT_TRUE(key.Prepare(zero, Crypto::CMacKey::Kind::Gmac));
    Crypto::Tag tag;
    ASSERT_TRUE(key.Tag16({}, {}, tag));
    EXPECT_EQ(Hex(tag), "530f8afbc74536b9a963b4f1c4cb738b");
    // The nonce and every byte of the data count; a copy gives the same; a GMAC key makes no HMAC, and
    // takes 32 bytes only.
    const std::string data = "what do ya want for nothing?";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    Crypto::Tag a, b, c;
    ASSERT_TRUE(key.Tag16({}, bytes, a));
    ASSERT_TRUE(key.Tag16({1}, bytes, b));
    ASSERT_TRUE(key.Tag16({}, bytes.first(bytes.size() - 1), c));
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    const Crypto::CMacKey copy = key;
    ASSERT_TRUE(copy.Tag16({}, bytes, c));
    EXPECT_EQ(a, c);
    Crypto::Digest d;
    EXPECT_FALSE(key.Mac(bytes, d));
    EXPECT_FALSE(Crypto::CMacKey().Prepare(std::span(zero).first(16), Crypto::CMacKey::Kind::Gmac));
    // An HMAC key's tag is its MAC's first 16 bytes, whatever the nonce.
    ASSERT_TRUE(key.Prepare(zero));
    ASSERT_TRUE(key.Mac(bytes, d));
    ASSERT_TRUE(key.Tag16({7}, bytes, a));
    EXPECT_EQ(Hex(a), Hex(std::span(d).first(16)));
}

TEST(OscSessionWire, BothVersionsAreWhatTheProtocolPageSays) {
    // Computed apart from this code (Python's hmac and the cryptography package's AESGCM) from the
    // formulas of docs/protocol.md: a peer built from the page alone agrees with this one, and version 1 is
    // what endpoints and controllers before version 2 spoke.
    namespace S = CPNS::Osc::Session;
    struct CCase {
        std::uint32_t version;
        const char* clientProof;
        const char* serverProof;
        const char* tag;  // of the first sealed datagram to the server
    };
    const CCase cases[] = {
        {1, "ab75b07963c622f0a7d5a8a864a17ad10cbef358366454020230fc8ff05b0028",
         "195b01d2e075b00d9c4b72603c08f95e60f5e94a20c739516a63500869585850",
         "364277092c5fc09e9b9fb04b119edf83"},
        {2, "6834be14e02a01c9777a8846274a04cf5781d715a4d44a7bd878bfafbab82de0",
         "b6a16995229ec02b5df79e061ab8422221f0680c107ae16c3b82c82847694cfb",
         "de4c75c1cddc60edafc33ea6ef1decc5"},
    };
    S::Digest tokenKey;
    ASSERT_TRUE(S::TokenKey(kToken, tokenKey));
    S::Nonce nonce;
    S::Cookie cookie;
    for (std::size_t k = 0; k < nonce.size(); ++k) {
        nonce[k] = static_cast<std::uint8_t>(k);
    }
    for (std::size_t k = 0; k < cookie.size(); ++k) {
        cookie[k] = static_cast<std::uint8_t>(100 + k);
    }
    const std::uint32_t session = 0x01020304;
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.version);
        if (c.version > S::HighestVersion()) {
            continue;  // no AES instructions here
        }
        S::Digest proof;
        ASSERT_TRUE(S::ClientProof(tokenKey, c.version, nonce, cookie, proof));
        EXPECT_EQ(Hex(proof), c.clientProof);
        ASSERT_TRUE(S::ServerProof(tokenKey, c.version, nonce, cookie, session, proof));
        EXPECT_EQ(Hex(proof), c.serverProof);
        S::CKeys keys;
        ASSERT_TRUE(S::SessionKeys(tokenKey, c.version, nonce, cookie, keys));
        const Datagram sealed = S::Seal(keys.toServer, session, 1, Ints("/chai/devices", {7}));
        ASSERT_EQ(sealed.size(), 84u);
        EXPECT_EQ(Hex(std::span(sealed).last(16)), c.tag);
        auto parsed = S::ParseSealed(sealed);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(S::MacMatches(keys.toServer, *parsed));
        EXPECT_FALSE(S::MacMatches(keys.toClient, *parsed));
    }
}

TEST(OscToken, WeakTokensAreRefusedWithoutBeingQuoted) {
    struct CCase {
        const char* token;
        bool strong;
    };
    const CCase cases[] = {
        {"#", false},
        {"Ab3$Ab3$Ab3$Ab3", false},                   // 15 characters
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // one character repeated
        {"abcdefghijklmnopqrstuvwxyz", false},        // a run
        {"12345678901234567890", false},
        {"qwzkvmxjfpqwzkvmxjfp", false},  // lower case only: 20 x 4.7 bits
        {"aC1!aC1!aC1!aC1!aC1!", false},  // four distinct characters
        {"tr8Kq2mWz9LpX4vB", false},      // 16 letters and digits: 95 bits
        // Repeated and dictionary forms, whatever their classes and length.
        {"Password1!Password1!", false},
        {"Summer2024!Summer2024!", false},
        {"Aa1!Bb2@Cc3#Dd4$", false},  // a stride: each group one step on from the last
        {"P@ssw0rd2024!!!!", false},
        {"iloveyouiloveyou", false},
        {"Qwerty123456!@#$", false},
        {"monkey dragon monkey dragon", false},
        {"Welcome2Chai-Bridge-2025", false},
        {"Xk9#mQ2$Xk9#mQ2$Xk9#", false},             // a random stretch repeated
        {"tr8Kq2mWz9L!X4vB", true},                  // 16 characters of four classes
        {"6f1c09d2b7e44a83c5d1f0e92a7b3c48", true},  // 32 hexadecimal digits
        {kToken, true},
    };
    for (const CCase& c : cases) {
        std::string why;
        EXPECT_EQ(CPNS::Osc::TokenStrongEnough(c.token, why), c.strong) << c.token << " " << why;
        if (!c.strong) {
            EXPECT_NE(why.find("too weak"), std::string::npos);
            EXPECT_EQ(why.find(c.token), std::string::npos) << why;
        }
    }
}

TEST(OscToken, RandomTokensOfTheAdvisedSizesPass) {
    // What `openssl rand -hex 16` and a password manager's 20 printable characters give.
    std::mt19937 random(7);
    for (int k = 0; k < 500; ++k) {
        std::string hex, printable;
        for (int j = 0; j < 32; ++j) {
            hex += "0123456789abcdef"[random() % 16];
        }
        for (int j = 0; j < 20; ++j) {
            printable += static_cast<char>('!' + random() % 94);
        }
        std::string why;
        EXPECT_TRUE(CPNS::Osc::TokenStrongEnough(hex, why)) << hex << ": " << why;
        EXPECT_TRUE(CPNS::Osc::TokenStrongEnough(printable, why)) << printable << ": " << why;
    }
}

TEST_F(OscGate, AHandshakeOpensASessionWhoseTrafficIsSealedBothWays) {
    COscClientSession client(kToken);
    ASSERT_TRUE(Handshake(client, m_a));
    EXPECT_EQ(m_gate->Sessions(), 1u);

    auto seen = Open(client, Receive(client.Seal(Ints("/chai/value", {77, 1, 2, 16, 3, 0})), m_a));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, "/chai/value/reply");
    EXPECT_EQ(seen[0].Arg(0), "77");
    EXPECT_EQ(seen[0].to, m_a);

    // The session is the peer, not the address: from another port it is the same link; a bundle is
    // unsealed whole and answered in one sealed bundle, and an error of the core comes back sealed too.
    // The answers follow it there only once the new address echoed the probe sent to it.
    const CNetAddress moved = Peer(5, 6000);
    auto sent = Receive(client.Seal(EncodeBundle(std::vector<Datagram>{
                            Ints("/chai/devices", {78}), Ints("/chai/modifier", {9, 1, 0, 0, 5, 0})})),
                        moved);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, moved);
    EXPECT_FALSE(client.Open(sent[0].bytes));  // the probe: not for the application
    auto echo = client.PathAnswer();
    ASSERT_TRUE(echo);
    EXPECT_FALSE(client.PathAnswer());
    sent.erase(sent.begin());
    seen = Open(client, sent);
    EXPECT_EQ(seen[0].address, "/chai/device");
    EXPECT_EQ(seen[1].address, "/chai/devices/end");
    EXPECT_EQ(seen[2].address, "/chai/error");
    EXPECT_EQ(seen[2].to, m_a);
    EXPECT_TRUE(Receive(*echo, moved).empty());
    seen = Open(client, Receive(client.Seal(Ints("/chai/devices", {78})), moved));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].to, moved);
    EXPECT_EQ(m_backend.LinksMade(), 1);
    ASSERT_TRUE(Open(client, Receive(client.Seal(Ints("/chai/devices", {78})), m_a)).size() > 1);
    ASSERT_TRUE(client.PathAnswer());  // back at the first address, which is probed in its turn

    // A second controller has a session of its own and cannot read the first one's traffic.
    COscClientSession other(kToken);
    ASSERT_TRUE(Handshake(other, Peer(6, 5000)));
    EXPECT_NE(other.SessionId(), client.SessionId());
    sent = Receive(client.Seal(Ints("/chai/value", {79, 1, 2, 16, 3, 0})), moved);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(other.Open(sent[0].bytes));
    EXPECT_TRUE(client.Open(sent[0].bytes));

    // A lost welcome: the same second hello again gets the same session, not a new one.
    COscClientSession retry(kToken);
    auto challenge = Receive(retry.Hello(9), m_a);
    ASSERT_EQ(challenge.size(), 1u);
    auto answer = retry.Answer(challenge[0].bytes);
    ASSERT_TRUE(answer);
    auto first = Receive(*answer, m_a);
    auto second = Receive(*answer, m_a);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].bytes, second[0].bytes);
    EXPECT_TRUE(retry.Accept(second[0].bytes));
    EXPECT_EQ(m_gate->Sessions(), 3u);

    // Idle sessions lapse.
    m_now += 601s;
    Receive(Ints("/chai/devices", {1}), m_a);
    EXPECT_EQ(m_gate->Sessions(), 0u);
    EXPECT_TRUE(Receive(client.Seal(Ints("/chai/devices", {80})), m_a).empty());
}

std::string TypesOf(const Datagram& d) {
    CPNS::Osc::COscMessage m;
    CPNS::Osc::DecodeMessage(d, m);
    return std::string(m.types);
}

// An endpoint from before the versioned hellos: it drops them unanswered, as anything it does not know.
bool OldEndpointDrops(const Datagram& d) {
    return osc_test::Describe(d, {}).address == "/chai/hello" &&
           (TypesOf(d) == "ibi" || TypesOf(d) == "ibbbi");
}

TEST_F(OscGate, TheHighestVersionBothSpeakIsChosenAndOlderPeersStillMeet) {
    namespace S = CPNS::Osc::Session;
    struct CCase {
        const char* what;
        std::uint32_t controller;  // the highest it offers
        std::uint32_t endpoint;    // the highest it chooses
        bool oldEndpoint;
        std::uint32_t version;  // the session's
        int hellos;             // first hellos sent until one was answered
    };
    const std::uint32_t here = S::HighestVersion();
    const CCase cases[] = {
        {"both speak 2", 2, 2, false, std::min(2u, here), 1},
        {"an endpoint that chooses 1 (no AES instructions)", 2, 1, false, 1, 1},
        {"a controller of version 1 (no version in its hellos)", 1, 2, false, 1, 1},
        {"an endpoint older than the versioned hellos", 2, 2, true, 1, here > 1 ? 2 : 1},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        CGateLimits limits;
        limits.highestVersion = c.endpoint;
        Make(limits);
        COscClientSession client(kToken, c.controller);
        auto send = [&](const Datagram& d) {
            return c.oldEndpoint && OldEndpointDrops(d) ? std::vector<CSent>{} : Receive(d, m_a);
        };
        int hellos = 0;
        std::vector<CSent> challenge;
        while (challenge.empty() && hellos < 3) {
            const Datagram hello = client.Hello(++hellos);
            // Version 1's hellos are exactly those of before: no version in them.
            EXPECT_EQ(TypesOf(hello), client.Version() == 1 ? "ib" : "ibi");
            challenge = send(hello);
        }
        EXPECT_EQ(hellos, c.hellos);
        ASSERT_EQ(challenge.size(), 1u);
        auto answer = client.Answer(challenge[0].bytes);
        ASSERT_TRUE(answer);
        auto welcome = send(*answer);
        ASSERT_EQ(welcome.size(), 1u);
        ASSERT_TRUE(client.Accept(welcome[0].bytes));
        EXPECT_EQ(client.Version(), c.version);
        auto seen = Open(client, send(client.Seal(Ints("/chai/devices", {77}))));
        ASSERT_GE(seen.size(), 1u);
        EXPECT_EQ(seen[0].Arg(0), "77");
    }
}

TEST_F(OscGate, VersionsNeitherSideChoseAreRefused) {
    namespace S = CPNS::Osc::Session;
    // The versioned hello is for versions above the first: with 1 or 0 in it, it is no hello at all.
    for (std::int32_t version : {0, 1}) {
        EXPECT_TRUE(
            Receive(COscWriter("/chai/hello").Int(1).Blob(S::Nonce{}).Int(version).Finish(), m_a).empty())
            << version;
    }
    // A controller takes no challenge that chose a version above the one it offered.
    COscClientSession old(kToken, 1);
    const Datagram hello = old.Hello(2);
    EXPECT_FALSE(old.Answer(S::ChallengeDatagram({2, {}, 2})));
    EXPECT_TRUE(old.Answer(S::ChallengeDatagram({2, {}, 1})));

    // An endpoint takes no proof of a version it did not choose (its challenge chose 1).
    CGateLimits limits;
    limits.highestVersion = 1;
    Make(limits);
    S::CHello first;
    first.tag = 3;
    first.version = 2;
    ASSERT_TRUE(CPNS::Osc::Crypto::Random(first.nonce));
    auto challenge = Receive(S::HelloDatagram(first), m_a);
    ASSERT_EQ(challenge.size(), 1u);
    auto parsed = S::ParseChallenge(challenge[0].bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, 1u);
    S::CHello second = first;
    second.answering = true;
    second.cookie = parsed->cookie;
    S::Digest tokenKey;
    ASSERT_TRUE(S::TokenKey(kToken, tokenKey));
    ASSERT_TRUE(S::ClientProof(tokenKey, 2, first.nonce, second.cookie, second.proof));
    EXPECT_TRUE(Receive(S::HelloDatagram(second), m_a).empty());
    second.version = 1;
    ASSERT_TRUE(S::ClientProof(tokenKey, 1, first.nonce, second.cookie, second.proof));
    EXPECT_EQ(Receive(S::HelloDatagram(second), m_a).size(), 1u);
}

TEST_F(OscGate, AWelcomeTakenAgainNeverStartsTheCountersOver) {
    // A counter used twice under one key would be a GCM nonce used twice: the welcome is taken once.
    COscClientSession client(kToken);
    auto challenge = Receive(client.Hello(1), m_a);
    ASSERT_EQ(challenge.size(), 1u);
    auto answer = client.Answer(challenge[0].bytes);
    ASSERT_TRUE(answer);
    auto welcome = Receive(*answer, m_a);
    ASSERT_EQ(welcome.size(), 1u);
    ASSERT_TRUE(client.Accept(welcome[0].bytes));
    ASSERT_EQ(Receive(client.Seal(Ints("/chai/devices", {1})), m_a).size(), 2u);
    EXPECT_FALSE(client.Accept(welcome[0].bytes));
    EXPECT_TRUE(client.Established());
    // Counter 2, not 1 again: the endpoint answers it.
    EXPECT_EQ(Receive(client.Seal(Ints("/chai/devices", {2})), m_a).size(), 2u);
}

TEST_F(OscGate, AReplyTooLargeToSealIsAnErrorNotSilence) {
    COscClientSession client(kToken);
    ASSERT_TRUE(Handshake(client, m_a));
    const CNetAddress peer = COscGate::SessionPeer(client.SessionId());
    struct CCase {
        std::size_t text;
        const char* address;
    };
    // The largest reply that still fits once sealed, and one 4 bytes larger (44 bytes besides the text and
    // its terminator).
    const std::size_t fits =
        (CPNS::Osc::Session::kMaxDatagram - CPNS::Osc::Session::kSealOverhead) / 4 * 4 - 45;
    for (const CCase& c : {CCase{fits, "/chai/property/reply"}, CCase{fits + 4, "/chai/error"}}) {
        const Datagram reply = COscWriter("/chai/property/reply")
                                   .Int(42)
                                   .Int(1)
                                   .Int(2)
                                   .String(std::string(c.text, 'x'))
                                   .Finish();
        m_gate->Send(peer, reply);
        std::vector<CSent> sent;
        {
            std::lock_guard lock(m_mutex);
            sent = std::exchange(m_sent, {});
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_LE(sent[0].bytes.size(), CPNS::Osc::Session::kMaxDatagram);
        auto seen = Open(client, sent);
        EXPECT_EQ(seen[0].address, c.address) << reply.size();
        EXPECT_EQ(seen[0].Arg(0), "42");
    }
}

TEST_F(OscGate, AServerWithoutTheTokenIsNotBelieved) {
    // The welcome proves the server knows the token too: a forged one is refused.
    COscClientSession client(kToken);
    auto challenge = Receive(client.Hello(3), m_a);
    ASSERT_EQ(challenge.size(), 1u);
    auto answer = client.Answer(challenge[0].bytes);
    ASSERT_TRUE(answer);
    CPNS::Osc::Session::CWelcome forged{3, 1234, {}};
    EXPECT_FALSE(client.Accept(CPNS::Osc::Session::WelcomeDatagram(forged)));
    EXPECT_FALSE(client.Established());
    EXPECT_TRUE(client.Seal(Ints("/chai/devices", {1})).empty());
}

TEST_F(OscGate, UnprovenSourcesGetNothingButAHellosSmallAnswer) {
    COscClientSession client(kToken);
    ASSERT_TRUE(Handshake(client, m_a));
    const Datagram sealed = client.Seal(Ints("/chai/modifier", {1, 1, 0, 0, 5, 0}));
    Datagram flipped = sealed;
    flipped[flipped.size() - 1] ^= 1;
    Datagram otherSession = sealed;
    otherSession[24] ^= 0x80;  // the session number, just after the type tags
    Datagram tampered = sealed;
    tampered[52] ^= 1;  // inside the payload
    // A reflector without a gate: 64 malformed requests in one bundle, each once answered with an error.
    std::vector<Datagram> many(64, Ints("/chai/volume", {1}));
    COscClientSession elsewhere(kToken);
    auto challenge = Receive(elsewhere.Hello(4), Peer(7, 1));
    ASSERT_EQ(challenge.size(), 1u);
    const Datagram cookieForAnotherAddress = *elsewhere.Answer(challenge[0].bytes);

    struct CCase {
        const char* what;
        Datagram datagram;
    };
    const CCase cases[] = {
        {"a plain request", Ints("/chai/devices", {1})},
        {"a plain change", Ints("/chai/modifier", {1, 1, 0, 0, 5, 0})},
        {"the old hello with the right token", COscWriter("/chai/hello").Int(2).String(kToken).Finish()},
        {"a bundle of 64 bad requests", EncodeBundle(many)},
        {"bytes that are no OSC", Datagram{0xff, 0xff, 0xff, 0xff}},
        {"nothing", Datagram{}},
        {"a sealed datagram with a wrong MAC", flipped},
        {"a sealed datagram of no session", otherSession},
        {"a sealed datagram changed on the way", tampered},
        {"a hello whose challenge went to another address", cookieForAnotherAddress},
        {"a server's datagram sent back", Receive(client.Seal(Ints("/chai/devices", {5})), m_a).at(0).bytes},
    };
    const int before = static_cast<int>(m_backend.Sent().size());
    for (const CCase& c : cases) {
        EXPECT_TRUE(Receive(c.datagram, m_a).empty()) << c.what;
    }
    EXPECT_EQ(static_cast<int>(m_backend.Sent().size()), before);
    EXPECT_EQ(EncodeBundle(many).size(), 1808u);

    // What a hello gets is never larger than the hello: no reflected amplification.
    COscClientSession wrong("a wrong token that is long enough");
    const Datagram hello = wrong.Hello(5);
    auto answers = Receive(hello, Peer(8, 1));
    ASSERT_EQ(answers.size(), 1u);
    const Datagram second = *wrong.Answer(answers[0].bytes);
    EXPECT_LE(answers[0].bytes.size(), hello.size());
    auto refused = Receive(second, Peer(8, 1));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_LE(refused[0].bytes.size(), second.size());
    EXPECT_EQ(osc_test::Describe(refused[0].bytes, {}).Arg(1), "5");
    COscClientSession right(kToken);
    const Datagram rightHello = right.Hello(6);
    answers = Receive(rightHello, Peer(9, 1));
    const Datagram rightSecond = *right.Answer(answers.at(0).bytes);
    auto welcome = Receive(rightSecond, Peer(9, 1));
    ASSERT_EQ(welcome.size(), 1u);
    EXPECT_LE(welcome[0].bytes.size(), rightSecond.size());
    const double worst = std::max({double(answers[0].bytes.size()) / double(rightHello.size()),
                                   double(welcome[0].bytes.size()) / double(rightSecond.size()),
                                   double(refused[0].bytes.size()) / double(second.size())});
    std::printf("answer bytes per hello byte, at most: %.2f (%zu/%zu)\n", worst, answers[0].bytes.size(),
                rightHello.size());
}

TEST_F(OscGate, AForgedSourceGainsNothingFromAnotherControllersSession) {
    COscClientSession client(kToken);
    ASSERT_TRUE(Handshake(client, m_a));
    ASSERT_EQ(Receive(client.Seal(Ints("/chai/subscribe", {1})), m_a).size(), 1u);
    const auto sentBefore = m_backend.Sent().size();
    // What a forger sends from the controller's own address and port.
    EXPECT_TRUE(Receive(Ints("/chai/modifier", {1, 1, 0, 0, 5, 0}), m_a).empty());
    EXPECT_TRUE(Receive(Ints("/chai/devices", {2}), m_a).empty());
    EXPECT_TRUE(Receive(Ints("/chai/unsubscribe", {3}), m_a).empty());
    EXPECT_EQ(m_backend.Sent().size(), sentBefore);
    EXPECT_EQ(m_core->Subscribers(), 1u);
}

TEST_F(OscGate, ReplaysAndCountersOutsideTheWindowAreDropped) {
    COscClientSession client(kToken);
    ASSERT_TRUE(Handshake(client, m_a));
    std::vector<Datagram> sealed;
    for (int k = 0; k < 70; ++k) {
        sealed.push_back(client.Seal(Ints("/chai/modifier", {1, 1, 0, 0, k, 0})));
    }
    auto changes = [&] {
        std::vector<int> values;
        for (const auto& s : m_backend.Sent()) {
            if (s.request.kind == RequestKind::Modifier) {
                values.push_back(s.request.n[4]);
            }
        }
        return values;
    };
    // Out of order within the window is taken, each once; a replay, even from elsewhere, never.
    for (int k : {1, 0, 1, 0, 2}) {
        Receive(sealed[static_cast<std::size_t>(k)], m_a);
    }
    Receive(sealed[2], Peer(9, 9));
    EXPECT_EQ(changes(), (std::vector<int>{1, 0, 2}));
    // Past the window: counter 69 taken, then counter 5 (64 behind) is too old, 6 (63 behind) is not.
    Receive(sealed[68], m_a);
    Receive(sealed[4], m_a);
    Receive(sealed[5], m_a);
    EXPECT_EQ(changes(), (std::vector<int>{1, 0, 2, 68, 5}));

    // The controller refuses the server's datagrams replayed, too.
    auto sent = Receive(client.Seal(Ints("/chai/devices", {5})), m_a);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(client.Open(sent[0].bytes));
    EXPECT_FALSE(client.Open(sent[0].bytes));
    EXPECT_TRUE(client.Open(sent[1].bytes));
}

TEST_F(OscGate, WrongTokensBackOffPerSourceUnderAGlobalCeiling) {
    // One source: a second try at once, then waits of 1 s, 2 s, 4 s.
    COscClientSession guesser("not the token but long enough 42");
    auto guess = [&](const CNetAddress& from) {
        auto challenge = Receive(guesser.Hello(1), from);
        if (challenge.size() != 1) {
            return -1;
        }
        auto answer = Receive(*guesser.Answer(challenge[0].bytes), from);
        return answer.empty() ? 0 : 1;  // 1: the proof was looked at (and refused)
    };
    const CNetAddress source = Peer(20, 1);
    std::vector<int> looked;
    for (auto step : {0ms, 0ms, 0ms, 999ms, 1ms, 1000ms, 1000ms, 3999ms, 1ms}) {
        m_now += step;
        looked.push_back(guess(source));
    }
    EXPECT_EQ(looked, (std::vector<int>{1, 1, 0, 0, 1, 0, 1, 0, 1}));
    // The wait holds that source only: another port of the same host (the next run of a command, which
    // may know the token) and another host are looked at at once.
    EXPECT_EQ(guess(Peer(20, 2)), 1);
    EXPECT_EQ(guess(Peer(21, 1)), 1);
    {
        std::lock_guard lock(m_mutex);
        ASSERT_GE(m_trace.size(), 2u);
        EXPECT_NE(m_trace[1].find(
                      "wrong token from 127.0.0.20:1 (failure 2; its next proof is looked at in 1.00 s)"),
                  std::string::npos)
            << m_trace[1];
        for (const std::string& line : m_trace) {
            EXPECT_EQ(line.find(kToken), std::string::npos);
        }
    }
    // The right token from a source that guessed wrong waits its turn like any proof.
    COscClientSession client(kToken);
    EXPECT_FALSE(Handshake(client, source));
    m_now += 8s;
    EXPECT_TRUE(Handshake(client, source));
}

TEST_F(OscGate, GuessesFromManySourcesAreCappedOverall) {
    CGateLimits limits;
    limits.failuresPerSecond = 10;
    Make(limits);
    // A controller that had a session before the guessing started.
    COscClientSession known(kToken);
    ASSERT_TRUE(Handshake(known, Peer(98, 1)));
    COscClientSession guesser("not the token but long enough 42");
    int looked = 0;
    // 10 s of guesses from 2,000 hosts (ports do not count), each host guessing once: 200 a second.
    std::uint16_t port = 1;
    for (int tick = 0; tick < 200; ++tick) {
        m_now += 50ms;
        for (int k = 0; k < 10; ++k) {
            CNetAddress from = Peer(static_cast<std::uint8_t>(k), port++);
            from.ip[1] = static_cast<std::uint8_t>(tick);
            auto challenge = Receive(guesser.Hello(1), from);
            ASSERT_EQ(challenge.size(), 1u);
            looked += static_cast<int>(Receive(*guesser.Answer(challenge[0].bytes), from).size());
        }
    }
    // The bucket starts full (10) and refills at 10 a second.
    EXPECT_LE(looked, 10 + 100);
    EXPECT_GE(looked, 100);
    std::printf("wrong proofs looked at: %d in 10 s from 2000 sources (%.1f a second)\n", looked,
                looked / 10.0);
    {
        std::lock_guard lock(m_mutex);
        EXPECT_TRUE(std::any_of(m_trace.begin(), m_trace.end(), [](const std::string& line) {
            return line.find("more than 10 wrong tokens a second") != std::string::npos;
        }));
        // Trace lines are bounded too: 10 a second, what was left out counted, and the ceiling once a second.
        EXPECT_LE(m_trace.size(), 10u + 100u + 10u);
    }
    // The flood holds back hosts that never proved the token, not one that did.
    COscClientSession newcomer(kToken);
    EXPECT_FALSE(Handshake(newcomer, Peer(99, 1)));
    COscClientSession again(kToken);
    EXPECT_TRUE(Handshake(again, Peer(98, 2)));
    // Once the guessing stops, the right token is taken again.
    m_now += 2s;
    COscClientSession client(kToken);
    EXPECT_TRUE(Handshake(client, Peer(99, 1)));
}

TEST_F(OscGate, ADatagramSentAgainFromElsewhereDoesNotRedirectTheSession) {
    COscClientSession watcher(kToken);
    ASSERT_TRUE(Handshake(watcher, m_a));
    ASSERT_EQ(Receive(watcher.Seal(Ints("/chai/subscribe", {1})), m_a).size(), 1u);
    // Renewals that someone captured on the way (and that never arrived themselves), sent from elsewhere.
    const CNetAddress attacker = Peer(66, 6666);
    std::vector<Datagram> captured;
    for (int k = 0; k < 5; ++k) {
        captured.push_back(watcher.Seal(Ints("/chai/subscribe", {2 + k})));
    }
    std::vector<CSent> toAttacker, toWatcher;
    for (const Datagram& d : captured) {
        for (CSent& s : Receive(d, attacker)) {
            (s.to == attacker ? toAttacker : toWatcher).push_back(std::move(s));
        }
    }
    // The attacker gets one probe it cannot answer; the renewals' answers go where the watcher is.
    ASSERT_EQ(toAttacker.size(), 1u);
    EXPECT_EQ(toWatcher.size(), captured.size());
    // The watcher hears every change after that.
    CPNS::Remote::CMessage deleted;
    deleted.type = CPNS::Remote::CMessage::Type::Deleted;
    for (int k = 0; k < 10; ++k) {
        deleted.dev = k + 1;
        m_backend.Push(deleted);
    }
    std::vector<CSent> pushes;
    {
        std::lock_guard lock(m_mutex);
        pushes = std::exchange(m_sent, {});
    }
    ASSERT_EQ(pushes.size(), 10u);
    for (const osc_test::CSeen& seen : Open(watcher, pushes)) {
        EXPECT_EQ(seen.to, m_a);
        EXPECT_EQ(seen.address, "/chai/deleted");
    }
    // Sending the probe back (it is sealed for the controller, not by it) moves nothing either.
    EXPECT_TRUE(Receive(toAttacker[0].bytes, attacker).empty());
    m_now += 2s;
    auto more = Receive(watcher.Seal(Ints("/chai/devices", {20})), m_a);
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.back().to, m_a);
}

TEST_F(OscGate, ByeEndsTheSessionSoShortRunsNeverCrowdOutAWatcher) {
    CGateLimits limits;
    limits.maxSessions = 8;
    Make(limits);
    COscClientSession watcher(kToken);
    ASSERT_TRUE(Handshake(watcher, m_a));
    ASSERT_EQ(Receive(watcher.Seal(Ints("/chai/subscribe", {1})), m_a).size(), 1u);
    // 70 short runs, each from a port of its own, each saying goodbye.
    for (int run = 0; run < 70; ++run) {
        m_now += 100ms;
        COscClientSession get(kToken);
        const CNetAddress from = Peer(5, static_cast<std::uint16_t>(7000 + run));
        ASSERT_TRUE(Handshake(get, from));
        ASSERT_EQ(Open(get, Receive(get.Seal(Ints("/chai/value", {2, 1, 2, 16, 3, 0})), from)).size(), 1u);
        EXPECT_TRUE(Receive(get.Seal(COscWriter("/chai/bye").Finish()), from).empty());
        EXPECT_EQ(m_gate->Sessions(), 1u);
        EXPECT_EQ(m_core->Peers(), 1u);
    }
    EXPECT_EQ(Open(watcher, Receive(watcher.Seal(Ints("/chai/subscribe", {3})), m_a)).size(), 1u);
    EXPECT_EQ(m_core->Subscribers(), 1u);

    // A session that ends otherwise (room made for new ones here) takes its peer and its subscription
    // along, so that no slot is held for a controller that cannot be reached.
    for (std::size_t k = 0; k < limits.maxSessions; ++k) {
        m_now += 1s;
        COscClientSession run(kToken);
        ASSERT_TRUE(Handshake(run, Peer(7, static_cast<std::uint16_t>(100 + k))));
    }
    EXPECT_EQ(m_gate->Sessions(), limits.maxSessions);
    EXPECT_EQ(m_core->Subscribers(), 0u);
    EXPECT_TRUE(Receive(watcher.Seal(Ints("/chai/devices", {4})), m_a).empty());
}

TEST_F(OscGate, WrongProofsFromAHostNeverHoldBackItsControllersThatKnowTheToken) {
    COscClientSession guesser("not the token but long enough 42");
    COscClientSession known(kToken);
    ASSERT_TRUE(Handshake(known, Peer(1, 1000)));  // the host proved the token once
    int good = 0;
    int looked = 0;
    for (int k = 0; k < 18; ++k) {
        // A wrong proof every 2 s from one port, and from a new port each time.
        for (const CNetAddress& from : {Peer(1, 4444), Peer(1, static_cast<std::uint16_t>(5000 + k))}) {
            auto challenge = Receive(guesser.Hello(1), from);
            ASSERT_EQ(challenge.size(), 1u);
            looked += static_cast<int>(Receive(*guesser.Answer(challenge[0].bytes), from).size());
        }
        m_now += 1s;
        COscClientSession run(kToken);
        good += Handshake(run, Peer(1, static_cast<std::uint16_t>(6000 + k))) ? 1 : 0;
        m_now += 1s;
    }
    EXPECT_EQ(good, 18);
    // The fixed port waits longer and longer (looked at 1, 2, then after 1, 2, 4, 8, 16 s ...).
    EXPECT_LT(looked, 18 + 10);
    // A host that has never proven the token gets the same for its controllers' first runs.
    COscClientSession first(kToken);
    auto challenge = Receive(guesser.Hello(1), Peer(2, 1));
    Receive(*guesser.Answer(challenge[0].bytes), Peer(2, 1));
    EXPECT_TRUE(Handshake(first, Peer(2, 2)));
}

TEST_F(OscGate, AHostTurningItsPortsGetsTenGuessesAMinute) {
    COscClientSession guesser("not the token but long enough 42");
    auto looked = [&](int guesses, std::uint16_t& port) {
        int count = 0;
        for (int k = 0; k < guesses; ++k) {
            const CNetAddress from = Peer(30, port++);
            auto challenge = Receive(guesser.Hello(1), from);
            count += static_cast<int>(Receive(*guesser.Answer(challenge[0].bytes), from).size());
        }
        return count;
    };
    std::uint16_t port = 1000;
    EXPECT_EQ(looked(30, port), 10);  // each from a new port: no source waits, the host's ceiling holds
    // The shared ceiling is full again a second later, and the host has no more guesses.
    m_now += 1s;
    EXPECT_EQ(looked(5, port), 0);
    COscClientSession other(kToken);
    EXPECT_TRUE(Handshake(other, Peer(31, 1)));
    m_now += 6s;  // one more guess every 6 s
    EXPECT_EQ(looked(5, port), 1);
    // Its right proof is looked at once its ceiling has room again, and then the host is proven.
    m_now += 6s;
    COscClientSession client(kToken);
    EXPECT_TRUE(Handshake(client, Peer(30, 1)));
}

}  // namespace
