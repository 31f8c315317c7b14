/*
 * Keeps the state of each peer and passes requests and answers between datagrams and the library.
 * A datagram is validated, split if it is a bundle, parsed and sent through the peer's link under
 * a tag of the core's own; the library answers through the relay, and Deliver restores the
 * client's tag. Answers to a bundle are gathered and sent as bundles. One mutex guards the peers,
 * the gathered answers and the shared writer. Calls into the library are made without it, because
 * the library may call back at once or hold locks of its own.
 */
#include "osc/server_core.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "chai/wire/decoder.h"
#include "chai/wire/protocol.h"
#include "chai/wire/validator.h"
#include "osc/reply.h"

namespace CPNS::Osc {

using Remote::CMessage;

// The bundle this thread is answering, null at other times. It is shared by all cores on the
// thread, so users compare the core as well.
thread_local COscServerCore::CReplyBundle* COscServerCore::t_collecting = nullptr;

// The library's way back into the core: it outlives the core, so that a library thread still holding a
// controller finds nothing once the core is gone. Deliveries share the lock; detaching waits for them.
class COscServerCore::CRelay : public Remote::CMessageSink {
  public:
    explicit CRelay(COscServerCore* core) : m_core(core) {}

    void Deliver(std::uint64_t member, const CMessage& message) override {
        // Held during the call into the core, so that Detach cannot finish while a delivery is
        // still using it.
        std::shared_lock lock(m_mutex);
        if (m_core != nullptr) {
            m_core->Deliver(member, message);
        }
    }
    void Push(const CMessage& message, std::span<const std::uint64_t> members) override {
        std::shared_lock lock(m_mutex);
        if (m_core != nullptr) {
            m_core->Push(message, members);
        }
    }
    // Must not be called from within a delivery: the exclusive lock would wait for the shared one
    // of the same thread.
    void Detach() {
        std::unique_lock lock(m_mutex);
        m_core = nullptr;
    }

