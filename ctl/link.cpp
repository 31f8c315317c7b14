#include "link.h"

#include <algorithm>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

namespace qvctl {

namespace {

using Clock = std::chrono::steady_clock;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;
constexpr std::size_t kTag = CPNS::Osc::kTagField;

// Only builds the error; the caller has to throw it.
CCtlError NoHost(const CPNS::Osc::CNetAddress& host, const std::string& why) {
    return {CCtlError::Kind::NoHost, "no host at " + host.ToString() + ": " + why};
}

}  // namespace

bool IsPush(const std::string& address) {
    // The count of pushes comes to the replies: only the link looks at it.
    for (const CPNS::Osc::CProtocolEntry& e : CPNS::Osc::Protocol()) {
        if (e.direction == CPNS::Osc::Direction::Push && e.id != MessageId::Pushes && e.address == address) {
            return true;
        }
    }
    return false;
}

CLink::CLink(CLinkSettings settings) : m_settings(settings) {
    std::string error;
    m_port = CUdpPort::Connect(settings.host, error);
    if (m_port == nullptr) {
        throw NoHost(settings.host, error);
    }
    std::random_device random;
    m_nextTag = static_cast<std::int32_t>(random() % 1000000) + 1;
}

CLink::~CLink() {
    // Every way out says goodbye, so that the host frees this peer's slot at once rather than after its idle
    // time-out. Best effort: a host that is gone has nothing to free.
    try {
        Send(CPNS::Osc::Encode(MessageId::Bye, {}));
    } catch (const CCtlError&) {
    }
}

// Once there is a session, a request that cannot be sealed is an error; it is not sent in the
// clear instead.
void CLink::Send(const CPNS::Osc::Datagram& datagram) {
    if (m_session != nullptr) {
        CPNS::Osc::Datagram sealed = m_session->Seal(datagram);
        if (sealed.empty()) {
            throw CCtlError{CCtlError::Kind::HostError, "cannot seal a request for the session"};
        }
        SendRaw(sealed);
        return;
    }
    SendRaw(datagram);
}

void CLink::SendRaw(const CPNS::Osc::Datagram& datagram) {
    std::string error;
    switch (m_port->Send(datagram, error)) {
        case CUdpPort::Result::Done:
        case CUdpPort::Result::TimedOut:
            return;
        case CUdpPort::Result::Refused:
            throw NoHost(m_settings.host, "the port is closed");
        case CUdpPort::Result::Failed:
            break;
    }
    throw NoHost(m_settings.host, error);
}

std::int32_t CLink::NextTag() {
    const std::int32_t tag = m_nextTag++;
    if (m_nextTag <= 0) {
        m_nextTag = 1;
    }
    return tag;
}

void CLink::Authenticate(const std::string& token) {
    auto session = std::make_unique<CPNS::Osc::COscClientSession>(token);
    if (!session->Ready()) {
        throw CCtlError{CCtlError::Kind::HostError, "the system's cryptography is not available"};
    }
    std::vector<std::uint8_t> datagram;
    // Waits for a datagram that `accept` takes, within one reply time-out; a host error to the hello ends it.
    auto await = [&](const std::function<bool(std::span<const std::uint8_t>)>& accept) {
        const auto deadline = Clock::now() + m_settings.replyTimeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !ReceiveRaw(left, datagram)) {
                return false;
            }
            if (accept(datagram)) {
                return true;
            }
            for (const CReply& reply : DecodeDatagram(datagram)) {
                if (reply.HasAddress(MessageId::Error) && reply.IsInt(kTag) &&
                    reply.Int(kTag) == session->HelloTag()) {
                    const std::string text = reply.Text(F::Error::text).value_or("");
                    if (reply.Int(F::Error::code) == 5) {
                        throw CCtlError{CCtlError::Kind::HostError, "the host answered error 5: " + text};
                    }
                    throw CCtlError{CCtlError::Kind::HostError,
                                    "the host does not take a token here (it answered error " +
                                        std::to_string(reply.Int(F::Error::code)) + ": " + text + ")"};
                }
            }
        }
    };
    for (int attempt = 0; attempt < m_settings.attempts; ++attempt) {
        SendRaw(session->Hello(NextTag()));
        std::optional<CPNS::Osc::Datagram> answer;
        if (!await(
                [&](std::span<const std::uint8_t> d) { return (answer = session->Answer(d)).has_value(); })) {
            continue;
        }
        // The second hello is repeated alone: the host answers a repeat with the same session.
        for (int again = attempt; again < m_settings.attempts; ++again) {
            SendRaw(*answer);
            if (await([&](std::span<const std::uint8_t> d) { return session->Accept(d); })) {
                m_session = std::move(session);
                m_token = token;
                ++m_sessions;
                CountPushesFromNow();  // a new peer: the host counts from 0 at its subscription
                return;
            }
        }
        break;
    }
    // A host that had wrong tokens from here waits before it looks at another proof: silence, too.
    throw NoHost(m_settings.host,
                 "no answer to the hello within " + std::to_string(m_settings.replyTimeout.count()) +
                     " ms, " + std::to_string(m_settings.attempts) +
                     " attempts (after wrong tokens the host waits before it answers again)");
}

