// A small published tree of the tests' own, served over the real transport on loopback: a root "Desk" with
// input "Master" (modifier "Level", text caption "Caption") and two sub-devices "Strip 1" and "Strip 2", each
// with input "Main" (modifier "Gain", selector "Mode" with items Off, Soft, Hard). Changes are applied and
// echoed at once, as refreshes to the subscribers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chai/chai.h"
#include "osc/controller_backend.h"
#include "osc/server.h"

namespace ctltest {

struct CMixerControl {
    int kind;  // 16, 32, 48
    unsigned short number;
    std::string name;
    int raw = 0;  // modifier value or selector item
    std::vector<std::string> items;
    bool hasValue = true;
};

class CMixerDevice : public CPNS::IBaseLocalDevice_ExplorationNotificationHandler,
                     public CPNS::IInput_NotificationHandler {
  public:
    CMixerDevice(CPNS::IBaseLocalDevice* device, const char* name, const char* inputName,
                 std::vector<CMixerControl> controls);

    bool OnBaseLocalDevice_RequestProperty(CPNS::IBaseLocalDevice*, unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestInfo(CPNS::IBaseLocalDevice*, unsigned short request, unsigned short packed,
                                       unsigned short in, unsigned short control) override;
    bool OnBaseLocalDevice_RequestInputModifierValueRange(CPNS::IBaseLocalDevice*, unsigned short,
                                                          unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestInputSelectorValueText(CPNS::IBaseLocalDevice*, unsigned short request,
                                                         unsigned short in, unsigned short control,
                                                         unsigned short item) override;
    bool OnBaseLocalDevice_RequestCurrentValue(CPNS::IBaseLocalDevice*, unsigned short request,
                                               unsigned short kind, unsigned short in, unsigned short control,
                                               unsigned short index) override;
    bool OnBaseLocalDevice_RequestControlMapping(CPNS::IBaseLocalDevice*, unsigned short, unsigned short,
                                                 unsigned short) override {
        return false;
    }
    void OnInput_Message(CPNS::IInput*, const CPNS::IInput_Message& message) override;
    void OnInput_SourceChange(CPNS::IInput*, unsigned short, int) override {}
    void OnInput_QueryCurrentValues(CPNS::IInput*, const CPT::CEndPoint&) override {}

    // The learning announcement of control `number`, as the module sends it while learning is on.
    void Announce(unsigned short number);
    int Raw(unsigned short number);
    int Dev() { return m_device->GetDeviceID().GetNetworkID(); }

    CPNS::IBaseLocalDevice* m_device;
    CPNS::IInput* m_input;

  private:
    CMixerControl* Find(int kind, unsigned short number);
    std::string Text(const CMixerControl& c) const;

    std::mutex m_mutex;
    std::vector<CMixerControl> m_controls;
};

// The library instance with the mixer, started, and an endpoint of the transport on 127.0.0.1 (any port).
// With `bank`, a third sub-device "Bank" with input "Parameters" holds those controls.
class CMixer : public CPNS::ICHAI_SignalNotificationHandler {
  public:
    explicit CMixer(std::string token = "", std::vector<CMixerControl> bank = {});
    ~CMixer();

    CPNS::Osc::CNetAddress Address() const { return m_server->Address(); }
    std::string Endpoint() const { return Address().ToString(); }

    CPNS::ICHAI* m_chai;
    std::unique_ptr<CMixerDevice> m_desk, m_strip1, m_strip2, m_bank;
    void OnCHAI_Signal(CPNS::ICHAI*, unsigned short signal, unsigned short value) override;
    // The values of the learning signals received so far.
    std::vector<int> Signals();

  private:
    std::mutex m_mutex;
    std::vector<int> m_signals;
    CPNS::Osc::CControllerBackend m_backend;
    std::unique_ptr<CPNS::Osc::COscServer> m_server;
};

}  // namespace ctltest
