// CTrackDevice: one host track (a chain of plug-ins) as a sub-device of the engine device. It carries the
// track input and one plug-in device per occupied position, and follows the host's notices about the track.
#pragma once

#include <cstdint>

#include "devices/dyn_local_device.h"

class CPlugInDevice;

class CTrackDevice : public CDynLocalDevice {
  public:
    explicit CTrackDevice(int32_t track) : m_track(track) {}
    ~CTrackDevice() override;

    void Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) override;
    bool RequestProperty(uint16_t request, uint16_t property) override;

    // Changes of the plug-in children; each holds the engine lock for its whole duration. Positions outside
    // 0 to 254 are refused.
    bool AddPlugIn(int32_t position, bool redeclare);
    bool RemovePlugIn(int32_t position, bool redeclare);
    // The first half of a performance switch: drops every plug-in without redeclaring the tree.
    void RemoveAllPlugIns();
    bool RebuildPlugIns(bool redeclare);
    bool OnBankChanged(int32_t bank);
    // The second half of a performance switch: rebuilds, redeclares and refreshes the "Performance" selector.
    void OnPerformanceChanged(int32_t bank);

    // A plug-in device whose removal waited for its input's callback to return asks for it here.
    void FinishDeferredRemoval(CPlugInDevice* plugIn);

    int32_t Track() const { return m_track; }
    bool IsBulkRemoval() const { return m_bulkRemoval; }

  protected:
    void OnActivated() override;
    void OnDeactivated() override;

  private:
    // Removes the plug-in device with that number, or marks it for removal when one of its inputs is
    // inside a callback right now; true when it is gone or will go.
    bool RemovePlugInDevice(uint16_t number);
    uint32_t EventCode(int32_t bank, uint16_t event) const;

    int32_t m_track;
    // Written and read under the engine lock only.
    bool m_bulkRemoval = false;
};
