/*
 * Authenticates datagrams in both directions between the network and the server core. Receive
 * prunes at most once a second, reports ended sessions, then parses the datagram: a sealed one
 * goes to HandleSealed, which hands its payload to m_inner, and a hello goes to HandleHello, which
 * answers with a challenge or judges a proof and may open a session. Send is the way back, sealing
 * with the session's keys and a counter that probes share. The tables and buckets are guarded by
 * m_mutex, the trace budget by m_traceMutex. The callbacks m_send, m_inner and m_trace are called
 * with neither held, since m_inner may lead straight back into Send.
 */
#include "osc/gate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "chai/controller.h"
#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/protocol.h"
#include "chai/wire/validator.h"
#include "osc/reply.h"

namespace CPNS::Osc {

namespace {

// Stored as the family of the addresses SessionPeer builds. IsSessionPeer looks at nothing else,
// so the value must differ from the family of every real network address.
constexpr std::uint8_t kSessionFamily = 0xfe;

CNetAddress HostOf(const CNetAddress& address) {
    CNetAddress host = address;
    host.port = 0;
    return host;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A packet that is the controller's goodbye (a message, not inside a bundle).
bool IsBye(std::span<const std::uint8_t> packet) {
    // Every packet of a session is looked at: most are told apart by their address's first bytes alone.
    const std::string_view bye = Entry(MessageId::Bye).address;
    // The size test comes first because it keeps both the index and the memcmp inside the packet.
    // The zero byte after the prefix rules out a longer address that merely begins the same way.
    // Validate runs last, being the costliest, and must pass before DecodeMessage reads the
    // packet.
    if (packet.size() <= bye.size() || packet[bye.size()] != 0 ||
        std::memcmp(packet.data(), bye.data(), bye.size()) != 0 || Validate(packet) != OscFault::None) {
        return false;
    }
    COscMessage message;
    DecodeMessage(packet, message);
    return message.address == Entry(MessageId::Bye).address;
}

}  // namespace

std::unique_ptr<COscGate> COscGate::Make(std::string_view token, Sender send, Sender inner, Trace trace,
                                         CGateLimits limits, Clock clock, std::string& error) {
    if (!Crypto::Ready(error)) {
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<COscGate> gate(
        new COscGate(std::move(send), std::move(inner), std::move(trace), limits, std::move(clock)));
    // Both values are set before a caller can hold the gate, so neither needs the lock later. The
    // cookie secret is drawn anew for each gate, so a challenge from an earlier gate does not
    // match here.
    if (!Session::TokenKey(token, gate->m_tokenKey) || !Crypto::Random(gate->m_secret)) {
        error = "the system's cryptography failed";
        return nullptr;
    }
    return gate;
}

// The shared proof bucket and the trace budget start full. An empty trace or clock is replaced by
// a default, which is why the other methods call them without a check.
COscGate::COscGate(Sender send, Sender inner, Trace trace, CGateLimits limits, Clock clock)
    : m_send(std::move(send)),
      m_inner(std::move(inner)),
      m_trace(trace ? std::move(trace) : Trace([](const std::string&) {})),
      m_limits(limits),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      m_proofs{limits.failuresPerSecond},
      m_traceBudget(limits.traceLinesPerSecond) {}

CNetAddress COscGate::SessionPeer(std::uint32_t session) {
    CNetAddress peer;
    peer.family = kSessionFamily;
    // The highest byte goes first: session 0x01020304 becomes ip 1, 2, 3, 4. Send rebuilds the id
    // in the same order, so the two must change together.
    for (std::size_t k = 0; k < 4; ++k) {
        peer.ip[k] = static_cast<std::uint8_t>(session >> (24 - 8 * k));
    }
    return peer;
}

bool COscGate::IsSessionPeer(const CNetAddress& address) {
    return address.family == kSessionFamily;
}

std::size_t COscGate::Sessions() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

void COscGate::Receive(std::span<const std::uint8_t> datagram, const CNetAddress& from) {
    const TimePoint now = m_clock();
    const TimePoint::rep pruned = m_prunedAt.load(std::memory_order_relaxed);
    // The minimum value means no pruning has happened yet. It is tested first because subtracting
    // it from the present time could overflow.
    if (pruned == std::numeric_limits<TimePoint::rep>::min() ||
        now.time_since_epoch() - TimePoint::duration(pruned) >= std::chrono::seconds(1)) {
        std::lock_guard lock(m_mutex);
        Prune(now);
    }
    // Comes after the lock above is released, since it takes m_mutex itself. The core thus hears
    // of sessions that timed out before it is handed this datagram.
    TellEnded();
    if (auto sealed = Session::ParseSealed(datagram)) {
        HandleSealed(*sealed, from, now);
    } else if (auto hello = Session::ParseHello(datagram)) {
        HandleHello(*hello, datagram.size(), from);
    }
    // Anything else is dropped unanswered: its source has proven nothing.
}

void COscGate::HandleSealed(const Session::CSealed& sealed, const CNetAddress& from, TimePoint now) {
    Datagram probe;
    bool bye = false;
    {
        // The lock ends with this block, before the sends below. A core that answers from within
        // m_inner enters Send, which takes the same non-recursive mutex.
        std::lock_guard lock(m_mutex);
        auto found = m_sessions.find(sealed.session);
        if (found == m_sessions.end()) {
            return;
        }
        CSession& session = found->second;
        if (!session.received.Fresh(sealed.counter) || !Session::MacMatches(session.keys->toServer, sealed)) {
            return;  // replayed, too old, forged or damaged
        }
        // The counter is marked only once the MAC has matched. Marked earlier, a forged datagram
        // with a huge counter could push the window forward and shut out the controller's real
        // ones.
        session.received.Mark(sealed.counter);
        session.lastSeen = now;
        const auto echo = Session::ParsePath(sealed.payload);
        if (echo) {
            // Only the echo of the probe, from the address probed, moves the session's return address.
            if (session.probe && session.probe->address == from &&
                Crypto::Equal(*echo, session.probe->challenge)) {
                session.address = from;
                session.probe.reset();
            }
            // An echo stops here even when it matches no probe, so path packets never reach the
            // core.
            return;
        }
        // A session has one probe at a time. Within probeInterval a datagram from yet another
        // address starts none; after it, the new probe replaces the old, whose echo then no longer
        // counts.
        if (from != session.address &&
            (!session.probe || now - session.probe->sent >= m_limits.probeInterval)) {
            // Authentic but from elsewhere: a controller that moved, or a copy someone captured and sent
            // again. Answers keep going where they went until this address echoes what only it receives.
            CProbe next{from, {}, now};
            if (Crypto::Random(next.challenge)) {
                // Takes its number from the same counter as Send, under the lock, so that no two
                // datagrams sealed with this session's key carry the same one.
                probe = Session::Seal(session.keys->toClient, sealed.session, ++session.sent,
                                      Session::PathPacket(next.challenge));
                session.probe = next;
            }
        }
        bye = IsBye(sealed.payload);
    }
    if (!probe.empty()) {
        m_send(from, probe);
    }
    // An empty payload has already refreshed lastSeen above, so it keeps the session alive without
    // the core being handed anything.
    if (!sealed.payload.empty()) {
        m_inner(SessionPeer(sealed.session), sealed.payload);
    }
    if (bye) {
        // The core let the peer go with the bye; the session goes with it, so that it holds no slot.
        std::lock_guard lock(m_mutex);
        // Erased by id, because the lock was released and an iterator from before may be stale; if
        // another thread has removed the session already, this does nothing. EndSession is not
        // used, as it would hand the core a second bye.
        m_sessions.erase(sealed.session);
    }
}

bool COscGate::CookieMatches(const Session::CHello& hello, const CNetAddress& from, TimePoint now) const {
    const std::uint64_t epoch = Epoch(now);
    // The previous epoch counts too, or a challenge made just before a boundary would expire at
    // once. With 30 s epochs, a cookie made at 29 s belongs to epoch 0 and still matches at 59 s,
    // but not at 60 s.
    for (std::uint64_t e : {epoch, epoch - 1}) {
        Session::Cookie expected;
        if (Session::MakeCookie(m_secret, e, from, hello.nonce, expected) &&
            Crypto::Equal(expected, hello.cookie)) {
            return true;
        }
    }
    return false;
}

void COscGate::HandleHello(const Session::CHello& hello, std::size_t size, const CNetAddress& from) {
    const TimePoint now = m_clock();
    const std::uint32_t highest = std::min(m_limits.highestVersion, Session::HighestVersion());
    if (!hello.answering) {
        // The highest version both speak; a controller that offered none speaks the first.
        Session::CChallenge challenge{hello.tag, {}, std::min(hello.version, highest)};
        if (Session::MakeCookie(m_secret, Epoch(now), from, hello.nonce, challenge.cookie)) {
            AnswerUnproven(from, Session::ChallengeDatagram(challenge), size);
        }
        return;
    }
    // The cookie shows that the source receives at its address: only then does a proof count for it. A
    // version above ours was never chosen by a challenge of ours.
    if (hello.version > highest || !CookieMatches(hello, from, now)) {
        return;
    }
    std::string line;
    bool ceiling = false;
    Datagram answer;
    {
        // Held until the answer is settled: RecordFailure, OpenSession, Take and Refund rely on
        // it.
        std::lock_guard lock(m_mutex);
        // This search comes before any bucket is touched, so a repeated hello spends nothing and
        // does not open a second session beside the first.
        for (auto& [id, session] : m_sessions) {
            if (session.nonce == hello.nonce && session.cookie == hello.cookie &&
                session.version == hello.version) {
                // The same hello again (its answer was lost): the same session.
                answer = Session::WelcomeDatagram({hello.tag, id, session.proof});
                break;
            }
        }
        if (answer.empty()) {
            // Looked up by address and port, and before the buckets, so a source that is still
            // waiting uses up no one's budget.
            if (auto found = m_sources.find(from);
                found != m_sources.end() && now < found->second.nextProof) {
                return;  // still waiting after its last wrong proof
            }
            // A host that proved the token before is not held back by others' guessing: it has a ceiling of
            // its own, which only guesses from that host spend.
            auto provenHost = m_provenHosts.find(HostOf(from));
            CBucket& bucket = provenHost != m_provenHosts.end() ? provenHost->second.proofs : m_proofs;
            // A host that has not: a ceiling of its own over all its ports, spent only by wrong proofs.
            const double hostBurst = m_limits.hostFailuresPerMinute;
            CBucket* host = nullptr;
            if (provenHost == m_provenHosts.end()) {
                auto found = m_hostProofs.find(HostOf(from));
                if (found == m_hostProofs.end()) {
                    if (m_hostProofs.size() >= m_limits.maxSources) {
                        m_hostProofs.erase(m_hostProofs.begin());
                    }
                    found = m_hostProofs.emplace(HostOf(from), CBucket{hostBurst}).first;
                }
                host = &found->second;
                // The bucket holds a minute's worth and refills evenly: at 10 a minute, one proof
                // comes back every 6 s.
                if (!Take(*host, hostBurst / 60, hostBurst, now)) {
                    return;  // as while it waits after a wrong proof
                }
            }
            // Budget is taken before the proof is computed and given back unless the proof turns
            // out wrong, so that only wrong proofs are charged in the end.
            auto refund = [&] {
                Refund(bucket, m_limits.failuresPerSecond);
                if (host != nullptr) {
                    Refund(*host, hostBurst);
                }
            };
            if (!Take(bucket, m_limits.failuresPerSecond, m_limits.failuresPerSecond, now)) {
                if (host != nullptr) {
                    // The proof is not going to be looked at, so the host's own budget must not
                    // pay for it.
                    Refund(*host, hostBurst);
                }
                if (now - m_ceilingTraced < std::chrono::seconds(1) && m_ceilingTraced != TimePoint{}) {
                    return;
                }
                m_ceilingTraced = now;
                ceiling = true;
                line = "osc: more than " + std::to_string(static_cast<int>(m_limits.failuresPerSecond)) +
                       " wrong tokens a second; proofs are not looked at until that rate drops";
            } else {
                Session::Digest expected;
                if (!Session::ClientProof(m_tokenKey, hello.version, hello.nonce, hello.cookie, expected)) {
                    // The library failed, which says nothing about the proof, so it is not
                    // charged.
                    refund();
                    return;
                }
                if (!Crypto::Equal(expected, hello.proof)) {
                    line = RecordFailure(from, now);
                    COscWriter writer(Entry(MessageId::Error).address);
                    EncodeError(hello.tag, Remote::E_NotAuthorised, "not authorised: wrong token", writer,
                                answer);
                } else {
                    refund();
                    answer = OpenSession(hello, from, now);
                }
            }
        }
    }
    // OpenSession may have ended an old session to make room. The core is told now that the lock
    // is free, and before the welcome goes out.
    TellEnded();
    if (ceiling) {
        // At most once a second, past the limit of the other lines, which it would otherwise drown in.
        m_trace(line);
    } else if (!line.empty()) {
        TraceLine(std::move(line));
    }
    if (!answer.empty()) {
        AnswerUnproven(from, answer, size);
    }
}

std::string COscGate::RecordFailure(const CNetAddress& from, TimePoint now) {
    auto found = m_sources.find(from);
    if (found == m_sources.end()) {
        if (m_sources.size() >= m_limits.maxSources) {
            // When the table is full, the source whose last wrong proof is oldest makes way.
            m_sources.erase(std::min_element(
                m_sources.begin(), m_sources.end(),
                [](const auto& a, const auto& b) { return a.second.lastFailure < b.second.lastFailure; }));
        }
        found = m_sources.emplace(from, CSource{}).first;
    }
    CSource& source = found->second;
    ++source.failures;
    source.lastFailure = now;
    // The count already includes this failure, so the first gives no wait and the second gives
    // backoffStart, traced as "in 1.00 s".
    const auto wait = Backoff(source.failures);
    source.nextProof = now + wait;
    return "osc: wrong token from " + from.ToString() + " (failure " + std::to_string(source.failures) +
           "; its next proof is looked at " +
           (wait.count() == 0 ? std::string("at once")
                              : "in " + std::to_string(Seconds(wait)).substr(0, 4) + " s") +
           ")";
}

Datagram COscGate::OpenSession(const Session::CHello& hello, const CNetAddress& from, TimePoint now) {
    // Room is needed only for a host that is not in the table yet; a known one reuses its entry
    // below.
    if (m_provenHosts.size() >= m_limits.maxSources && m_provenHosts.count(HostOf(from)) == 0) {
        m_provenHosts.erase(
            std::min_element(m_provenHosts.begin(), m_provenHosts.end(),
                             [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
    // try_emplace leaves an existing entry as it is, so a host's partly spent bucket is not
    // refilled by another right proof; only the time is renewed.
    m_provenHosts.try_emplace(HostOf(from), CProvenHost{now, CBucket{m_limits.failuresPerSecond}})
        .first->second.last = now;
    if (m_sessions.size() >= m_limits.maxSessions) {
        EndSession(std::min_element(m_sessions.begin(), m_sessions.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        }));
    }
    std::uint32_t id = 0;
    // Zero stands for "no id yet" and is never given to a session. A draw that is zero or already
    // in use is repeated, up to 8 draws in all.
    for (int attempt = 0; attempt < 8 && (id == 0 || m_sessions.count(id) != 0); ++attempt) {
        std::array<std::uint8_t, 4> bytes;
        if (!Crypto::Random(bytes)) {
            return {};
        }
        id = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
             (std::uint32_t{bytes[2]} << 8) | bytes[3];
    }
    CSession session;
    session.address = from;
    session.lastSeen = now;
    session.nonce = hello.nonce;
    session.cookie = hello.cookie;
    session.version = hello.version;
    auto keys = std::make_shared<Session::CKeys>();
    session.keys = keys;
    // The id is tested again because the loop may have run out of attempts on an unusable one. On
    // any failure here the session is not stored, and the empty result means no answer is sent.
    if (id == 0 || m_sessions.count(id) != 0 ||
        !Session::SessionKeys(m_tokenKey, hello.version, hello.nonce, hello.cookie, *keys) ||
        !Session::ServerProof(m_tokenKey, hello.version, hello.nonce, hello.cookie, id, session.proof)) {
        return {};
    }
    // Built before the next line, which moves the session away.
    Datagram welcome = Session::WelcomeDatagram({hello.tag, id, session.proof});
    m_sessions.emplace(id, std::move(session));
    return welcome;
}

// A longer answer is silently dropped; one of equal size goes out. A hello under a forged source
// address can therefore never draw more bytes to that address than it cost to send.
void COscGate::AnswerUnproven(const CNetAddress& to, const Datagram& answer, std::size_t requestSize) {
    if (answer.size() <= requestSize) {
        m_send(to, answer);
    }
}

void COscGate::Send(const CNetAddress& peer, std::span<const std::uint8_t> datagram) {
    if (!IsSessionPeer(peer)) {
        return;  // the core only ever talks to sessions here
    }
    const std::uint32_t id = (std::uint32_t{peer.ip[0]} << 24) | (std::uint32_t{peer.ip[1]} << 16) |
                             (std::uint32_t{peer.ip[2]} << 8) | peer.ip[3];
    std::shared_ptr<const Session::CKeys> keys;
    std::uint64_t counter;
    CNetAddress to;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_sessions.find(id);
        if (found == m_sessions.end()) {
            return;
        }
        // Copying the pointer keeps the keys alive while the datagram is sealed outside the lock,
        // even if the session is erased meanwhile.
        keys = found->second.keys;
        counter = ++found->second.sent;
        to = found->second.address;
    }
    Datagram sealed;
    // The payload is counted at its size rounded up to a multiple of 4: 5 bytes count as 8, and 8
    // stay 8.
    if (Session::kSealOverhead + ((datagram.size() + 3) & ~std::size_t{3}) > Session::kMaxDatagram) {
        // Too large once sealed: the peer hears why instead of nothing.
        std::int32_t tag = 0;
        if (Validate(datagram) == OscFault::None && datagram[0] != '#') {
            COscMessage message;
            DecodeMessage(datagram, message);
            // The error carries the first argument of the reply when that is an int32, so that the
            // peer can match it to its request; otherwise, and for bundles, which start with '#',
            // the tag is 0.
            tag = message.count > 0 && message.args[0].type == 'i' ? message.args[0].i : 0;
        }
        COscWriter writer(Entry(MessageId::Error).address);
        Datagram error;
        EncodeError(tag, Remote::E_BadArguments, "reply too large for a datagram", writer, error);
        // Uses the counter already taken, since the oversized datagram itself is never sealed.
        sealed = Session::Seal(keys->toClient, id, counter, error);
    } else {
        sealed = Session::Seal(keys->toClient, id, counter, datagram);
    }
    if (!sealed.empty()) {
        m_send(to, sealed);
    }
}

bool COscGate::Take(CBucket& bucket, double rate, double burst, TimePoint now) {
    // A default time marks a bucket not used yet, which keeps its starting budget. Later calls add
    // what has flowed in since: at rate 10, a budget of 0.5 becomes 1.5 after 0.1 s, so one is
    // taken and 0.5 stays.
    if (bucket.time != TimePoint{}) {
        bucket.budget = std::min(burst, bucket.budget + rate * Seconds(now - bucket.time));
    }
    // Set on a refusal too. Nothing is lost by that, because the fraction refilled so far stays in
    // the budget.
    bucket.time = now;
    if (bucket.budget < 1) {
        return false;
    }
    bucket.budget -= 1;
    return true;
}

void COscGate::Refund(CBucket& bucket, double burst) {
    bucket.budget = std::min(burst, bucket.budget + 1);
}

void COscGate::EndSession(std::unordered_map<std::uint32_t, CSession>::iterator session) {
    // The id is saved first, as the erase below invalidates the iterator.
    m_ended.push_back(session->first);
    m_anyEnded.store(true, std::memory_order_release);
    m_sessions.erase(session);
}

void COscGate::TellEnded() {
    if (!m_anyEnded.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<std::uint32_t> ended;
    {
        std::lock_guard lock(m_mutex);
        // List and flag change under the lock that EndSession's callers hold, so an id cannot be
        // left in the list with the flag cleared. The swap lets m_inner run after the lock is
        // released.
        ended.swap(m_ended);
        m_anyEnded.store(false, std::memory_order_relaxed);
    }
    static const Datagram bye = Encode(MessageId::Bye, {});
    for (std::uint32_t id : ended) {
        m_inner(SessionPeer(id), bye);
    }
}

std::chrono::milliseconds COscGate::Backoff(unsigned failures) const {
    if (failures <= 1) {
        return std::chrono::milliseconds(0);
    }
    // With a start of 1000 ms, failure 2 waits 1 s, failure 3 waits 2 s and failure 8 would wait
    // 64 s but is cut to the 60 s maximum. The cap of 20 keeps the shift within an int however
    // many failures there are.
    const unsigned doublings = std::min(failures - 2, 20u);
    return std::min(m_limits.backoffStart * (1 << doublings), m_limits.backoffMax);
}

void COscGate::TraceLine(std::string line) {
    {
        std::lock_guard lock(m_traceMutex);
        // Read under the lock, so that threads update m_traceTime in the order of their clock
        // readings.
        const TimePoint now = m_clock();
        const double rate = m_limits.traceLinesPerSecond;
        if (m_traceTime != TimePoint{}) {
            // The rate is also the burst: at most one second's worth of lines can be saved up.
            m_traceBudget = std::min(rate, m_traceBudget + rate * Seconds(now - m_traceTime));
        }
        m_traceTime = now;
        if (m_traceBudget < 1) {
            ++m_traceDropped;
            return;
        }
        m_traceBudget -= 1;
        // The first line let through reports the gap and resets the count, for example " (3 lines
        // left out before)".
        if (m_traceDropped > 0) {
            line += " (" + std::to_string(std::exchange(m_traceDropped, 0)) + " lines left out before)";
        }
    }
    m_trace(line);
}

void COscGate::Prune(TimePoint now) {
    // Tested again because several threads can pass the unlocked check in Receive together; only
    // the first of them prunes.
    if (m_pruned != TimePoint{} && now - m_pruned < std::chrono::seconds(1)) {
        return;
    }
    m_pruned = now;
    m_prunedAt.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        // Taken before EndSession erases the current element, which would leave nothing to step on
        // from.
        auto next = std::next(it);
        if (now - it->second.lastSeen >= m_limits.sessionIdle) {
            EndSession(it);
        }
        it = next;
    }
    std::erase_if(m_provenHosts,
                  [&](const auto& entry) { return now - entry.second.last >= m_limits.provenMemory; });
    // A host's bucket that has had time to fill again holds nothing worth keeping.
    std::erase_if(m_hostProofs,
                  [&](const auto& entry) { return now - entry.second.time >= std::chrono::minutes(1); });
    // Once a host has proven the token its bucket in m_provenHosts applies instead, so this one is
    // no longer consulted.
    std::erase_if(m_hostProofs, [&](const auto& entry) { return m_provenHosts.count(entry.first) != 0; });
    // Both conditions must hold, so a wait still running is never cut short, even if failureMemory
    // is set shorter than backoffMax.
    std::erase_if(m_sources, [&](const auto& entry) {
        return now >= entry.second.nextProof && now - entry.second.lastFailure >= m_limits.failureMemory;
    });
}

std::uint64_t COscGate::Epoch(TimePoint now) const {
    // Dividing one duration by another gives a whole number: with 30 s epochs, 95 s on the clock
    // is epoch 3.
    return static_cast<std::uint64_t>(now.time_since_epoch() / m_limits.cookieEpoch);
}

}  // namespace CPNS::Osc
