#include "osc/server_core.h"

#include <vector>

#include "osc/decoder.h"
#include "osc/reply.h"
#include "osc/validator.h"

namespace CPNS::Osc {

using Remote::CMessage;

COscServerCore::COscServerCore(IOscBackend& backend, Sender send, COscLimits limits, Clock clock)
    : m_backend(backend),
      m_send(std::move(send)),
      m_limits(limits),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

COscServerCore::~COscServerCore() {
    Stop();
    std::vector<std::shared_ptr<IOscLink>> links;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, peer] : m_peers) {
            links.push_back(std::move(peer.link));
        }
        m_peers.clear();
        m_peerByAddress.clear();
    }
    // Destroyed outside the lock: a link waits for its delivery in flight, which takes the lock.
    links.clear();
}

void COscServerCore::HandleDatagram(std::span<const std::uint8_t> datagram, const CNetAddress& from) {
    OscFault fault = Validate(datagram);
    if (fault != OscFault::None) {
        SendError(from, 0, Remote::E_BadArguments, std::string("malformed datagram: ") + FaultText(fault));
        return;
    }
    ForEachMessage(datagram, [&](std::span<const std::uint8_t> packet) { HandleMessage(packet, from); });
}

void COscServerCore::HandleMessage(std::span<const std::uint8_t> packet, const CNetAddress& from) {
    COscMessage message;
    DecodeMessage(packet, message);
    CQueued queued{from, {}};
    CRequestError error;
    if (!ParseRequest(message, queued.request, error)) {
        SendError(from, error.tag, error.code, error.text);
        return;
    }
    const COscRequest& request = queued.request;
    if (request.kind == RequestKind::Hello) {
        HandleHello(request, from);
        return;
    }
    {
        std::unique_lock lock(m_queueMutex);
        if (m_queue.size() >= m_limits.queueCapacity) {
            lock.unlock();
            SendError(from, request.tag, Remote::E_Busy, "busy: too many requests queued");
            return;
        }
        m_queue.push_back(std::move(queued));
    }
    m_queueReady.notify_one();
}

// Without a token there is nothing to prove: a hello is answered for clients that always send one.
void COscServerCore::HandleHello(const COscRequest& request, const CNetAddress& from) {
    COscWriter writer("/chai/hello/reply");
    writer.Int(request.tag);
    Datagram out;
    writer.Finish(out);
    m_send(from, out);
}

std::size_t COscServerCore::DispatchPending() {
    std::deque<CQueued> batch;
    {
        std::lock_guard lock(m_queueMutex);
        batch.swap(m_queue);
    }
    for (CQueued& queued : batch) {
        Dispatch(queued);
    }
    return batch.size();
}

bool COscServerCore::WaitForWork(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_queueMutex);
    return m_queueReady.wait_for(lock, timeout, [this] { return m_stopped || !m_queue.empty(); });
}

void COscServerCore::Stop() {
    {
        std::lock_guard lock(m_queueMutex);
        m_stopped = true;
    }
    m_queueReady.notify_all();
}

