// CDynLocalDevice: a local device in the tree of devices. It owns its inputs and its child devices, creates
// children as sub-devices of the library, finds devices by their sub-device number, removes them, and offers
// host events to its inputs.
//
// Sub-device numbers: the track device of host track t is (t + 1) << 8, the plug-in device at position p of
// track t is ((t + 1) << 8) | (p + 1); the root has whatever number the library reports for it.
#pragma once

#include <cstdint>

#include "devices/chai_local_device.h"

class CDynLocalDevice : public CCHAILocalDevice {
  public:
    using Capabilities = CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long>;

    // Room in the arrays of inputs and children grows by this many entries.
    static constexpr uint16_t kGrowth = 10;

    CDynLocalDevice() = default;
    ~CDynLocalDevice() override;

    // Destroys the children and the inputs and deletes the library device, all under the engine lock; the
    // destructor does the same for whatever is left. The owner of a root device calls it while the device is
    // still whole: once a derived destructor has begun, a library callback could meet a half-destroyed
    // object.
    void DestroyTree();

    bool RequestProperty(uint16_t request, uint16_t property) override;

    // Binds the device to its library device. A concrete device creates its root device when it has none,
    // names it, calls this, then adds its inputs and children.
    virtual void Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device);

    // Adopts an input the caller created; false (not adopted) when the array cannot grow.
    bool AddInput(CCHAIInput* input);
    // Creates the child's library sub-device under this device, initialises the child and adopts it. False,
    // and the child stays the caller's, for a null child, number 0, a number in use in this subtree, or when
    // the library or the array refuses.
    bool AddChild(CDynLocalDevice* child, uint16_t number, Capabilities capabilities);
    // This device or the first descendant (depth first, parent before children) with that number.
    CDynLocalDevice* FindDevice(uint16_t number);
    // Removes and destroys a direct child; with redeclare, the library then announces the tree again. The
    // caller holds the engine lock.
    bool RemoveChild(CDynLocalDevice* child, bool redeclare);
    // Finds the device with that number from here down and has its parent remove it; a device without a
    // parent (the root) is never removed this way.
    bool RemoveChildById(uint16_t number, bool redeclare);
    // Offers a host event to the inputs in order; true at the first that takes it.
    bool NotifyParameterChanged(uint32_t code);

    CDynLocalDevice* GetParent() const { return m_parent; }
    uint16_t ChildCount() const { return m_childCount; }
    CDynLocalDevice* ChildAt(uint16_t i) const { return m_children[i]; }
    uint16_t InputCapacity() const { return m_inputCapacity; }
    uint16_t ChildCapacity() const { return m_childCapacity; }

  protected:
    CDynLocalDevice* m_parent = nullptr;
    uint16_t m_inputCapacity = 0;
    uint16_t m_childCapacity = 0;
    CDynLocalDevice** m_children = nullptr;
    uint16_t m_childCount = 0;
};
