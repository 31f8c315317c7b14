/*
 * Takes requests in process, logs them and gives canned replies. A request enters through a link's
 * Send, which records it in the backend and then answers through that link's deliver function. The
 * backend keeps its own copy of the route to each live link, so Push can reach controllers without
 * a request. One mutex guards the log, the link list and the counter, and no deliver function or
 * sink is called while it is held. Links refer to the backend and unregister when destroyed, so
 * the backend must outlive them.
 */
#include "fake_backend.h"

#include <thread>

namespace osc_test {

using CPNS::Osc::COscRequest;
using CPNS::Osc::RequestKind;
using CPNS::Remote::CMessage;

class CFakeLink : public CPNS::Osc::IOscLink {
  public:
    CFakeLink(CFakeBackend& backend, int id, CFakeBackend::Deliver deliver)
        : m_backend(backend), m_id(id), m_deliver(std::move(deliver)) {}
    ~CFakeLink() override { m_backend.Forget(m_id); }

    void Send(const COscRequest& request) override {
        // Logged before answering, so a receiver that calls Sent() from its deliver function
        // already finds this request.
        m_backend.Record(m_id, request);
        if (m_backend.answerElsewhere && m_backend.answerElsewhere(request)) {
            // The join keeps the captured references valid and makes the reply arrive before Send
            // returns. A caller holding a lock that the deliver function waits for would deadlock
            // here.
            std::thread([&] { Answer(request); }).join();
        } else if (m_backend.autoReply) {
            Answer(request);
        }
    }

  private:
    void Answer(const COscRequest& r) {
        CMessage m;
        m.tag = r.tag;
        // Only the Value and Modifier cases use this; for other kinds n[0] need not be a device.
        bool deviceKnown = r.n[0] == 1;
        switch (r.kind) {
            case RequestKind::Devices:
                m.type = CMessage::Type::Device;
                m.dev = 1;
                m.name = "Host";
                m_deliver(m);
                // Start afresh so that the device's number and name do not leak into the end
                // marker.
                m = CMessage{};
                m.type = CMessage::Type::DevicesEnd;
                m.tag = r.tag;
                m.count = 1;
                m.generation = 1;
                break;
            case RequestKind::Value:
                if (!deviceKnown) {
                    return Refuse(r.tag, CPNS::Remote::E_UnknownDevice);
                }
                m.type = CMessage::Type::ValueReply;
                m.dev = r.n[0];
                m.input = r.n[1];
                m.kind = r.n[2];
                m.control = r.n[3];
                m.index = r.n[4];
                m.value = 1234;
                m.text = "12.3 dB";
                break;
            case RequestKind::Subscribe:
                m.type = CMessage::Type::Subscribed;
                break;
            case RequestKind::Modifier:
                if (!deviceKnown) {
                    // A refused modifier is reported with tag 0, not the request's tag; an
                    // accepted one gets no reply.
                    return Refuse(0, CPNS::Remote::E_UnknownDevice);
                }
                return;
            case RequestKind::Unsubscribe:
            case RequestKind::Signal:
                return;
            default:
                m.type = CMessage::Type::Unanswered;
                break;
        }
        m_deliver(m);
    }

    void Refuse(std::int32_t tag, std::int32_t code) {
        CMessage m;
        m.type = CMessage::Type::Error;
        m.tag = tag;
        m.code = code;
        m.text = "unknown device";
        m_deliver(m);
    }

    CFakeBackend& m_backend;
    int m_id;
    CFakeBackend::Deliver m_deliver;
};

std::unique_ptr<CPNS::Osc::IOscLink> CFakeBackend::Connect(Deliver deliver) {
    std::lock_guard lock(m_mutex);
    if (refuseLinks) {
        return nullptr;
    }
    int id = ++m_made;
    // The entry copies deliver before the next line moves it into the link; the other order would
    // store an empty function.
    m_links.push_back({id, deliver, nullptr, 0});
    return std::make_unique<CFakeLink>(*this, id, std::move(deliver));
}

std::unique_ptr<CPNS::Osc::IOscLink> CFakeBackend::Connect(std::shared_ptr<CPNS::Remote::CMessageSink> sink,
                                                           std::uint64_t peer) {
    std::lock_guard lock(m_mutex);
    if (refuseLinks) {
        return nullptr;
    }
    int id = ++m_made;
    Deliver deliver = [sink, peer](const CMessage& m) { sink->Deliver(peer, m); };
    m_links.push_back({id, deliver, sink, peer});
    return std::make_unique<CFakeLink>(*this, id, std::move(deliver));
}

void CFakeBackend::Push(const CMessage& message) {
    // Routes are copied under the lock and called after it is released, because a receiver may
    // send or drop a link, which locks the same mutex.
    std::vector<Deliver> targets;
    std::vector<std::pair<std::shared_ptr<CPNS::Remote::CMessageSink>, std::vector<std::uint64_t>>> sinks;
    {
        std::lock_guard lock(m_mutex);
        for (auto& link : m_links) {
            if (link.sink == nullptr) {
                // Neighbouring links with one sink share a group: peers 5 and 6 become a single
                // Push with {5, 6}.
                targets.push_back(link.deliver);
            } else if (!sinks.empty() && sinks.back().first == link.sink) {
                sinks.back().second.push_back(link.peer);
            } else {
                sinks.push_back({link.sink, {link.peer}});
            }
        }
    }
    for (auto& deliver : targets) {
        deliver(message);
    }
    for (auto& [sink, peers] : sinks) {
        sink->Push(message, peers);
    }
}

std::vector<CFakeBackend::CSent> CFakeBackend::Sent() {
    std::lock_guard lock(m_mutex);
    return m_sent;
}

int CFakeBackend::Links() {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_links.size());
}

// Counts links ever made, so it does not fall when one is destroyed; refused connections are not
// counted.
int CFakeBackend::LinksMade() {
    std::lock_guard lock(m_mutex);
    return m_made;
}

void CFakeBackend::Record(int link, const COscRequest& request) {
    std::lock_guard lock(m_mutex);
    m_sent.push_back({link, request});
}

void CFakeBackend::Forget(int link) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_links, [link](const auto& entry) { return entry.id == link; });
}

}  // namespace osc_test