void COscServerCore::Dispatch(CQueued& queued) {
    COscRequest& request = queued.request;
    std::shared_ptr<IOscLink> link;
    const char* refusal = nullptr;
    {
        std::lock_guard lock(m_mutex);
        TimePoint now = m_clock();
        CPeer* peer = nullptr;
        auto found = m_peerByAddress.find(queued.from);
        if (found != m_peerByAddress.end()) {
            peer = &m_peers.at(found->second);
        } else if (m_peers.size() >= m_limits.maxPeers) {
            refusal = "busy: too many controllers";
        } else {
            std::uint64_t id = m_nextPeerId++;
            std::unique_ptr<IOscLink> made =
                m_backend.Connect([this, id](const CMessage& message) { Deliver(id, message); });
            if (made == nullptr) {
                refusal = "busy: no link to the library";
            } else {
                peer = &m_peers[id];
                peer->address = queued.from;
                peer->link = std::move(made);
                m_peerByAddress[queued.from] = id;
            }
        }
        if (peer != nullptr) {
            peer->lastSeen = now;
            if (request.tagged && request.kind != RequestKind::Unsubscribe &&
                peer->inFlight.size() >= m_limits.maxInFlight) {
                refusal = "busy: too many requests in flight";
            } else if (request.kind == RequestKind::Subscribe && !IsSubscribed(*peer, now) &&
                       CountSubscribers() >= m_limits.maxSubscribers) {
                refusal = "busy: too many subscribers";
            }
        }
        if (refusal == nullptr) {
            if (request.kind == RequestKind::Subscribe) {
                peer->subscribedUntil = now + m_limits.lease;
            } else if (request.kind == RequestKind::Unsubscribe) {
                peer->subscribedUntil.reset();
            }
            if (request.kind == RequestKind::Unsubscribe) {
                request.tag = NextTag(*peer);  // the library does not answer it
            } else if (request.tagged) {
                std::int32_t tag = NextTag(*peer);
                peer->inFlight[tag] = CPending{request.tag, now + m_limits.requestTimeout};
                request.tag = tag;
            }
            link = peer->link;
        }
    }
    if (refusal != nullptr) {
        SendError(queued.from, request.tag, Remote::E_Busy, refusal);
        return;
    }
    link->Send(request);
}

void COscServerCore::Deliver(std::uint64_t peerId, const CMessage& message) {
    Datagram out;
    CNetAddress to;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_peers.find(peerId);
        if (found == m_peers.end()) {
            return;
        }
        CPeer& peer = found->second;
        std::int32_t tag = 0;
        if (message.tag != 0) {
            auto pending = peer.inFlight.find(message.tag);
            if (pending == peer.inFlight.end()) {
                return;  // its request was forgotten, or made by housekeeping
            }
            tag = pending->second.clientTag;
            if (message.IsTerminal()) {
                peer.inFlight.erase(pending);
            }
        } else if (message.type == CMessage::Type::Error) {
            // A refused change, which has no tag.
        } else if (message.IsTerminal() || !IsSubscribed(peer, m_clock())) {
            return;
        }
        EncodeReply(message, tag, m_writer, out);
        to = peer.address;
    }
    m_send(to, out);
}

void COscServerCore::Housekeep() {
    std::vector<std::shared_ptr<IOscLink>> dropped;
    std::vector<std::pair<std::shared_ptr<IOscLink>, COscRequest>> lapsed;
    {
        std::lock_guard lock(m_mutex);
        TimePoint now = m_clock();
        for (auto it = m_peers.begin(); it != m_peers.end();) {
            CPeer& peer = it->second;
            std::erase_if(peer.inFlight, [now](const auto& entry) { return entry.second.deadline <= now; });
            if (peer.subscribedUntil && *peer.subscribedUntil <= now) {
                peer.subscribedUntil.reset();
                COscRequest unsubscribe;
                unsubscribe.kind = RequestKind::Unsubscribe;
                unsubscribe.tagged = true;
                unsubscribe.tag = NextTag(peer);  // not recorded: its reply is dropped
                lapsed.emplace_back(peer.link, unsubscribe);
            }
            if (!peer.subscribedUntil && peer.inFlight.empty() && now - peer.lastSeen >= m_limits.peerIdle) {
                dropped.push_back(std::move(peer.link));
                m_peerByAddress.erase(peer.address);
                it = m_peers.erase(it);
            } else {
                ++it;
            }
        }
    }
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
    return CountSubscribers();
}

std::size_t COscServerCore::CountSubscribers() const {
    std::size_t count = 0;
    TimePoint now = m_clock();
    for (const auto& [id, peer] : m_peers) {
        count += IsSubscribed(peer, now) ? 1 : 0;
    }
    return count;
}

std::size_t COscServerCore::Queued() const {
    std::lock_guard lock(m_queueMutex);
    return m_queue.size();
}

bool COscServerCore::IsSubscribed(const CPeer& peer, TimePoint now) const {
    return peer.subscribedUntil && now < *peer.subscribedUntil;
}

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
    COscWriter writer("/chai/error");
    Datagram out;
    EncodeError(tag, code, text, writer, out);
    m_send(to, out);
}

}  // namespace CPNS::Osc
