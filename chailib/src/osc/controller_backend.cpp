/*
 * Turns a remote peer's requests into calls on a controller, and the controller's messages into
 * deliveries to the transport. Connect builds one link per peer, and the link owns the controller,
 * so requests go down through Send while replies and pushes come back through the sink fixed at
 * Connect. A caller that passes a plain function gets it wrapped in a private sink, which the link
 * cuts off when it is destroyed. A caller that passes its own sink is connected to it directly,
 * without that cut-off.
 */
#include "osc/controller_backend.h"

#include <mutex>

#include "chai/wire/protocol.h"

namespace CPNS::Osc {

namespace {

using Remote::CController;
namespace F = Field;

// A sink of one link that hands each message to its deliver function until detached; detaching waits for
// a delivery in flight.
class CDeliverSink : public Remote::CMessageSink {
  public:
    explicit CDeliverSink(IOscBackend::Deliver deliver) : m_deliver(std::move(deliver)) {}
    void Deliver(std::uint64_t, const Remote::CMessage& message) override {
        // Held across the call itself, not just the test: this is what makes Detach on another
        // thread wait, and it also keeps deliveries from two threads from overlapping.
        std::lock_guard lock(m_mutex);
        // Empty after Detach. The controller side shares ownership of this sink and can still call
        // it then; such a late message is dropped.
        if (m_deliver) {
            m_deliver(message);
        }
    }
    void Detach() {
        std::lock_guard lock(m_mutex);
        // Also destroys whatever the function had captured, even if the sink itself lives on.
        m_deliver = nullptr;
    }

  private:
    std::recursive_mutex m_mutex;  // a delivery may lead to another on the same thread
    IOscBackend::Deliver m_deliver;
};

class CControllerLink : public IOscLink {
  public:
    CControllerLink(std::shared_ptr<Remote::CMessageSink> sink, std::uint64_t peer,
                    std::shared_ptr<CDeliverSink> detach = nullptr)
        : m_controller(std::move(sink), peer), m_detach(std::move(detach)) {}
    // This body runs before the members are destroyed, so the function is cut off while the
    // controller still exists.
    ~CControllerLink() override {
        if (m_detach) {
            m_detach->Detach();  // nothing delivered once the link is gone, as Connect promises
        }
    }

    // Kinds that expect an answer pass r.tag on so the reply can be matched; Modifier, Selector,
    // Text, Event, SourceLost and Signal carry none. Each case must read its fields through its
    // own kind's constants. There is no default, so a kind without a case is ignored.
    void Send(const COscRequest& r) override {
        switch (r.kind) {
            case RequestKind::Hello:
            case RequestKind::Bye:
                break;  // handled by the transport
            case RequestKind::Devices:
                m_controller.ListDevices(r.tag);
                break;
            case RequestKind::Inputs:
                m_controller.ListInputs(r.tag, r.At(F::Inputs::dev));
                break;
            case RequestKind::Property:
                m_controller.RequestProperty(r.tag, r.At(F::Property::dev), r.At(F::Property::prop));
                break;
            case RequestKind::Info:
                m_controller.RequestInfo(r.tag, r.At(F::Info::dev), r.At(F::Info::in), r.At(F::Info::kind),
                                         r.At(F::Info::mode), r.At(F::Info::control));
                break;
            case RequestKind::Item:
                m_controller.RequestItem(r.tag, r.At(F::Item::dev), r.At(F::Item::in), r.At(F::Item::control),
                                         r.At(F::Item::item));
                break;
            case RequestKind::Value:
                m_controller.RequestValue(r.tag, r.At(F::Value::dev), r.At(F::Value::in),
                                          r.At(F::Value::kind), r.At(F::Value::control),
                                          r.At(F::Value::index));
                break;
            case RequestKind::Query:
                m_controller.RequestQuery(r.tag, r.At(F::Query::dev), r.At(F::Query::in));
                break;
            // The last argument is true only for exactly 1: a field of 0 or 2 both give false.
            case RequestKind::Modifier:
                m_controller.SendModifier(r.At(F::Modifier::dev), r.At(F::Modifier::in),
                                          r.At(F::Modifier::number), r.At(F::Modifier::index),
                                          r.At(F::Modifier::value), r.At(F::Modifier::rel) == 1);
                break;
            case RequestKind::Selector:
                m_controller.SendSelector(r.At(F::Selector::dev), r.At(F::Selector::in),
                                          r.At(F::Selector::number), r.At(F::Selector::index),
                                          r.At(F::Selector::value));
                break;
            case RequestKind::Text:
                m_controller.SendText(r.At(F::Text::dev), r.At(F::Text::in), r.At(F::Text::number),
                                      r.At(F::Text::index), r.text);
                break;
            case RequestKind::Event:
                m_controller.SendEvent(r.At(F::Event::dev), r.At(F::Event::in), r.At(F::Event::code));
                break;
            case RequestKind::SourceLost:
                m_controller.SendSourceLost(r.At(F::SourceLost::dev), r.At(F::SourceLost::in),
                                            r.At(F::SourceLost::value));
                break;
            case RequestKind::Signal:
                m_controller.SendSignal(r.At(F::Signal::signal), r.At(F::Signal::value));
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
    // Null when the caller supplied its own sink; the destructor then waits for nothing.
    std::shared_ptr<CDeliverSink> m_detach;
};

}  // namespace

std::unique_ptr<IOscLink> CControllerBackend::Connect(Deliver deliver) {
    auto sink = std::make_shared<CDeliverSink>(std::move(deliver));
    // The same sink goes in twice, once as the controller's target and once for the link to
    // detach. The member number 0 is arbitrary, since CDeliverSink ignores it.
    return std::make_unique<CControllerLink>(sink, 0, sink);
}

std::unique_ptr<IOscLink> CControllerBackend::Connect(std::shared_ptr<Remote::CMessageSink> sink,
                                                      std::uint64_t peer) {
    // Each message comes back with peer as its member number, so one sink can serve many links.
    return std::make_unique<CControllerLink>(std::move(sink), peer);
}

}  // namespace CPNS::Osc
