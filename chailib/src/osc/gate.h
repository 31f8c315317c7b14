// The gate of an endpoint with a token: every datagram passes it before the server core sees it, and every
// datagram the core sends to a peer passes it on the way out.
//
// In: a hello is answered with a challenge bound to its source, and the hello that answers the challenge
// with a proof of the token opens a session; a sealed datagram whose session, MAC and counter check out is
// unsealed and handed on as coming from that session's peer (SessionPeer), whatever address it came from.
// Everything else is dropped unanswered. Nothing is ever sent to a source that has not proven the token
// except one answer to a hello, never larger than that hello.
//
// Wrong proofs: a source (an address and port) may try again at once after its first; after the second it
// waits backoffStart, and each further one doubles the wait up to backoffMax. A wait holds only that source:
// a controller on the same host with a port of its own, such as each new run of a command-line tool, is
// looked at at once. Across all sources at most failuresPerSecond wrong proofs are looked at (a token bucket
// of one second's worth), and at most hostFailuresPerMinute from any one host that has not proven the token
// (so that a host turning its ports cannot take the shared ceiling); while they are empty no proof is,
// except from hosts that proved the token within provenMemory (a forged source cannot pass for one: the
// challenge goes to the real address), each of which has a bucket of failuresPerSecond of its own. Each wrong proof is traced, at most traceLinesPerSecond lines
// (what is left out is counted), and the ceiling once a second.
//
// Out: a datagram for a session peer is sealed and sent to the session's return address: where its
// handshake came from, moved only to an address that echoed a probe (/chai/path) sent to it there. An
// authentic datagram from elsewhere is served, its answers still going to the return address, and that
// address is probed, at most once per probeInterval. So a datagram captured and sent again from another
// address redirects nothing.
//
// Versions: a hello's challenge chooses the highest session version both ends speak (highestVersion, capped
// by what this machine's library offers); a controller that offers none gets version 1, as before versions.
//
// A session ends after sessionIdle of silence, when room is made for a new one, or with the controller's
// /chai/bye; the core then lets its peer go (it is handed a /chai/bye of the session).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chai/wire/address.h"
#include "chai/wire/session_wire.h"

namespace CPNS::Osc {

struct CGateLimits {
    std::size_t maxSessions = 64;
    std::chrono::seconds sessionIdle{600};
    std::chrono::seconds cookieEpoch{30};  // a challenge is good for one to two epochs
    std::size_t maxSources = 1024;         // sources whose wrong proofs are remembered
    std::chrono::milliseconds backoffStart{1000};
    std::chrono::milliseconds backoffMax{60000};
    std::chrono::seconds failureMemory{600};
    double failuresPerSecond = 10;
    double hostFailuresPerMinute = 10;  // from one host that has not proven the token, all its ports together
    std::chrono::seconds provenMemory{3600};        // a host that proved the token is exempt from the ceiling
    std::chrono::milliseconds probeInterval{1000};  // between probes of a session's new address
    double traceLinesPerSecond = 10;
    // The highest session version chosen for a controller that offers it (never above what this machine
    // speaks): a controller that offers none, or a lower one, gets its own.
    std::uint32_t highestVersion = Session::kVersionGmac;
};

class COscGate {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    using Sender = std::function<void(const CNetAddress& to, std::span<const std::uint8_t> datagram)>;
    using Trace = std::function<void(const std::string& line)>;

    // Null with the reason when the cryptography cannot start. The clock defaults to the steady clock;
    // `inner` gets each unsealed packet, from the receiving thread.
    static std::unique_ptr<COscGate> Make(std::string_view token, Sender send, Sender inner, Trace trace,
                                          CGateLimits limits, Clock clock, std::string& error);
    COscGate(const COscGate&) = delete;
    COscGate& operator=(const COscGate&) = delete;

    // One datagram from the network.
    void Receive(std::span<const std::uint8_t> datagram, const CNetAddress& from);
    // One datagram for a peer: sealed for its session, or dropped when the peer is no session's.
    void Send(const CNetAddress& peer, std::span<const std::uint8_t> datagram);

    // The address under which a session's packets reach the core: not a network address.
    static CNetAddress SessionPeer(std::uint32_t session);
    static bool IsSessionPeer(const CNetAddress& address);