  private:
    std::shared_mutex m_mutex;
    COscServerCore* m_core;
};

COscServerCore::COscServerCore(IOscBackend& backend, Sender send, COscLimits limits, Clock clock,
                               BatchSender sendBatch)
    : m_backend(backend),
      m_send(std::move(send)),
      m_sendBatch(std::move(sendBatch)),
      m_limits(limits),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      m_relay(std::make_shared<CRelay>(this)) {}

COscServerCore::~COscServerCore() {
    Stop();
    // Detached before the peers are taken apart and without m_mutex, because a delivery holds the
    // relay's lock while it waits for m_mutex. After this no library thread enters the core.
    m_relay->Detach();
    std::vector<std::shared_ptr<IOscLink>> links;
    {
        std::lock_guard lock(m_mutex);
        links = std::move(m_letGo);
        for (auto& [id, peer] : m_peers) {
            links.push_back(std::move(peer.link));
        }
        m_peers.clear();
        m_peerByAddress.clear();
    }
    // Released outside the lock: releasing a link takes the library's locks.
    links.clear();
}

// Malformed input gets an error under tag 0. A single message is handled and answered directly; a
// bundle has its answers gathered in a local object, to be sent once all its messages are handled.
void COscServerCore::HandleDatagram(std::span<const std::uint8_t> datagram, const CNetAddress& from) {
    OscFault fault = Validate(datagram);
    if (fault != OscFault::None) {
        SendError(from, 0, Remote::E_BadArguments, std::string("malformed datagram: ") + FaultText(fault));
        return;
    }
    if (datagram[0] != '#') {
        HandleMessage(datagram, from);
        return;
    }
    CReplyBundle bundle;
    bundle.core = this;
    bundle.to = from;
    // Restores the previous pointer on every way out, an exception included.
    struct CCollecting {
        CReplyBundle* outer;
        explicit CCollecting(CReplyBundle* b) : outer(std::exchange(t_collecting, b)) {}
        ~CCollecting() { t_collecting = outer; }
    };
    {
        CCollecting collecting(&bundle);
        ForEachMessage(datagram, [&](std::span<const std::uint8_t> packet) { HandleMessage(packet, from); });
    }
    // Sent under the lock, so that no answer to the peer made meanwhile on another thread passes them.
    std::lock_guard lock(m_mutex);
    auto found = m_peerByAddress.find(from);
    if (found != m_peerByAddress.end()) {
        CPeer& peer = m_peers.at(found->second);
        // The peer may still point at the local bundle, which ends with this function. The pointer
        // is cleared under the lock so that no other thread adds to it afterwards.
        if (peer.bundle == &bundle) {
            peer.bundle = nullptr;
        }
    }
    SendBundled(from, bundle.messages);
}

// Needs m_mutex held. This thread's own bundle is tried first and needs no peer entry, so a hello
// or a refused request from an unknown address joins it too. The peer's pointer serves answers
// made on other threads.
COscServerCore::CReplyBundle* COscServerCore::BundleFor(const CNetAddress& to) {
    if (t_collecting != nullptr && t_collecting->core == this && t_collecting->to == to) {
        return t_collecting;
    }
    auto found = m_peerByAddress.find(to);
    return found != m_peerByAddress.end() ? m_peers.at(found->second).bundle : nullptr;
}

// Adds a message to the bundle and returns the earlier ones if it would no longer fit beside them;
// the caller sends those after unlocking. Each element costs 4 bytes for its size besides its
// content. With a limit of 1400 and 1300 used, a message of 120 bytes would make 1424, so the
// earlier ones are handed back and it starts a new set.
std::vector<Datagram> COscServerCore::Collect(CReplyBundle& bundle, Datagram&& datagram) {
    std::vector<Datagram> full;
    // Only the thread that answers the bundle sends what is full; others add to it (it is sent in order).
    if (&bundle == t_collecting && !bundle.messages.empty() &&
        bundle.bytes + 4 + datagram.size() > m_limits.replyBundle) {
        full.swap(bundle.messages);
        bundle.bytes = kBundleHeader;
    }
    bundle.bytes += 4 + datagram.size();
    bundle.messages.push_back(std::move(datagram));
    return full;
}

// Sends the messages in order, as many to a bundle as the limit allows; an empty list sends
// nothing. One that stands alone goes out as a plain message, even if it exceeds the limit by
// itself. With a limit of 1400 and three messages of 600 bytes, the first two share a bundle and
// the third goes alone.
void COscServerCore::SendBundled(const CNetAddress& to, std::span<const Datagram> messages) {
    std::size_t first = 0, bytes = kBundleHeader;
    auto send = [&](std::size_t end) {
        if (end - first == 1) {
            m_send(to, messages[first]);
        } else if (end > first) {
            m_send(to, EncodeBundle(messages.subspan(first, end - first)));
        }
        first = end;
        bytes = kBundleHeader;
    };
    for (std::size_t k = 0; k < messages.size(); ++k) {
        if (k > first && bytes + 4 + messages[k].size() > m_limits.replyBundle) {
            send(k);
        }
        bytes += 4 + messages[k].size();
    }
    send(messages.size());
}

// Takes m_mutex itself, so it must be called without it.
void COscServerCore::SendTo(const CNetAddress& to, Datagram&& datagram) {
    std::vector<Datagram> full;
    bool collected = false;
    {
        std::lock_guard lock(m_mutex);
        if (CReplyBundle* bundle = BundleFor(to)) {
            full = Collect(*bundle, std::move(datagram));
            collected = true;
        }
    }
    if (collected) {
        SendBundled(to, full);
    } else {
        m_send(to, datagram);
    }
}

// Hello and bye are settled here and create no peer. Other requests go on to Dispatch, which makes
// a peer for a new address.
void COscServerCore::HandleMessage(std::span<const std::uint8_t> packet, const CNetAddress& from) {
    COscMessage message;
    DecodeMessage(packet, message);
    COscRequest request;
    CRequestError error;
    if (!ParseRequest(message, request, error)) {
        SendError(from, error.tag, error.code, error.text);
        return;
    }
    if (request.kind == RequestKind::Hello) {
        HandleHello(request, from);
        return;
    }
    if (request.kind == RequestKind::Bye) {
        HandleBye(from);
        return;
    }
    Dispatch(request, from);
}

// Without a token there is nothing to prove: a hello is answered for clients that always send one.
void COscServerCore::HandleHello(const COscRequest& request, const CNetAddress& from) {
    COscWriter writer(Entry(MessageId::HelloReply).address);
    writer.Int(request.tag);
    Datagram out;
    writer.Finish(out);
    SendTo(from, std::move(out));
}

// A bye from an unknown address is ignored. Letting the peer go only sets its link aside; the
// housekeeping thread, woken here, releases it. Answers still under way find no peer in Deliver
// and are dropped.
void COscServerCore::HandleBye(const CNetAddress& from) {
    {
        std::lock_guard lock(m_mutex);
        auto found = m_peerByAddress.find(from);
        if (found == m_peerByAddress.end()) {
            return;
        }
        LetGo(m_peers.find(found->second));
    }
    m_letGoReady.notify_all();
}

// Works in three steps: finds or makes the peer and admits the request under the lock, makes a new
// link with the lock released, and finally sends with no lock held. A request is either refused
// with a busy error or passed to the link.
void COscServerCore::Dispatch(COscRequest& request, const CNetAddress& from) {
    std::shared_ptr<IOscLink> link;
    std::string refusal;
    std::optional<std::pair<std::shared_ptr<IOscLink>, COscRequest>> freed;  // a gone subscriber's slot
    // Checks the request against the peer's bounds and records it; with m_mutex held.
    auto admit = [&](CPeer& peer, TimePoint now) {
        // Renewed even when the request is then refused, since a refused peer is still alive.
        peer.lastSeen = now;
        if (t_collecting != nullptr && t_collecting->core == this && t_collecting->to == from) {
            peer.bundle = t_collecting;  // what other threads answer meanwhile joins it
        }
        const bool subscribed = IsSubscribed(peer, now);
        const bool renewal = request.kind == RequestKind::Subscribe && subscribed;
        // Renewals and unsubscribes are let through at the limit, so that a peer with many open
        // requests can still keep or end its subscription.
        if (request.tagged && request.kind != RequestKind::Unsubscribe && !renewal &&
            peer.inFlight.size() >= m_limits.maxInFlight) {
            refusal = "busy: too many requests in flight, retry in 1 s";
            return;
        }
        if (request.kind == RequestKind::Subscribe && !subscribed &&
            CountSubscribers(now) >= m_limits.maxSubscribers) {
            // At the limit, a subscriber that has been silent too long gives up its place. Its
            // unsubscribe is only prepared here and is sent after the lock is released.
            auto gone = GoneSubscriber(now);
            if (gone == m_peers.end()) {
                refusal = "busy: too many subscribers, retry in " +
                          std::to_string(SecondsUntilALeaseEnds(now)) + " s";
                return;
            }
            freed = EndSubscription(gone->second);
        }
        if (request.kind == RequestKind::Subscribe) {
            // The push count starts anew with a new subscription but runs on through a renewal, so
            // the subscriber can keep comparing it.
            if (!subscribed) {
                peer.pushes = 0;
            }
            peer.subscribedUntil = now + m_limits.lease;
        } else if (request.kind == RequestKind::Unsubscribe) {
            peer.subscribedUntil.reset();
        }
        if (request.kind == RequestKind::Unsubscribe) {
            request.tag = NextTag(peer);  // the library does not answer it
        } else if (request.tagged) {
            // The library gets a tag unique among the peer's open requests, because a client may
            // use the same tag twice. If tag 7 goes out as 12, Deliver finds 12 here and answers
            // with 7.
            std::int32_t tag = NextTag(peer);
            peer.inFlight[tag] = CPending{request.tag, now + m_limits.requestTimeout};
            request.tag = tag;
        }
        // The copy keeps the link alive for the send below, even if the peer is let go in between.
        link = peer.link;
    };

    bool letGo = false;
    std::uint64_t newId = 0;
    {
        std::lock_guard lock(m_mutex);
        TimePoint now = m_clock();
        auto found = m_peerByAddress.find(from);
        if (found != m_peerByAddress.end()) {
            admit(m_peers.at(found->second), now);
        } else if (m_peers.size() >= m_limits.maxPeers && !(letGo = MakeRoom(now))) {
            refusal =
                "busy: too many controllers, retry in " + std::to_string(SecondsUntilALeaseEnds(now)) + " s";
        } else {
            newId = m_nextPeerId++;
        }
    }
    if (letGo) {
        m_letGoReady.notify_all();
    }
    if (newId != 0) {
        // Made outside the lock: making a link takes the library's locks, which a thread delivering into
        // this core may hold.
        std::unique_ptr<IOscLink> made = m_backend.Connect(m_relay, newId);
        if (made == nullptr) {
            refusal = "busy: no link to the library, retry in 1 s";
        } else {
            std::lock_guard lock(m_mutex);
            CPeer& peer = m_peers[newId];
            peer.address = from;
            peer.link = std::move(made);
            m_peerByAddress[from] = newId;
            admit(peer, m_clock());
        }
    }
    if (freed) {
        freed->first->Send(freed->second);
    }
    if (!refusal.empty()) {
        // Refusals are set before the tag is replaced, so this is still the client's own tag, or 0
        // for a request without one.
        SendError(from, request.tag, Remote::E_Busy, refusal);
        return;
    }
    // Outside the lock: the library may answer before Send returns, through Deliver.
    link->Send(request);
}

// Needs m_mutex held. Lets go the unsubscribed peer unseen for longest, or failing that a silent
// subscriber. Returns false when the remaining peers all hold live subscriptions; on true the
// caller must wake the housekeeping thread.
bool COscServerCore::MakeRoom(TimePoint now) {
    auto idlest = m_peers.end();
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        if (!IsSubscribed(it->second, now) &&
            (idlest == m_peers.end() || it->second.lastSeen < idlest->second.lastSeen)) {
            idlest = it;
        }
    }
    if (idlest == m_peers.end()) {
        idlest = GoneSubscriber(now);  // its link's release ends the subscription in the library
    }
    if (idlest == m_peers.end()) {
        return false;
    }
    LetGo(idlest);
    return true;
}

