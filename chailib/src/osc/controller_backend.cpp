#include "osc/controller_backend.h"

#include <atomic>
#include <thread>

namespace CPNS::Osc {

namespace {

using Remote::CController;

class CControllerLink : public IOscLink {
  public:
    explicit CControllerLink(IOscBackend::Deliver deliver)
        : m_deliver(std::move(deliver)), m_pump([this] { Pump(); }) {}

    ~CControllerLink() override {
        m_stopping.store(true, std::memory_order_release);
        m_pump.join();
    }

    void Send(const COscRequest& r) override {
        const auto& n = r.n;
        switch (r.kind) {
            case RequestKind::Hello:
                break;  // answered by the transport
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
    void Pump() {
        while (!m_stopping.load(std::memory_order_acquire)) {
            std::optional<Remote::CMessage> message = m_controller.Wait(std::chrono::milliseconds(50));
            if (message) {
                m_deliver(*message);
            }
        }
    }

    IOscBackend::Deliver m_deliver;
    CController m_controller;
    std::atomic<bool> m_stopping{false};
    std::thread m_pump;  // last: it starts once the rest is built
};

}  // namespace

std::unique_ptr<IOscLink> CControllerBackend::Connect(Deliver deliver) {
    return std::make_unique<CControllerLink>(std::move(deliver));
}

}  // namespace CPNS::Osc