bool CLink::ReceiveRaw(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& out) {
    std::string error;
    switch (m_port->Receive(timeout, out, error)) {
        case CUdpPort::Result::Done:
            return true;
        case CUdpPort::Result::TimedOut:
            return false;
        case CUdpPort::Result::Refused:
            throw NoHost(m_settings.host, "the port is closed");
        case CUdpPort::Result::Failed:
            break;
    }
    throw NoHost(m_settings.host, error);
}

bool CLink::ReceiveSome(std::chrono::milliseconds timeout) {
    static thread_local std::vector<std::uint8_t> buffer;
    if (!ReceiveRaw(timeout, buffer)) {
        return false;
    }
    std::span<const std::uint8_t> datagram(buffer);
    std::optional<CPNS::Osc::Datagram> opened;
    if (m_session != nullptr) {
        // With a session only what is sealed for it counts; anything else is forged or stray.
        opened = m_session->Open(datagram);
        if (!opened) {
            if (auto echo = m_session->PathAnswer()) {
                SendRaw(*echo);  // the host probes this address before it answers here
            }
            return true;
        }
        datagram = *opened;
    }
    // A malformed datagram decodes to nothing and is dropped.
    for (CReply& reply : DecodeDatagram(datagram)) {
        if (reply.HasAddress(MessageId::Pushes) && reply.IsInt(F::Pushes::count)) {
            // What the host sent that did not arrive; a count ahead of the pushes it counts (reordered on
            // the way) is taken as none missing.
            const std::int64_t count = reply.Int(F::Pushes::count) & 0x7FFFFFFF;
            const std::int64_t missing = (count - m_pushesArrived) & 0x7FFFFFFF;
            const bool behind = missing >= (std::int64_t{1} << 30);
            m_missed = behind ? 0 : missing;
            if (!behind || 0x80000000LL - missing > 64) {
                // Each loss is told once; a count far behind is a subscription begun again (a host that
                // restarted), counted from there.
                m_pushesArrived = count;
            }
            m_lastCount = Clock::now();
            continue;
        }
        if (IsPush(reply.address)) {
            m_pushesArrived = (m_pushesArrived + 1) & 0x7FFFFFFF;
            m_pushes.push_back(std::move(reply));
        } else {
            m_replies.push_back(std::move(reply));
        }
    }
    return true;
}

void CLink::CountPushesFromNow() {
    m_pushesArrived = 0;
    m_missed.reset();
    m_lastCount = Clock::now();
}

std::optional<std::int64_t> CLink::MissedPushes() {
    const std::optional<std::int64_t> missed = m_missed;
    m_missed.reset();
    return missed;
}

std::chrono::steady_clock::duration CLink::SinceLastCount() const {
    return Clock::now() - m_lastCount;
}

std::vector<CReply> CLink::Exchange(const std::function<CPNS::Osc::Datagram(std::int32_t tag)>& build,
                                    const std::function<bool(const CReply&)>& last) {
    try {
        return ExchangeInSession(build, last);
    } catch (const CCtlError& e) {
        if (e.kind != CCtlError::Kind::NoHost || m_session == nullptr) {
            throw;
        }
    }
    // Unanswered in a session: the host may have ended it. A new one, and the request once more.
    Authenticate(m_token);
    return ExchangeInSession(build, last);
}

std::vector<CReply> CLink::ExchangeInSession(
    const std::function<CPNS::Osc::Datagram(std::int32_t tag)>& build,
    const std::function<bool(const CReply&)>& last) {
    for (int attempt = 0; attempt < m_settings.attempts; ++attempt) {
        const std::int32_t tag = NextTag();
        Send(build(tag));
        std::vector<CReply> replies;
        auto deadline = Clock::now() + m_settings.replyTimeout;
        bool busy = false;
        while (!busy) {
            while (!m_replies.empty()) {
                CReply reply = std::move(m_replies.front());
                m_replies.pop_front();
                if (!reply.IsInt(kTag) || reply.Int(kTag) != tag) {
                    continue;  // a late reply to an earlier attempt, or not ours
                }
                if (reply.HasAddress(MessageId::Error)) {
                    std::string text = reply.Text(F::Error::text).value_or("");
                    int code = reply.Int(F::Error::code);
                    if (code == 6 && attempt + 1 < m_settings.attempts) {
                        busy = true;  // the next attempt, after a pause
                        break;
                    }
                    throw CCtlError{CCtlError::Kind::HostError,
                                    "the host answered error " + std::to_string(code) + ": " + text, code};
                }
                replies.push_back(std::move(reply));
                if (replies.back().HasAddress(MessageId::Unanswered) || last(replies.back())) {
                    return replies;
                }
                deadline = Clock::now() + m_settings.replyTimeout;
            }
            if (busy) {
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || (!ReceiveSome(left) && Clock::now() >= deadline)) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20) * (attempt + 1));
    }
    throw NoHost(m_settings.host, "no answer within " + std::to_string(m_settings.replyTimeout.count()) +
                                      " ms, " + std::to_string(m_settings.attempts) + " attempts");
}

