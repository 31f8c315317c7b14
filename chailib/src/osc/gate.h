// The gate of an endpoint with a token: every datagram passes it before the server core sees it, and every
// datagram the core sends to a peer passes it on the way out.
//
// In: a hello is answered with a challenge bound to its source, and the hello that answers the challenge
// with a proof of the token opens a session; a sealed datagram whose session, MAC and counter check out is
// unsealed and handed on as coming from that session's peer (SessionPeer), whatever address it came from.
// Everything else is dropped unanswered. Nothing is ever sent to a source that has not proven the token
// except one answer to a hello, never larger than that hello.
//
// Wrong proofs: a source (a host, whatever its port) may try again at once after its first; after the
// second it waits backoffStart, and each further one doubles the wait up to backoffMax. Across all sources
// at most failuresPerSecond wrong proofs are looked at (a token bucket of one second's worth); while it is
// empty no proof is, except from hosts that proved the token within provenMemory (a forged source cannot
// pass for one: the challenge goes to the real address). Each wrong proof is traced, at most
// traceLinesPerSecond lines (what is left out is counted), and the ceiling once a second.
//
// Out: a datagram for a session peer is sealed and sent to the address the session was last heard from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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
    std::chrono::seconds provenMemory{3600};  // a host that proved the token is exempt from the ceiling
    double traceLinesPerSecond = 10;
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
    struct CSession {
        CNetAddress address;  // where it was last heard from
        Session::CKeys keys;
        Session::CReplayWindow received;
        std::uint64_t sent = 0;
        TimePoint lastSeen;
        Session::Nonce nonce;  // with the cookie: what opened it, so that a repeated hello gets its reply
        Session::Cookie cookie;
        Session::Digest proof;  // the server's, sent again to a repeated hello
    };
    struct CSource {
        unsigned failures = 0;
        TimePoint lastFailure;
        TimePoint nextProof;  // proofs before this are dropped
    };

    COscGate(Sender send, Sender inner, Trace trace, CGateLimits limits, Clock clock);
    void HandleHello(const Session::CHello& hello, std::size_t size, const CNetAddress& from);
    void HandleSealed(const Session::CSealed& sealed, const CNetAddress& from);
    // With m_mutex held: counts a wrong proof against its host, and gives the trace line.
    std::string RecordFailure(const CNetAddress& from, TimePoint now);
    // With m_mutex held: a new session for a right proof, and the welcome (empty when the library failed).
    Datagram OpenSession(const Session::CHello& hello, const CNetAddress& from, TimePoint now);
    bool CookieMatches(const Session::CHello& hello, const CNetAddress& from, TimePoint now) const;
    // Answers a source that has not proven the token: only with no more bytes than it sent.
    void AnswerUnproven(const CNetAddress& to, const Datagram& answer, std::size_t requestSize);
    bool TakeProofBudget(TimePoint now);  // with m_mutex held
    void Refund(TimePoint now);           // with m_mutex held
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
    std::unordered_map<CNetAddress, CSource, CNetAddressHash> m_sources;        // by host, port 0
    std::unordered_map<CNetAddress, TimePoint, CNetAddressHash> m_provenHosts;  // last right proof
    double m_proofBudget;
    TimePoint m_budgetTime{};
    TimePoint m_pruned{};
    TimePoint m_ceilingTraced{};

    std::mutex m_traceMutex;
    double m_traceBudget;
    TimePoint m_traceTime{};
    std::size_t m_traceDropped = 0;
};

}  // namespace CPNS::Osc
