// CCHAIUserExit: the one object the module creates for the host. It answers the host's opcodes, traces every
// opcode in both directions, keeps what the host says about itself, and as the engine owns the network
// library instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "chai/chai_engine.h"
#include "host/user_exit.h"
#include "host/user_exit_port.h"
#include "model/engine_device.h"

class CCHAIUserExit : public CUserExit, public CCHAIEngine {
  public:
    // Asks the host for its version; nothing here reaches the network library.
    explicit CCHAIUserExit(ExchangeBlock* block);
    ~CCHAIUserExit() override;

    int64_t Dispatch(uint32_t opcode, int64_t a, int64_t b) override;
    int64_t Callback(uint32_t opcode, int64_t a, int64_t b = 0) override;

    // The engine's part: the devices, and the network's notifications, which are only traced.
    bool CreateCopperLanObjects() override;
    void OnConnected() override;
    void OnDisconnected() override;
    void OnNetworkStable() override;
    void OnNetworkChanged() override;
    void OnGroupChanged() override;
    void OnGlobalLearningChanged(bool state) override;

    // What the host said about itself: its version ((major << 16) + minor) from construction on, the texts
    // (UTF-8) once InitUserExit has run.
    int32_t HostVersion() const { return m_hostVersion; }
    const std::string& HostProductName() const { return m_productName; }
    const std::string& HostProductDescription() const { return m_productDescription; }
    const std::string& HostSerialNumber() const { return m_serialNumber; }
    const std::string& HostEngineName() const { return m_engineName; }
    bool IsEngineStarted() const { return m_engineStarted; }
    // The root of the device tree; unbound until InitUserExit has built it.
    CEngineDevice& EngineDevice() { return m_engineDevice; }

  protected:
    int32_t OnMidiData(MidiDataRecord* record) override;
    int32_t OnInitUserExit() override;
    int32_t OnProductName(TextRecord* record) override;
    int32_t OnQueryFeature(FeatureRecord* record) override;
    int32_t OnTempo(double* record) override;

    // The host's notices about tracks and plug-ins, each routed to the device that stands for the subject.
    int32_t OnCurrentPerformance(int32_t track) override;
    int32_t OnSelectPerformance(PairRecord* record) override;
    int32_t OnPlugInCount(int32_t track) override;
    int32_t OnLoadPlugIn(PairRecord* record) override;
    int32_t OnUnloadPlugIn(PairRecord* record) override;
    int32_t OnParameterUpdate(TripleRecord* record) override;
    int32_t OnCurrentBank(int32_t track) override;
    int32_t OnCurrentProgram(PairRecord* record) override;

  private:
    int32_t m_hostVersion = 0;
    std::string m_productName;
    std::string m_productDescription;
    std::string m_serialNumber;
    std::string m_engineName;
    // Read by notices that a host reports at once on a library thread.
    std::atomic<bool> m_engineStarted{false};
    // Declared before the device tree, so that it outlives every device that holds it.
    CUserExitPort m_port{*this};
    CEngineDevice m_engineDevice;
};