std::vector<std::vector<CReply>> CLink::ExchangeAll(const std::vector<CRequest>& requests) {
    try {
        return ExchangeAllInSession(requests);
    } catch (const CCtlError& e) {
        if (e.kind != CCtlError::Kind::NoHost || m_session == nullptr) {
            throw;
        }
    }
    Authenticate(m_token);
    return ExchangeAllInSession(requests);
}

std::vector<std::vector<CReply>> CLink::ExchangeAllInSession(const std::vector<CRequest>& requests) {
    enum class State { Ready, Sent, Pausing, Done };
    struct CPending {
        State state = State::Ready;
        int attempt = 0;
        std::int32_t tag = 0;
        Clock::time_point until;  // the reply's deadline when sent, the end of the pause when pausing
    };
    std::vector<CPending> pending(requests.size());
    std::vector<std::vector<CReply>> out(requests.size());
    std::unordered_map<std::int32_t, std::size_t> byTag;
    std::size_t inFlight = 0;
    std::size_t done = 0;
    std::size_t next = 0;  // requests before it have been sent at least once
    // Another attempt after a pause, as Exchange does it; none left: the host does not answer.
    auto again = [&](std::size_t k) {
        CPending& p = pending[k];
        byTag.erase(p.tag);
        --inFlight;
        out[k].clear();
        if (++p.attempt >= m_settings.attempts) {
            throw NoHost(m_settings.host, "no answer within " +
                                              std::to_string(m_settings.replyTimeout.count()) + " ms, " +
                                              std::to_string(m_settings.attempts) + " attempts");
        }
        p.state = State::Pausing;
        p.until = Clock::now() + std::chrono::milliseconds(20 * p.attempt);
    };
    auto send = [&](std::size_t k) {
        CPending& p = pending[k];
        p.tag = NextTag();
        byTag[p.tag] = k;
        p.state = State::Sent;
        ++inFlight;
        Send(requests[k].build(p.tag));
        p.until = Clock::now() + m_settings.replyTimeout;
    };
    while (done < requests.size()) {
        const Clock::time_point now = Clock::now();
        // Repeats first (they are the oldest), then new requests, within the window.
        for (std::size_t k = 0; k < next && inFlight < kInFlight; ++k) {
            if (pending[k].state == State::Pausing && pending[k].until <= now) {
                send(k);
            }
        }
        while (next < requests.size() && inFlight < kInFlight) {
            send(next++);
        }
        while (!m_replies.empty()) {
            CReply reply = std::move(m_replies.front());
            m_replies.pop_front();
            auto at = reply.IsInt(kTag) ? byTag.find(reply.Int(kTag)) : byTag.end();
            if (at == byTag.end()) {
                continue;  // a late reply to an earlier attempt, or not ours
            }
            const std::size_t k = at->second;
            CPending& p = pending[k];
            if (reply.HasAddress(MessageId::Error)) {
                const int code = reply.Int(F::Error::code);
                if (code == 6 && p.attempt + 1 < m_settings.attempts) {
                    again(k);
                    continue;
                }
                throw CCtlError{CCtlError::Kind::HostError,
                                "the host answered error " + std::to_string(code) + ": " +
                                    reply.Text(F::Error::text).value_or(""),
                                code};
            }
            out[k].push_back(std::move(reply));
            if (out[k].back().HasAddress(MessageId::Unanswered) || requests[k].last(out[k].back())) {
                byTag.erase(at);
                --inFlight;
                p.state = State::Done;
                ++done;
            } else {
                p.until = Clock::now() + m_settings.replyTimeout;
            }
        }
        if (done == requests.size()) {
            break;
        }
        // Wait for the next reply, at most until the first deadline or pause ends.
        Clock::time_point wake = Clock::time_point::max();
        for (std::size_t k = 0; k < next; ++k) {
            if (pending[k].state == State::Sent || pending[k].state == State::Pausing) {
                wake = std::min(wake, pending[k].until);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        if (left.count() > 0 && ReceiveSome(left)) {
            continue;
        }
        const Clock::time_point late = Clock::now();
        for (std::size_t k = 0; k < next; ++k) {
            if (pending[k].state == State::Sent && pending[k].until <= late) {
                again(k);
            }
        }
    }
    return out;
}

// Pushes that came in during an Exchange are still queued and are returned first, even with a zero
// time-out. A signal does not end the wait, so a caller that must react to one should pass short
// time-outs.
bool CLink::NextPush(CReply& out, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (m_pushes.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        ReceiveSome(left);
        m_replies.clear();  // replies nobody waits for
    }
    out = std::move(m_pushes.front());
    m_pushes.pop_front();
    return true;
}

}  // namespace qvctl
