// Devices of the tests' own on a recording library.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/dyn_local_device.h"
#include "fake_chai.h"
#include "test_input.h"
#include "traced_test.h"

// A device that names itself, creates its root device when it has none, records its hooks and its
// destruction, and lets the test add inputs and children while it initialises.
class CTestDevice : public CDynLocalDevice {
  public:
    using Build = std::function<void(CTestDevice&)>;

    // `build` is only stored here; Initialize runs it. The log is borrowed and must outlive the
    // device, because the destructor writes to it.
    CTestDevice(std::string label, std::vector<std::string>* log, Build build = {})
        : m_label(std::move(label)), m_log(log), m_build(std::move(build)) {}
    // Runs before the base class destructor, so a device's own entry precedes those of the
    // children and inputs destroyed with it.
    ~CTestDevice() override { m_log->push_back("~" + m_label); }

    // AddChild passes the sub-device it created; only a root comes here with null. `build` runs
    // last because NewInput needs the engine and device that the base binds.
    void Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) override {
        if (device == nullptr) {
            device = engine->m_chai->CreateLocalDevice(1);
        }
        device->SetName(m_label.c_str());
        CDynLocalDevice::Initialize(engine, device);
        if (m_build) {
            m_build(*this);
        }
    }
    bool RequestProperty(uint16_t request, uint16_t property) override {
        if (property != 256) {
            return false;
        }
        m_device->AnswerProperty(request, "SN-1");
        return true;
    }

    // The control is declared before Initialize. The device owns the input from AddInput on, so
    // the pointer returned is good only while the device lives. The input is added even when the
    // library refused to create its side of it.
    CTestInput* NewInput(const std::string& label) {
        auto* input = new CTestInput();
        input->m_label = label;
        input->m_destroyed = m_log;
        input->Declare(ControlKind::Modifier, 0xFFFD, "Gain");
        input->Initialize(m_engine, m_device, CCHAIInput::kCapabilities, label.c_str(),
                          CCHAIInput::kInputOption);
        AddInput(input);
        return input;
    }
    uint16_t Number() { return m_device->GetDeviceID().GetSubDeviceNumber(); }
    unsigned short ExtendedCapabilitiesSet() { return static_cast<fake::Device*>(m_device)->m_extcaps; }

    std::vector<std::string> m_hooks;

  protected:
    void OnNotificationHook1() override { m_hooks.push_back("1"); }
    void OnNotificationHook2() override { m_hooks.push_back("2"); }
    void OnNotificationHook3() override { m_hooks.push_back("3"); }
    void OnActivated() override { m_hooks.push_back("activated"); }
    void OnDeactivated() override { m_hooks.push_back("deactivated"); }
    void OnNotificationHook6() override { m_hooks.push_back("6"); }
    void OnNotificationHook7() override { m_hooks.push_back("7"); }

  private:
    std::string m_label;
    std::vector<std::string>* m_log;
    Build m_build;
};

class DeviceTest : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        m_engine.m_chai = &m_chai;
    }
    // The devices go first, while the engine still has its library, since destroying them locks
    // the engine and deletes their library devices.
    void TearDown() override {
        m_root.reset();
        m_engine.m_chai = nullptr;
    }
    CTestDevice& Root(CTestDevice::Build build = {}) {
        m_root = std::make_unique<CTestDevice>("root", &m_log, std::move(build));
        m_root->Initialize(&m_engine, nullptr);
        return *m_root;
    }
    // Returns an uninitialised device that the caller owns until an AddChild with it returns true.
    CTestDevice* Child(const std::string& label, CTestDevice::Build build = {}) {
        return new CTestDevice(label, &m_log, std::move(build));
    }
    // The names of the library calls in order, since the recorder was last cleared.
    std::vector<std::string> Ops() {
        std::vector<std::string> out;
        for (const fake::Call& c : m_chai.m_recorder.Calls()) {
            out.push_back(c.op);
        }
        return out;
    }
    fake::Device* Fake(CTestDevice& device) { return static_cast<fake::Device*>(device.GetDevice()); }

    fake::Chai m_chai;
    CTestEngine m_engine;
    std::vector<std::string> m_log;
    // Declared last, so it is destroyed before the log, engine and library it uses.
    std::unique_ptr<CTestDevice> m_root;
};

using Strings = std::vector<std::string>;
using Numbers = std::vector<int64_t>;
