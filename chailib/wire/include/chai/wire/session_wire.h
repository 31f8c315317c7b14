// The session exchange of an endpoint with a token, shared by both ends: the hello messages of the
// challenge and response, the key schedule, and the sealed datagram that carries every later packet with
// its session, its counter and a message authentication code. docs/protocol.md describes the exchange.
//
// Threads: pure functions and plain values (a replay window is used by one thread at a time); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "chai/wire/address.h"
#include "chai/wire/crypto.h"
#include "chai/wire/encoder.h"

namespace CPNS::Osc::Session {

inline constexpr std::size_t kNonceSize = 32;   // the client's, in its hello
inline constexpr std::size_t kCookieSize = 16;  // the server's challenge
inline constexpr std::size_t kProofSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kPathChallengeSize = 16;  // the endpoint's probe of a new address
// What sealing adds to a packet, besides padding it to 4 bytes: address, type tags, session, counter, two
// blob sizes, MAC.
inline constexpr std::size_t kSealOverhead = 16 + 8 + 4 + 8 + 4 + 4 + kMacSize;
// The largest UDP payload over IPv4.
inline constexpr std::size_t kMaxDatagram = 65507;

// Session versions: what a session's proofs and keys are labelled with and how its datagrams are
// authenticated. 1: HMAC-SHA256 truncated to 16 bytes; 2: AES-256-GCM's tag (GMAC), each datagram's nonce its
// session and counter. The hellos of version 1 carry no version; those of a later one do.
inline constexpr std::uint32_t kVersionHmac = 1;
inline constexpr std::uint32_t kVersionGmac = 2;
// The highest version this machine speaks: 2 where the library offers AES-256-GCM, else 1.
std::uint32_t HighestVersion();

using Crypto::Digest;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Cookie = std::array<std::uint8_t, kCookieSize>;
using PathChallenge = std::array<std::uint8_t, kPathChallengeSize>;

// The key every session is derived from. Nothing else is kept of the token.
bool TokenKey(std::string_view token, Digest& out);
bool ClientProof(const Digest& tokenKey, std::uint32_t version, const Nonce& nonce, const Cookie& cookie,
                 Digest& out);
bool ServerProof(const Digest& tokenKey, std::uint32_t version, const Nonce& nonce, const Cookie& cookie,
                 std::uint32_t session, Digest& out);
// Made ready for their MACs once, at the session's start.
struct CKeys {
    Crypto::CMacKey toServer;
    Crypto::CMacKey toClient;
};
bool SessionKeys(const Digest& tokenKey, std::uint32_t version, const Nonce& nonce, const Cookie& cookie,
                 CKeys& out);
// The server's challenge for a hello: bound to the sender's address and to the time epoch.
bool MakeCookie(const Digest& secret, std::uint64_t epoch, const CNetAddress& from, const Nonce& nonce,
                Cookie& out);

// The hello messages, as parsed from a datagram (any other datagram gives nothing).
struct CHello {
    std::int32_t tag = 0;
    Nonce nonce{};
    bool answering = false;  // the second hello, with the cookie and the proof
    Cookie cookie{};
    Digest proof{};
    // The first hello: the highest version the controller speaks; the second: the version the challenge
    // chose. 1 for the hellos without a version.
    std::uint32_t version = kVersionHmac;
};
std::optional<CHello> ParseHello(std::span<const std::uint8_t> datagram);
Datagram HelloDatagram(const CHello& hello);

struct CChallenge {
    std::int32_t tag = 0;
    Cookie cookie{};
    std::uint32_t version = kVersionHmac;  // the one chosen; 1 for the challenge without a version
};
std::optional<CChallenge> ParseChallenge(std::span<const std::uint8_t> datagram);
Datagram ChallengeDatagram(const CChallenge& challenge);

struct CWelcome {
    std::int32_t tag = 0;
    std::uint32_t session = 0;
    Digest proof{};
};
std::optional<CWelcome> ParseWelcome(std::span<const std::uint8_t> datagram);
Datagram WelcomeDatagram(const CWelcome& welcome);

// A sealed datagram: /chai/sealed session counter payload mac, the MAC over every byte before the MAC's
// blob, made with the key's kind (its session's version). Empty when the library fails.
Datagram Seal(const Crypto::CMacKey& key, std::uint32_t session, std::uint64_t counter,
              std::span<const std::uint8_t> payload);

struct CSealed {
    std::uint32_t session = 0;
    std::uint64_t counter = 0;
    std::span<const std::uint8_t> payload;
    std::span<const std::uint8_t> covered;  // what the MAC covers
    std::span<const std::uint8_t> mac;
};
// The parts of a well-formed sealed datagram, viewing it; nothing for any other datagram.
std::optional<CSealed> ParseSealed(std::span<const std::uint8_t> datagram);
bool MacMatches(const Crypto::CMacKey& key, const CSealed& sealed);

// /chai/path with its challenge: a packet inside a session, never a datagram of its own. The endpoint sends
// it to an address that a session's datagram came from before it answers there; the controller sends it
// back from where it received it.
std::optional<PathChallenge> ParsePath(std::span<const std::uint8_t> packet);
Datagram PathPacket(const PathChallenge& challenge);

// The counters already seen of one direction of a session: the highest, and which of the 63 before it.
// A counter is taken once; one older than the window, or 0, never.
class CReplayWindow {
  public:
    static constexpr std::uint64_t kWidth = 64;
    bool Fresh(std::uint64_t counter) const;
    void Mark(std::uint64_t counter);  // after the MAC was checked

  private:
    std::uint64_t m_top = 0;
    std::uint64_t m_seen = 0;  // bit k: m_top - k was taken
};

}  // namespace CPNS::Osc::Session
