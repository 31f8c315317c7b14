// CCHAIUserExit: the one object the module creates for the host. It answers the host's opcodes, traces every
// opcode in both directions, keeps what the host says about itself, and as the engine owns the network
// library instance.
#pragma once

#include <cstdint>
#include <string>

#include "chai/chai_engine.h"
#include "host/user_exit.h"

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

  protected:
    int32_t OnMidiData(MidiDataRecord* record) override;
    int32_t OnInitUserExit() override;
    int32_t OnProductName(TextRecord* record) override;
    int32_t OnQueryFeature(FeatureRecord* record) override;

  private:
    int32_t m_hostVersion = 0;
    std::string m_productName;
    std::string m_productDescription;
    std::string m_serialNumber;
    std::string m_engineName;
    bool m_engineStarted = false;
};