// Finds, with m_mutex held, the subscriber silent for longest among those past the limit. With a
// limit of 10 s and silences of 4, 12 and 15 s it is the last; with none past it the result is
// end().
std::unordered_map<std::uint64_t, COscServerCore::CPeer>::iterator COscServerCore::GoneSubscriber(
    TimePoint now) {
    auto gone = m_peers.end();
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        if (IsSubscribed(it->second, now) && now - it->second.lastSeen >= m_limits.subscriberSilence &&
            (gone == m_peers.end() || it->second.lastSeen < gone->second.lastSeen)) {
            gone = it;
        }
    }
    return gone;
}

// Ends the subscription in the core at once and returns the request that ends it in the library.
// The caller sends it after releasing m_mutex, over the link copy returned with it.
std::pair<std::shared_ptr<IOscLink>, COscRequest> COscServerCore::EndSubscription(CPeer& peer) {
    peer.subscribedUntil.reset();
    COscRequest unsubscribe;
    unsubscribe.kind = RequestKind::Unsubscribe;
    unsubscribe.tagged = true;
    unsubscribe.tag = NextTag(peer);  // not recorded: its reply is dropped
    return {peer.link, unsubscribe};
}

long COscServerCore::SecondsUntilALeaseEnds(TimePoint now) const {
    // The soonest a slot frees itself: a lease ends, or a silent subscriber counts as gone.
    std::optional<TimePoint> soonest;
    for (const auto& [id, peer] : m_peers) {
        if (IsSubscribed(peer, now)) {
            const TimePoint ends =
                std::min(*peer.subscribedUntil, peer.lastSeen + m_limits.subscriberSilence);
            soonest = soonest ? std::min(*soonest, ends) : ends;
        }
    }
    if (!soonest) {
        return 1;
    }
    // Rounded up so that a client does not retry too early: 2.3 s left gives 3. The result is at
    // least 1, also when the moment has already passed.
    auto left = std::chrono::ceil<std::chrono::seconds>(*soonest - now).count();
    return std::max<long>(1, static_cast<long>(left));
}

