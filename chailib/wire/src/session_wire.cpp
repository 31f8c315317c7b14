/*
 * Holds the wire forms and the cryptography of a session: hello, challenge and welcome, the sealed
 * packets after them, and the window that refuses repeated counters. The token becomes a token
 * key, from which both proofs and the two direction keys are made over the version, nonce and
 * cookie. Each Parse function goes through Shaped, which validates and decodes, and answers
 * nullopt for whatever does not fit. For a sealed packet the order is ParseSealed,
 * CReplayWindow::Fresh, MacMatches, and only then Mark.
 */
#include "chai/wire/session_wire.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "chai/wire/decoder.h"
#include "chai/wire/protocol.h"
#include "chai/wire/validator.h"

namespace CPNS::Osc::Session {

namespace {

using Crypto::Bytes;

Bytes Label(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 4> BE32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::array<std::uint8_t, 8> BE64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out;
    for (std::size_t k = 0; k < 8; ++k) {
        out[k] = static_cast<std::uint8_t>(v >> (56 - 8 * k));
    }
    return out;
}

void Put(Datagram& out, Bytes bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A message (never a bundle) that the validator passed, with exactly the entry's address and type tags.
std::optional<COscMessage> Shaped(std::span<const std::uint8_t> datagram, MessageId id) {
    const std::string_view address = Entry(id).address;
    const std::string_view types = Entry(id).types;
    // Validate has to come before DecodeMessage, which checks no bounds. The message returned
    // points into the datagram and is good only as long as that is.
    if (datagram.empty() || datagram[0] == '#' || Validate(datagram) != OscFault::None) {
        return std::nullopt;
    }
    COscMessage m;
    DecodeMessage(datagram, m);
    if (m.address != address || m.types != types) {
        return std::nullopt;
    }
    return m;
}

// A label of the key schedule, in the session's version: "chai-osc/2 client".
std::string Labelled(std::uint32_t version, std::string_view what) {
    return "chai-osc/" + std::to_string(version) + " " + std::string(what);
}

// Each datagram's GCM nonce: its session and its counter, which never repeat under one direction's key.
Crypto::GcmNonce NonceOf(std::uint32_t session, std::uint64_t counter) {
    Crypto::GcmNonce nonce;
    const auto s = BE32(session);
    const auto c = BE64(counter);
    // Four bytes of session, then eight of counter, highest byte first: session 1 with counter 2
    // gives 00 00 00 01 00 00 00 00 00 00 00 02.
    std::copy(s.begin(), s.end(), nonce.begin());
    std::copy(c.begin(), c.end(), nonce.begin() + s.size());
    return nonce;
}

Crypto::CMacKey::Kind KindOf(std::uint32_t version) {
    return version >= kVersionGmac ? Crypto::CMacKey::Kind::Gmac : Crypto::CMacKey::Kind::HmacSha256;
}

template <std::size_t N>
bool Blob(const COscArg& arg, std::array<std::uint8_t, N>& out) {
    // The tags say only that the argument is a blob, so its size is checked here: a shorter one
    // would be read past its end, a longer one cut without notice.
    if (arg.size != N) {
        return false;
    }
    std::memcpy(out.data(), arg.bytes, N);
    return true;
}

}  // namespace

bool TokenKey(std::string_view token, Digest& out) {
    // The label names version 1 for every session, because the client makes this key once, before
    // any version is agreed.
    return Crypto::Hmac(Label(token), {Label("chai-osc/1 token")}, out);
}

std::uint32_t HighestVersion() {
    // Worked out on the first call and kept for the life of the process.
    static const std::uint32_t highest = Crypto::GmacAvailable() ? kVersionGmac : kVersionHmac;
    return highest;
}

bool ClientProof(const Digest& tokenKey, std::uint32_t version, const Nonce& nonce, const Cookie& cookie,
                 Digest& out) {
    // The version is part of the label, so a proof made for one version does not match under
    // another, and "client" against "server" keeps either side's proof from passing as the
    // other's. The temporary string behind Label lives until Hmac returns.
    return Crypto::Hmac(tokenKey, {Label(Labelled(version, "client")), nonce, cookie}, out);
}

bool ServerProof(const Digest& tokenKey, std::uint32_t version, const Nonce& nonce, const Cookie& cookie,
                 std::uint32_t session, Digest& out) {
    // The session number is covered as well, so a welcome whose number was changed fails the
    // client's check.
    return Crypto::Hmac(tokenKey, {Label(Labelled(version, "server")), nonce, cookie, BE32(session)}, out);
}

bool SessionKeys(const Digest& tokenKey, std::uint32_t version, const Nonce& nonce, const Cookie& cookie,
                 CKeys& out) {
    Digest toServer;
    Digest toClient;
    const auto kind = KindOf(version);
    // Each direction has a key of its own because both sides may use the same session and counter,
    // and so the same nonce. A false return can leave one key of out prepared, so out has to be
    // dropped then, as Accept does with its local.
    const bool made =
        Crypto::Hmac(tokenKey, {Label(Labelled(version, "to server")), nonce, cookie}, toServer) &&
        Crypto::Hmac(tokenKey, {Label(Labelled(version, "to client")), nonce, cookie}, toClient) &&
        out.toServer.Prepare(toServer, kind) && out.toClient.Prepare(toClient, kind);
    toServer.fill(0);
    toClient.fill(0);
    return made;
}

bool MakeCookie(const Digest& secret, std::uint64_t epoch, const CNetAddress& from, const Nonce& nonce,
                Cookie& out) {
    const std::uint8_t family[1] = {from.family};
    Digest full;
    // The cookie depends on the arguments alone, so it can be made again and compared instead of
    // being stored for each client. Every part has a fixed length, so two different sets of inputs
    // cannot run together into the same bytes.
    if (!Crypto::Hmac(secret,
                      {Label("chai-osc/1 cookie"), BE64(epoch), family, from.ip, BE32(from.port), nonce},
                      full)) {
        return false;
    }
    // Only the front of the digest is used, so a cookie may not be longer than a digest.
    std::copy_n(full.begin(), out.size(), out.begin());
    return true;
}

std::optional<CHello> ParseHello(std::span<const std::uint8_t> datagram) {
    CHello hello;
    // The four forms are tried in turn, and Shaped tells them apart by their exact type tags. The
    // forms without a version field leave hello.version at its default.
    if (auto m = Shaped(datagram, MessageId::HelloNonce)) {
        hello.tag = m->args[Field::HelloNonce::tag].i;
        return Blob(m->args[Field::HelloNonce::nonce], hello.nonce) ? std::optional(hello) : std::nullopt;
    }
    if (auto m = Shaped(datagram, MessageId::HelloNonceVersioned)) {
        namespace F = Field::HelloNonceVersioned;
        hello.tag = m->args[F::tag].i;
        hello.version = static_cast<std::uint32_t>(m->args[F::version].i);
        // The versioned form is for versions above the first only.
        return hello.version >= kVersionGmac && Blob(m->args[F::nonce], hello.nonce) ? std::optional(hello)
                                                                                     : std::nullopt;
    }
    if (auto m = Shaped(datagram, MessageId::HelloProof)) {
        namespace F = Field::HelloProof;
        hello.tag = m->args[F::tag].i;
        // Tells the caller that cookie and proof are filled in; a first hello leaves it as it was.
        hello.answering = true;
        if (Blob(m->args[F::nonce], hello.nonce) && Blob(m->args[F::cookie], hello.cookie) &&
            Blob(m->args[F::proof], hello.proof)) {
            return hello;
        }
        return std::nullopt;
    }
    if (auto m = Shaped(datagram, MessageId::HelloProofVersioned)) {
        namespace F = Field::HelloProofVersioned;
        hello.tag = m->args[F::tag].i;
        hello.answering = true;
        hello.version = static_cast<std::uint32_t>(m->args[F::version].i);
        if (hello.version >= kVersionGmac && Blob(m->args[F::nonce], hello.nonce) &&
            Blob(m->args[F::cookie], hello.cookie) && Blob(m->args[F::proof], hello.proof)) {
            return hello;
        }
    }
    return std::nullopt;
}

Datagram HelloDatagram(const CHello& hello) {
    COscWriter w(Entry(MessageId::HelloNonce).address);
    w.Int(hello.tag).Blob(hello.nonce);
    if (hello.answering) {
        w.Blob(hello.cookie).Blob(hello.proof);
    }
    // The version goes last, and only from kVersionGmac up, so a version 1 hello has the plain
    // form that an endpoint knowing only version 1 can read.
    if (hello.version >= kVersionGmac) {
        w.Int(static_cast<std::int32_t>(hello.version));
    }
    return w.Finish();
}

std::optional<CChallenge> ParseChallenge(std::span<const std::uint8_t> datagram) {
    CChallenge challenge;
    if (auto m = Shaped(datagram, MessageId::HelloChallenge)) {
        if (!Blob(m->args[Field::HelloChallenge::cookie], challenge.cookie)) {
            return std::nullopt;
        }
        challenge.tag = m->args[Field::HelloChallenge::tag].i;
        return challenge;
    }
    namespace F = Field::HelloChallengeVersioned;
    auto m = Shaped(datagram, MessageId::HelloChallengeVersioned);
    // Compared as a signed int, so a negative version is refused before the cast could make it a
    // huge one.
    if (!m || !Blob(m->args[F::cookie], challenge.cookie) || m->args[F::version].i < 2) {
        return std::nullopt;
    }
    challenge.tag = m->args[F::tag].i;
    challenge.version = static_cast<std::uint32_t>(m->args[F::version].i);
    return challenge;
}

Datagram ChallengeDatagram(const CChallenge& challenge) {
    COscWriter w(Entry(MessageId::HelloChallenge).address);
    w.Int(challenge.tag).Blob(challenge.cookie);
    // As in HelloDatagram, version 1 is told by the absence of the field.
    if (challenge.version >= kVersionGmac) {
        w.Int(static_cast<std::int32_t>(challenge.version));
    }
    return w.Finish();
}

std::optional<CWelcome> ParseWelcome(std::span<const std::uint8_t> datagram) {
    namespace F = Field::HelloWelcome;
    auto m = Shaped(datagram, MessageId::HelloWelcome);
    CWelcome welcome;
    if (!m || !Blob(m->args[F::proof], welcome.proof)) {
        return std::nullopt;
    }
    welcome.tag = m->args[F::tag].i;
    // The session number travels as a signed int; the cast gives back the same 32 bits that
    // WelcomeDatagram put in.
    welcome.session = static_cast<std::uint32_t>(m->args[F::session].i);
    return welcome;
}

Datagram WelcomeDatagram(const CWelcome& welcome) {
    return COscWriter(Entry(MessageId::HelloWelcome).address)
        .Int(welcome.tag)
        .Int(static_cast<std::int32_t>(welcome.session))
        .Blob(welcome.proof)
        .Finish();
}

Datagram Seal(const Crypto::CMacKey& key, std::uint32_t session, std::uint64_t counter,
              std::span<const std::uint8_t> payload) {
    // The padded address (16 bytes) and the tags ",ihbb" (8 bytes) are the same in every sealed
    // datagram, so they are written ready-made instead of through COscWriter. They have to agree
    // with the protocol's Sealed entry, or ParseSealed refuses the result.
    static constexpr std::uint8_t kHead[] = {'/', 'c', 'h', 'a', 'i', '/', 's', 'e', 'a', 'l', 'e', 'd',
                                             0,   0,   0,   0,   ',', 'i', 'h', 'b', 'b', 0,   0,   0};
    Datagram out;
    out.reserve(kSealOverhead + payload.size() + 3);
    Put(out, kHead);
    Put(out, BE32(session));
    Put(out, BE64(counter));
    Put(out, BE32(static_cast<std::uint32_t>(payload.size())));
    Put(out, payload);
    // Pads the payload to four bytes, so 5 bytes get three zeros. This comes before the MAC, which
    // covers the padding too.
    out.resize(out.size() + (4 - payload.size() % 4) % 4, 0);
    Crypto::Tag mac;
    // The MAC is taken over all that is written so far, so its own size word and bytes can be
    // added only afterwards. On failure the result is empty and must not be sent.
    if (!key.Tag16(NonceOf(session, counter), out, mac)) {
        return {};
    }
    Put(out, BE32(kMacSize));
    Put(out, mac);
    return out;
}

std::optional<CSealed> ParseSealed(std::span<const std::uint8_t> datagram) {
    namespace F = Field::Sealed;
    auto m = Shaped(datagram, MessageId::Sealed);
    if (!m || m->args[F::mac].size != kMacSize) {
        return std::nullopt;
    }
    CSealed sealed;
    sealed.session = static_cast<std::uint32_t>(m->args[F::session].i);
    sealed.counter = m->args[F::counter].u64;
    // The payload, the MAC and the covered part all point into the datagram, which has to outlive
    // the CSealed.
    sealed.payload = {reinterpret_cast<const std::uint8_t*>(m->args[F::payload].bytes),
                      m->args[F::payload].size};
    sealed.mac = {reinterpret_cast<const std::uint8_t*>(m->args[F::mac].bytes), kMacSize};
    // The MAC's blob ends the datagram: its size word and its 16 bytes are all the MAC does not cover.
    sealed.covered = datagram.first(datagram.size() - 4 - kMacSize);
    return sealed;
}

bool MacMatches(const Crypto::CMacKey& key, const CSealed& sealed) {
    Crypto::Tag mac;
    // Session and counter come from the datagram itself, so this proves only that the key's holder
    // made it; whether they are the expected ones is for the caller to check, as Open does.
    return key.Tag16(NonceOf(sealed.session, sealed.counter), sealed.covered, mac) &&
           Crypto::Equal(mac, sealed.mac);
}

std::optional<PathChallenge> ParsePath(std::span<const std::uint8_t> packet) {
    PathChallenge challenge;
    // Every packet of a session is looked at: most are told apart by their address's first bytes alone.
    const std::string_view path = Entry(MessageId::Path).address;
    // The size test comes first, because the other two read up to path.size() + 1 bytes.
    if (packet.size() <= path.size() || packet[path.size()] != 0 ||
        std::memcmp(packet.data(), path.data(), path.size()) != 0) {
        return std::nullopt;
    }
    auto m = Shaped(packet, MessageId::Path);
    if (!m || !Blob(m->args[Field::Path::challenge], challenge)) {
        return std::nullopt;
    }
    return challenge;
}

// Probe and answer have the same form: Open replies by sealing the challenge it received.
Datagram PathPacket(const PathChallenge& challenge) {
    COscWriter writer(Entry(MessageId::Path).address);
    writer.Blob(challenge);
    return writer.Finish();
}

// m_top is the highest counter marked, and bit k of m_seen stands for the counter m_top - k. With
// m_top 10 and bits 101, counters 10 and 8 have been seen: 9 has age 1 and is fresh, 8 has age 2
// and is not. Counters of age kWidth or more are refused, as there is no record of them; the shift
// needs kWidth to be at most 64.
bool CReplayWindow::Fresh(std::uint64_t counter) const {
    if (counter == 0) {
        return false;
    }
    if (counter > m_top) {
        return true;
    }
    const std::uint64_t age = m_top - counter;
    return age < kWidth && (m_seen & (std::uint64_t{1} << age)) == 0;
}

// Call only for a counter that Fresh accepted, with no other Mark in between: an older one could
// make the shift in the else branch too wide, which is undefined.
void CReplayWindow::Mark(std::uint64_t counter) {
    if (counter > m_top) {
        const std::uint64_t shift = counter - m_top;
        // Moves the old bits up by the distance gained: with m_top 10 and bits 101, marking 12
        // shifts by 2 to 10100, and the new lowest bit makes 10101 for 12, 10 and 8. A jump of
        // kWidth or more leaves nothing to keep, and shifting that far could be undefined.
        m_seen = shift >= kWidth ? 0 : m_seen << shift;
        m_top = counter;
        m_seen |= 1;
    } else {
        m_seen |= std::uint64_t{1} << (m_top - counter);
    }
}

}  // namespace CPNS::Osc::Session