    std::size_t Sessions() const;

  private:
    struct CProbe {
        CNetAddress address;
        Session::PathChallenge challenge;
        TimePoint sent;
    };
    struct CSession {
        CNetAddress address;          // where its datagrams go: proven to receive there
        std::optional<CProbe> probe;  // of another address it was heard from
        // Shared, so that a datagram is sealed outside the lock without copying the keyed states.
        std::shared_ptr<const Session::CKeys> keys;
        Session::CReplayWindow received;
        std::uint64_t sent = 0;
        TimePoint lastSeen;
        Session::Nonce nonce;  // with the cookie: what opened it, so that a repeated hello gets its reply
        Session::Cookie cookie;
        Session::Digest proof;  // the server's, sent again to a repeated hello
        std::uint32_t version = Session::kVersionHmac;
    };
    struct CSource {
        unsigned failures = 0;
        TimePoint lastFailure;
        TimePoint nextProof;  // proofs before this are dropped
    };
    struct CBucket {
        double budget;
        TimePoint time{};
    };
    struct CProvenHost {
        TimePoint last;  // its last right proof
        CBucket proofs;  // its own ceiling, in place of the shared one
    };

    COscGate(Sender send, Sender inner, Trace trace, CGateLimits limits, Clock clock);
    void HandleHello(const Session::CHello& hello, std::size_t size, const CNetAddress& from);
    void HandleSealed(const Session::CSealed& sealed, const CNetAddress& from, TimePoint now);
    // With m_mutex held: counts a wrong proof against its host, and gives the trace line.
    std::string RecordFailure(const CNetAddress& from, TimePoint now);
    // With m_mutex held: a new session for a right proof, and the welcome (empty when the library failed).
    Datagram OpenSession(const Session::CHello& hello, const CNetAddress& from, TimePoint now);
    bool CookieMatches(const Session::CHello& hello, const CNetAddress& from, TimePoint now) const;
    // Answers a source that has not proven the token: only with no more bytes than it sent.
    void AnswerUnproven(const CNetAddress& to, const Datagram& answer, std::size_t requestSize);
    // With m_mutex held: one proof from a bucket of `burst` refilled at `rate` a second; and back.
    static bool Take(CBucket& bucket, double rate, double burst, TimePoint now);
    static void Refund(CBucket& bucket, double burst);
    // With m_mutex held: the session is gone; the core hears of it once the lock is released.
    void EndSession(std::unordered_map<std::uint32_t, CSession>::iterator session);
    void TellEnded();  // without m_mutex
    std::chrono::milliseconds Backoff(unsigned failures) const;
    void TraceLine(std::string line);
    void Prune(TimePoint now);  // with m_mutex held
    std::uint64_t Epoch(TimePoint now) const;

    Sender m_send;
    Sender m_inner;
    Trace m_trace;  // never null
    const CGateLimits m_limits;
    Clock m_clock;
    Session::Digest m_tokenKey{};
    Session::Digest m_secret{};  // for cookies; made at start, never leaves

    mutable std::mutex m_mutex;
    std::unordered_map<std::uint32_t, CSession> m_sessions;
    std::vector<std::uint32_t> m_ended;  // sessions the core has not yet been told of
    // Read without m_mutex, so that most datagrams take it only for their session: whether m_ended has
    // any, and when the last pruning was (in the clock's ticks).
    std::atomic<bool> m_anyEnded{false};
    std::atomic<TimePoint::rep> m_prunedAt{std::numeric_limits<TimePoint::rep>::min()};
    std::unordered_map<CNetAddress, CSource, CNetAddressHash> m_sources;          // by address and port
    std::unordered_map<CNetAddress, CProvenHost, CNetAddressHash> m_provenHosts;  // by host, port 0
    CBucket m_proofs;  // the ceiling shared by hosts that have not proven the token
    std::unordered_map<CNetAddress, CBucket, CNetAddressHash> m_hostProofs;  // each such host's own, port 0
    TimePoint m_pruned{};
    TimePoint m_ceilingTraced{};

    std::mutex m_traceMutex;
    double m_traceBudget;
    TimePoint m_traceTime{};
    std::size_t m_traceDropped = 0;
};

}  // namespace CPNS::Osc