// Needs m_mutex held. The address entry is erased first because its key is read from the peer, and
// the iterator is invalid afterwards. The link is kept in m_letGo, since releasing it here would
// take the library's locks under this one.
void COscServerCore::LetGo(std::unordered_map<std::uint64_t, CPeer>::iterator peer) {
    m_letGo.push_back(std::move(peer->second.link));
    m_peerByAddress.erase(peer->second.address);
    m_peers.erase(peer);
}

// Returns true when stopped or when links wait for release, false on timeout. It stays true until
// Housekeep takes the links, so a notice given before the wait is not lost.
bool COscServerCore::WaitForWork(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_letGoReady.wait_for(lock, timeout, [this] { return m_stopped || !m_letGo.empty(); });
}

void COscServerCore::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_letGoReady.notify_all();
}

// Sorts a message by its tag: a tagged one must match an open request, an untagged error is passed
// on, and any other untagged one is a push that needs a live subscription.
void COscServerCore::Deliver(std::uint64_t peerId, const CMessage& message) {
    Datagram out;
    CNetAddress to;
    std::int32_t tag = 0;
    std::vector<Datagram> full;  // a bundle's worth of answers, full
    bool collected = false;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_peers.find(peerId);
        if (found == m_peers.end()) {
            return;
        }
        CPeer& peer = found->second;
        if (message.tag != 0) {
            auto pending = peer.inFlight.find(message.tag);
            if (pending == peer.inFlight.end()) {
                return;  // its request was forgotten, or made by housekeeping
            }
            tag = pending->second.clientTag;
            // A request can have several answers, such as a list of devices with its end, so the
            // entry stays until the terminal one.
            if (message.IsTerminal()) {
                peer.inFlight.erase(pending);
            }
        } else if (message.type == CMessage::Type::Error) {
            // A refused change, which has no tag.
        } else if (message.IsTerminal() || !IsSubscribed(peer, m_clock())) {
            return;
        } else {
            ++peer.pushes;
        }
        // Encoded under the lock because m_writer is shared by the delivering threads.
        EncodeReply(message, tag, m_writer, out);
        to = peer.address;
        // An answer joins the answers to the peer's bundle; a push only when made while handling it (another
        // thread's pushes keep no order with answers).
        const bool answer = message.tag != 0 || message.type == CMessage::Type::Error;
        // An answer too large for a datagram stays out of the bundle, so that SendReply can put an
        // error in its place.
        if (peer.bundle != nullptr && (answer || peer.bundle == t_collecting) && out.size() <= kMaxPayload) {
            full = Collect(*peer.bundle, std::move(out));
            collected = true;
        }
    }
    if (collected) {
        SendBundled(to, full);
        return;
    }
    SendReply(to, tag, out);
}

