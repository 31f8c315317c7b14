/*
 * Connects the transport to the library by giving each link a CController of its own. Requests go
 * in through Send, which picks the controller call by kind; messages come back through the sink
 * given to the controller. That sink is either the transport's shared one or a CDeliverSink
 * wrapped around a single deliver function. The two Connect overloads choose between them.
 */
#include "osc/controller_backend.h"

#include <mutex>

namespace CPNS::Osc {

namespace {

using Remote::CController;

// A sink of one link that hands each message to its deliver function until detached; detaching waits for
// a delivery in flight.
class CDeliverSink : public Remote::CMessageSink {
  public:
    explicit CDeliverSink(IOscBackend::Deliver deliver) : m_deliver(std::move(deliver)) {}
    void Deliver(std::uint64_t, const Remote::CMessage& message) override {
        // Held while the function runs, which is what makes Detach on another thread wait for a
        // delivery in flight. Deliveries to one link are therefore one at a time across threads.
        std::lock_guard lock(m_mutex);
        if (m_deliver) {
            m_deliver(message);
        }
    }
    void Detach() {
        std::lock_guard lock(m_mutex);
        // The sink may outlive the link through other shared pointers; a later Deliver finds the
        // function empty and drops the message.
        m_deliver = nullptr;
    }

  private:
    std::recursive_mutex m_mutex;  // a delivery may lead to another on the same thread
    IOscBackend::Deliver m_deliver;
};

// One peer's link. m_detach is set only when the link has a private CDeliverSink; with a shared
// sink it is null and the destructor does not cut off late messages, so that sink must check the
// peer number itself.
class CControllerLink : public IOscLink {
  public:
    CControllerLink(std::shared_ptr<Remote::CMessageSink> sink, std::uint64_t peer,
                    std::shared_ptr<CDeliverSink> detach = nullptr)
        : m_controller(std::move(sink), peer), m_detach(std::move(detach)) {}
    ~CControllerLink() override {
        if (m_detach) {
            m_detach->Detach();  // nothing delivered once the link is gone, as Connect promises
        }
    }

    // Unpacks the numbers of the request by position, so the order of n for each kind must match
    // the parameters of the controller call. The listing, Request and subscription calls pass the
    // tag on for their replies; the Send calls have none. The controller may answer before its
    // call returns.
    void Send(const COscRequest& r) override {
        const auto& n = r.n;
        switch (r.kind) {
            case RequestKind::Hello:
            case RequestKind::Bye:
                break;  // handled by the transport
            case RequestKind::Devices:
                m_controller.ListDevices(r.tag);
                break;
            case RequestKind::Inputs:
                m_controller.ListInputs(r.tag, n[0]);
                break;
            case RequestKind::Property:
                m_controller.RequestProperty(r.tag, n[0], n[1]);
                break;
            case RequestKind::Info:
                m_controller.RequestInfo(r.tag, n[0], n[1], n[2], n[3], n[4]);
                break;
            case RequestKind::Item:
                m_controller.RequestItem(r.tag, n[0], n[1], n[2], n[3]);
                break;
            case RequestKind::Value:
                m_controller.RequestValue(r.tag, n[0], n[1], n[2], n[3], n[4]);
                break;
            case RequestKind::Query:
                m_controller.RequestQuery(r.tag, n[0], n[1]);
                break;
            case RequestKind::Modifier:
                // The last number becomes a flag: 1 is true and every other value false.
                m_controller.SendModifier(n[0], n[1], n[2], n[3], n[4], n[5] == 1);
                break;
            case RequestKind::Selector:
                m_controller.SendSelector(n[0], n[1], n[2], n[3], n[4]);
                break;
            case RequestKind::Text:
                m_controller.SendText(n[0], n[1], n[2], n[3], r.text);
                break;
            case RequestKind::Event:
                m_controller.SendEvent(n[0], n[1], n[2]);
                break;
            case RequestKind::SourceLost:
                m_controller.SendSourceLost(n[0], n[1], n[2]);
                break;
            case RequestKind::Signal:
                m_controller.SendSignal(n[0], n[1]);
                break;
            case RequestKind::Subscribe:
                // The transport keeps the lease; the controller stays subscribed until told otherwise.
                m_controller.Subscribe(r.tag);
                break;
            case RequestKind::Unsubscribe:
                m_controller.Unsubscribe(r.tag);
                break;
        }
    }

  private:
    CController m_controller;
    std::shared_ptr<CDeliverSink> m_detach;
};

}  // namespace

// The same sink is passed twice, once to receive the messages and once so that the destructor can
// detach it. The peer number is 0 because CDeliverSink ignores it.
std::unique_ptr<IOscLink> CControllerBackend::Connect(Deliver deliver) {
    auto sink = std::make_shared<CDeliverSink>(std::move(deliver));
    return std::make_unique<CControllerLink>(sink, 0, sink);
}

std::unique_ptr<IOscLink> CControllerBackend::Connect(std::shared_ptr<Remote::CMessageSink> sink,
                                                      std::uint64_t peer) {
    // No detach sink here: the shared sink serves other peers too and must go on working when this
    // link ends.
    return std::make_unique<CControllerLink>(std::move(sink), peer);
}

}  // namespace CPNS::Osc
