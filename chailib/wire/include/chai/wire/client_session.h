// A controller's side of a session with an endpoint that has a token: the two hellos of the challenge and
// response, then every datagram sealed on the way out and checked and unsealed on the way in. It holds the
// token's key only, never the token. One thread at a time.
//
// Versions: the first hello offers the highest session version both this machine and the caller allow; the
// endpoint's challenge chooses. An endpoint older than the versioned hellos drops them unanswered, so a
// first hello that went unanswered is followed by one of version 1, and the next by the highest again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "chai/wire/encoder.h"
#include "chai/wire/session_wire.h"

namespace CPNS::Osc {

class COscClientSession {
  public:
    // False from Ready() when the cryptography cannot start. highestVersion caps the versions offered
    // (never above what this machine speaks).
    explicit COscClientSession(std::string_view token,
                               std::uint32_t highestVersion = Session::HighestVersion());

    bool Ready() const { return m_ready; }

    // The first hello, with a new nonce; starts the exchange over.
    Datagram Hello(std::int32_t tag);
    // The second hello, answering the challenge to the last first hello; nothing for any other datagram.
    std::optional<Datagram> Answer(std::span<const std::uint8_t> challenge);
    // True when the datagram is the server's welcome to the second hello and proves that it knows the
    // token: then the session is established.
    // Once only: a welcome after that changes nothing (the session's counters never start again).
    bool Accept(std::span<const std::uint8_t> welcome);
    bool Established() const { return m_established; }
    std::uint32_t SessionId() const { return m_session; }
    // The session's version, chosen by the endpoint's challenge (before one: the version last offered).
    std::uint32_t Version() const { return m_version; }
    // The tag of the hello being answered (0 before any).
    std::int32_t HelloTag() const { return m_tag; }

    // A packet (message or bundle) sealed for the server; empty before the session or when the library fails.
    Datagram Seal(std::span<const std::uint8_t> packet);
    // The packet inside a datagram from the server; nothing when it is not sealed for this session, forged,
    // damaged or replayed, and nothing for the server's probe of this address (/chai/path), whose answer
    // PathAnswer then gives.
    std::optional<Datagram> Open(std::span<const std::uint8_t> datagram);
    // The sealed echo of the last probe opened, once: to be sent from the socket that received the probe,
    // so that the server answers there from then on.
    std::optional<Datagram> PathAnswer();

  private:
    bool m_ready = false;
    bool m_established = false;
    std::uint32_t m_highest = Session::kVersionHmac;
    std::uint32_t m_version = Session::kVersionHmac;  // offered by the last hello, then chosen
    bool m_unanswered = false;                        // the last first hello has had no challenge
    Session::Digest m_tokenKey{};
    Session::Nonce m_nonce{};
    std::optional<Session::Cookie> m_cookie;
    std::int32_t m_tag = 0;
    std::uint32_t m_session = 0;
    Session::CKeys m_keys{};
    std::uint64_t m_sent = 0;
    Session::CReplayWindow m_received;
    Datagram m_pathAnswer;  // empty: none
};

}  // namespace CPNS::Osc
