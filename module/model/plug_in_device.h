// CPlugInDevice: one plug-in at one position of one host track, as a sub-device of the track device. It
// carries the main input (title, programs, unloading) and, when the plug-in has parameters, the parameter
// input.
#pragma once

#include <cstdint>

#include <quorvantis/userexit.h>

#include "devices/dyn_local_device.h"

class CPlugInDevice : public CDynLocalDevice {
  public:
    CPlugInDevice(int32_t track, int32_t position) : m_track(track), m_position(position) {}
    ~CPlugInDevice() override;

    void Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) override;
    bool RequestProperty(uint16_t request, uint16_t property) override;
    // A parameter the host reported changed; false when the plug-in has no parameter input.
    bool UpdateParameter(const ParameterRecord& record);

    // An input of this device is inside a library callback that may order the host to unload the plug-in.
    // A removal asked for meanwhile (the host may report the unload at once, from inside that callback)
    // waits until the callback has returned. All three run under the engine lock.
    void EnterCallback() { ++m_callbackDepth; }
    // Ends the callback; when a removal waited for it, the device is destroyed here, together with the input
    // that called, and the caller must not touch either afterwards.
    void LeaveCallback();
    bool IsInCallback() const { return m_callbackDepth > 0; }
    void DeferRemoval() { m_removalDeferred = true; }

    int32_t Track() const { return m_track; }
    int32_t Position() const { return m_position; }

  protected:
    void OnActivated() override;
    void OnDeactivated() override;

  private:
    int32_t m_track;
    int32_t m_position;
    int32_t m_callbackDepth = 0;
    bool m_removalDeferred = false;
};
