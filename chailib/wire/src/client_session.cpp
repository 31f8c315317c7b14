/*
 * Runs the client's side of the session handshake and then seals and opens the packets of that
 * session. The order is Hello, Answer for the endpoint's challenge, and Accept for its welcome;
 * only then do Seal and Open work. The nonce, tag, version and cookie kept from one step are what
 * the next step's proof is checked against. A new Hello drops the current session, and any path
 * probe met by Open leaves a reply to be fetched with PathAnswer.
 */
#include "chai/wire/client_session.h"

#include <algorithm>

namespace CPNS::Osc {

COscClientSession::COscClientSession(std::string_view token, std::uint32_t highestVersion)
    : m_highest(std::clamp(highestVersion, Session::kVersionHmac, Session::HighestVersion())) {
    std::string error;
    m_ready = Crypto::Ready(error) && Session::TokenKey(token, m_tokenKey);
    m_version = m_highest;
}

Datagram COscClientSession::Hello(std::int32_t tag) {
    m_established = false;
    m_cookie.reset();
    m_tag = tag;
    // An endpoint that knows only version 1 drops the versioned hello: the next try speaks its version.
    m_version = m_unanswered && m_version == m_highest ? Session::kVersionHmac : m_highest;
    m_unanswered = true;
    if (!m_ready || !Crypto::Random(m_nonce)) {
        return {};
    }
    Session::CHello hello;
    hello.tag = tag;
    hello.nonce = m_nonce;
    hello.version = m_version;
    return Session::HelloDatagram(hello);
}

std::optional<Datagram> COscClientSession::Answer(std::span<const std::uint8_t> datagram) {
    auto challenge = Session::ParseChallenge(datagram);
    // The endpoint chooses a version no higher than the one offered.
    if (!m_ready || !challenge || challenge->tag != m_tag || challenge->version > m_version ||
        (m_cookie && challenge->version != m_version)) {
        return std::nullopt;
    }
    Session::CHello hello;
    hello.tag = m_tag;
    hello.nonce = m_nonce;
    hello.answering = true;
    hello.cookie = challenge->cookie;
    hello.version = challenge->version;
    if (!Session::ClientProof(m_tokenKey, hello.version, m_nonce, hello.cookie, hello.proof)) {
        return std::nullopt;
    }
    m_unanswered = false;
    m_version = hello.version;
    m_cookie = hello.cookie;
    return Session::HelloDatagram(hello);
}

bool COscClientSession::Accept(std::span<const std::uint8_t> datagram) {
    auto welcome = Session::ParseWelcome(datagram);
    // A repeated welcome is refused, as taking it would set m_sent back to 0 and use the same
    // counters again under the same keys.
    if (m_established || !m_cookie || !welcome || welcome->tag != m_tag) {
        return false;
    }
    Session::Digest expected;
    // Keys are made in a local and stored only after the server's proof matches, so a bad welcome
    // changes nothing.
    Session::CKeys keys;
    if (!Session::ServerProof(m_tokenKey, m_version, m_nonce, *m_cookie, welcome->session, expected) ||
        !Crypto::Equal(expected, welcome->proof) ||
        !Session::SessionKeys(m_tokenKey, m_version, m_nonce, *m_cookie, keys)) {
        return false;
    }
    m_keys = keys;
    m_session = welcome->session;
    m_sent = 0;
    m_received = {};
    m_pathAnswer.clear();
    m_established = true;
    return true;
}

std::optional<Datagram> COscClientSession::PathAnswer() {
    if (m_pathAnswer.empty()) {
        return std::nullopt;
    }
    Datagram answer;
    answer.swap(m_pathAnswer);
    return answer;
}

Datagram COscClientSession::Seal(std::span<const std::uint8_t> packet) {
    if (!m_established) {
        return {};
    }
    // The counter is raised before use, so the first datagram carries 1; CReplayWindow refuses 0.
    return Session::Seal(m_keys.toServer, m_session, ++m_sent, packet);
}

std::optional<Datagram> COscClientSession::Open(std::span<const std::uint8_t> datagram) {
    auto sealed = Session::ParseSealed(datagram);
    if (!m_established || !sealed || sealed->session != m_session || !m_received.Fresh(sealed->counter) ||
        !Session::MacMatches(m_keys.toClient, *sealed)) {
        return std::nullopt;
    }
    // Marked only after the MAC matches: otherwise a datagram with a bad MAC and a huge counter
    // would move the window past the genuine ones.
    m_received.Mark(sealed->counter);
    if (auto probe = Session::ParsePath(sealed->payload)) {
        // The caller gets nullopt here just as for a refused datagram, so PathAnswer has to be
        // asked after Open. A newer probe replaces an answer not yet fetched.
        m_pathAnswer = Seal(Session::PathPacket(*probe));
        return std::nullopt;
    }
    return Datagram(sealed->payload.begin(), sealed->payload.end());
}

}  // namespace CPNS::Osc