// Encodes a push once for all its receivers. Tagged or terminal messages need a tag or a check for
// each peer and go through Deliver instead.
void COscServerCore::Push(const CMessage& message, std::span<const std::uint64_t> peers) {
    if (message.tag != 0 || message.IsTerminal()) {
        for (std::uint64_t peer : peers) {
            Deliver(peer, message);
        }
        return;
    }
    std::vector<CNetAddress> to;
    Datagram out;
    std::vector<Datagram> full;  // of the bundle this thread answers
    {
        std::lock_guard lock(m_mutex);
        TimePoint now = m_clock();
        to.reserve(peers.size());
        std::vector<CReplyBundle*> bundles;  // the peer whose bundle this thread answers: the push joins it
        for (std::uint64_t id : peers) {
            auto found = m_peers.find(id);
            if (found != m_peers.end() && IsSubscribed(found->second, now)) {
                ++found->second.pushes;
                // Pushes made while this thread answers the peer's bundle are placed among the
                // answers; other peers get theirs directly.
                if (found->second.bundle != nullptr && found->second.bundle == t_collecting) {
                    bundles.push_back(found->second.bundle);
                } else {
                    to.push_back(found->second.address);
                }
            }
        }
        if (to.empty() && bundles.empty()) {
            return;
        }
        EncodeReply(message, 0, m_writer, out);
        if (out.size() > kMaxPayload) {
            for (CReplyBundle* bundle : bundles) {
                to.push_back(bundle->to);  // an error each, in its turn
            }
        } else {
            for (CReplyBundle* bundle : bundles) {
                // Collect takes its datagram over, so it gets a copy and out remains for the
                // direct sends.
                std::vector<Datagram> taken = Collect(*bundle, Datagram(out));
                if (!taken.empty()) {
                    full = std::move(taken);
                }
            }
        }
    }
    if (!full.empty()) {
        // full is filled only from the bundle this thread is answering, so t_collecting is set
        // here.
        SendBundled(t_collecting->to, full);
    }
    if (out.size() > kMaxPayload) {
        for (const CNetAddress& address : to) {
            SendReply(address, 0, out);
        }
        return;
    }
    if (to.empty()) {
        return;
    }
    if (to.size() == 1 || !m_sendBatch) {
        for (const CNetAddress& address : to) {
            m_send(address, out);
        }
    } else {
        m_sendBatch(to, out);
    }
}

