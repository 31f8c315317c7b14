#include "osc/controller_backend.h"

namespace CPNS::Osc {

namespace {

using Remote::CController;

class CControllerLink : public IOscLink {
  public:
    CControllerLink(std::shared_ptr<Remote::CMessageSink> sink, std::uint64_t peer)
        : m_controller(std::move(sink), peer) {}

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
};

// A sink of one link that hands each message to its deliver function.
class CDeliverSink : public Remote::CMessageSink {
  public:
    explicit CDeliverSink(IOscBackend::Deliver deliver) : m_deliver(std::move(deliver)) {}
    void Deliver(std::uint64_t, const Remote::CMessage& message) override { m_deliver(message); }

  private:
    IOscBackend::Deliver m_deliver;
};

}  // namespace

std::unique_ptr<IOscLink> CControllerBackend::Connect(Deliver deliver) {
    return std::make_unique<CControllerLink>(std::make_shared<CDeliverSink>(std::move(deliver)), 0);
}

std::unique_ptr<IOscLink> CControllerBackend::Connect(std::shared_ptr<Remote::CMessageSink> sink,
                                                      std::uint64_t peer) {
    return std::make_unique<CControllerLink>(std::move(sink), peer);
}

}  // namespace CPNS::Osc
