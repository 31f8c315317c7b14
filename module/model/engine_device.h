// CEngineDevice: the root device, standing for the host as a whole. It answers the host's properties, carries
// the engine input with the tempo, and builds one track device per host track below itself.
#pragma once

#include <cstdint>

#include "devices/dyn_local_device.h"

class CEngineDevice : public CDynLocalDevice {
  public:
    CEngineDevice() = default;
    ~CEngineDevice() override;

    // With a null device it creates its own root device. When the library gives none, the device stays
    // unbound, without input or tracks, and the module runs without network devices.
    void Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) override;
    bool RequestProperty(uint16_t request, uint16_t property) override;

  protected:
    void OnActivated() override;
    void OnDeactivated() override;
};
