// quorvantis-ctl's side of the wire: a UDP socket connected to the host's endpoint, requests with tags and
// bounded retries, and the pushes that arrive in between, kept for whoever watches.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chai/wire/address.h"
#include "chai/wire/client_session.h"
#include "chai/wire/encoder.h"
#include "chai/wire/received.h"
#include "udp_port.h"

namespace qvctl {

// A reply or push as received.
using CReply = CPNS::Osc::CReceived;
using CPNS::Osc::DecodeDatagram;

// Why a command could not go on; main turns the kind into the exit status.
struct CCtlError {
    enum class Kind {
        Usage = 2,     // bad options, a malformed path or value
        Unknown = 3,   // a name, number or item the host does not have
        NoHost = 4,    // nothing answered in time, or the host's port is closed
        HostError = 1  // the host answered an error, or left the request unanswered
    };
    Kind kind;
    std::string text;
    int hostCode = 0;  // the code of the host's /chai/error, for HostError
};

struct CLinkSettings {
    CPNS::Osc::CNetAddress host;
    std::chrono::milliseconds replyTimeout{500};  // per attempt, until the next reply of a request
    int attempts = 3;                             // of a request whose replies do not come
};

class CLink {
  public:
    // Throws CCtlError when the socket cannot be made.
    explicit CLink(CLinkSettings settings);
    ~CLink();
    CLink(const CLink&) = delete;
    CLink& operator=(const CLink&) = delete;

    // Opens a session with an endpoint that has a token: the challenge and response, each step sent again
    // up to the attempts; from then on every datagram is sealed both ways and anything not sealed for the
    // session is dropped. Throws CCtlError: HostError for a wrong token or an endpoint without one,
    // NoHost when nothing answers. A request that goes unanswered later opens a new session and is sent
    // once more in it: the host may have ended the old one (it restarted, or made room for others).
    void Authenticate(const std::string& token);
    // How many sessions were opened: a new one is a new peer, whose subscription starts again.
    int Sessions() const { return m_sessions; }

    // The host's count of pushes (/chai/pushes, once a second to each subscriber) against those that
    // arrived. CountPushesFromNow at a new subscription, whose count starts at 0.
    void CountPushesFromNow();
    // The pushes counted by the host that had not arrived when its last count came, once per count (0 when
    // none is missing); nothing when no count came since the last call.
    std::optional<std::int64_t> MissedPushes();
    // Since the last count came (or counting began): a subscriber that hears none is subscribed no more.
    std::chrono::steady_clock::duration SinceLastCount() const;

    // A message that expects no answer.
    void Send(const CPNS::Osc::Datagram& datagram);

    // Sends a tagged request (its tag is filled in first: build(tag) makes the datagram) and collects every
    // reply that carries the tag until one for which `last` is true. Each reply must come within the reply
    // time-out; else the request is sent again with a new tag, up to the attempts. /chai/unanswered ends it
    // (the last reply then); /chai/error throws CCtlError (HostError), busy after the last attempt only.
    // Throws CCtlError (NoHost) when the replies do not come.
    std::vector<CReply> Exchange(const std::function<CPNS::Osc::Datagram(std::int32_t tag)>& build,
                                 const std::function<bool(const CReply&)>& last);

    // Several requests at once, as Exchange each: all are sent together (at most kInFlight awaiting
    // replies, below the host's bound per peer), so that they cost one round trip rather than one each.
    // The replies of each, in the order of `requests`. An error ends them all, as it would end one.
    struct CRequest {
        std::function<CPNS::Osc::Datagram(std::int32_t tag)> build;
        std::function<bool(const CReply&)> last;
    };
    static constexpr std::size_t kInFlight = 56;
    std::vector<std::vector<CReply>> ExchangeAll(const std::vector<CRequest>& requests);

    // The next push (a message without a tag of ours), waiting at most `timeout`; false when none came.
    bool NextPush(CReply& out, std::chrono::milliseconds timeout);

  private:
    // Waits at most `timeout` for one datagram and files its messages: replies into m_replies, pushes into
    // m_pushes. False on time-out. Throws NoHost when the system reports the port closed.
    bool ReceiveSome(std::chrono::milliseconds timeout);
    // One datagram as it came, waiting at most `timeout`; false on time-out.
    bool ReceiveRaw(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& out);
    void SendRaw(const CPNS::Osc::Datagram& datagram);
    std::int32_t NextTag();
    std::vector<CReply> ExchangeInSession(const std::function<CPNS::Osc::Datagram(std::int32_t tag)>& build,
                                          const std::function<bool(const CReply&)>& last);
    std::vector<std::vector<CReply>> ExchangeAllInSession(const std::vector<CRequest>& requests);

    CLinkSettings m_settings;
    std::unique_ptr<CUdpPort> m_port;
    std::int32_t m_nextTag;
    std::deque<CReply> m_replies;
    std::deque<CReply> m_pushes;
    std::unique_ptr<CPNS::Osc::COscClientSession> m_session;  // with a token
    std::string m_token;
    int m_sessions = 0;
    // Push counting, modulo 2^31 as the host counts.
    std::int64_t m_pushesArrived = 0;
    std::optional<std::int64_t> m_missed;
    std::chrono::steady_clock::time_point m_lastCount = std::chrono::steady_clock::now();
};

// Which messages are pushes: they carry no tag.
bool IsPush(const std::string& address);

}  // namespace qvctl