// Replaces an answer that does not fit with an error under the same tag, so that the client is not
// left waiting. Called without m_mutex, which SendTo takes.
void COscServerCore::SendReply(const CNetAddress& to, std::int32_t tag, Datagram& out) {
    if (out.size() > kMaxPayload) {
        SendError(to, tag, Remote::E_BadArguments,
                  "the answer is too large for a datagram (" + std::to_string(out.size()) +
                      " bytes, at most " + std::to_string(kMaxPayload) + ")");
        return;
    }
    SendTo(to, std::move(out));
}

// The datagrams are built under the lock and sent after it, directly and not through a gathered
// bundle.
void COscServerCore::SendPushCounts() {
    std::vector<std::pair<CNetAddress, Datagram>> counts;
    {
        std::lock_guard lock(m_mutex);
        TimePoint now = m_clock();
        for (const auto& [id, peer] : m_peers) {
            if (IsSubscribed(peer, now)) {
                COscWriter writer(Entry(MessageId::Pushes).address);
                // Modulo 2^31: a subscriber compares counts, which survives the wrap.
                writer.Int(static_cast<std::int32_t>(peer.pushes & 0x7FFFFFFF));
                counts.emplace_back(peer.address, writer.Finish());
            }
        }
    }
    for (const auto& [to, datagram] : counts) {
        m_send(to, datagram);
    }
}

// Forgets overdue requests, ends lapsed leases and then lets idle peers go, in that order, because
// a peer counts as idle only without requests or a subscription. One pass can therefore do all
// three for the same peer.
void COscServerCore::Housekeep() {
    std::vector<std::shared_ptr<IOscLink>> dropped;
    std::vector<std::pair<std::shared_ptr<IOscLink>, COscRequest>> lapsed;
    {
        std::lock_guard lock(m_mutex);
        TimePoint now = m_clock();
        for (auto it = m_peers.begin(); it != m_peers.end();) {
            CPeer& peer = it->second;
            // An answer that comes after this finds no entry in Deliver and is dropped.
            std::erase_if(peer.inFlight, [now](const auto& entry) { return entry.second.deadline <= now; });
            if (peer.subscribedUntil && *peer.subscribedUntil <= now) {
                lapsed.push_back(EndSubscription(peer));
            }
            // Taken before LetGo erases the entry; erasing from an unordered_map leaves the other
            // iterators valid.
            auto next = std::next(it);
            if (!peer.subscribedUntil && peer.inFlight.empty() && now - peer.lastSeen >= m_limits.peerIdle) {
                LetGo(it);
            }
            it = next;
        }
        dropped.swap(m_letGo);
    }
    // Sent before the links are released. Each entry holds its own link copy, so this works even
    // for a peer let go in the same pass.
    for (auto& [link, request] : lapsed) {
        link->Send(request);
    }
    lapsed.clear();
    dropped.clear();
}

std::size_t COscServerCore::Peers() const {
    std::lock_guard lock(m_mutex);
    return m_peers.size();
}

std::size_t COscServerCore::Subscribers() const {
    std::lock_guard lock(m_mutex);
    return CountSubscribers(m_clock());
}

std::size_t COscServerCore::CountSubscribers(TimePoint now) const {
    std::size_t count = 0;
    for (const auto& [id, peer] : m_peers) {
        count += IsSubscribed(peer, now) ? 1 : 0;
    }
    return count;
}

bool COscServerCore::IsSubscribed(const CPeer& peer, TimePoint now) const {
    // The end is exclusive, matching the test in Housekeep. A lapsed lease stops pushes at once,
    // without waiting for the next pass.
    return peer.subscribedUntil && now < *peer.subscribedUntil;
}

// Needs m_mutex held. Steps from INT32_MAX to 1, because 0 marks a message without a tag, and
// passes over tags still open: after INT32_MAX with 1 in flight comes 2.
std::int32_t COscServerCore::NextTag(CPeer& peer) {
    std::int32_t tag = peer.nextTag;
    do {
        tag = tag == INT32_MAX ? 1 : tag + 1;
    } while (peer.inFlight.count(tag) != 0);
    peer.nextTag = tag;
    return tag;
}

void COscServerCore::SendError(const CNetAddress& to, std::int32_t tag, std::int32_t code,
                               std::string_view text) {
    // Uses a writer of its own because m_writer belongs to m_mutex, which must not be held here:
    // SendTo locks it.
    COscWriter writer(Entry(MessageId::Error).address);
    Datagram out;
    EncodeError(tag, code, text, writer, out);
    SendTo(to, std::move(out));
}

}  // namespace CPNS::Osc
