// CCHAILocalDevice: one device of the network library bound to the program. It routes the network's
// exploration requests to the input they name by its input number and lets the concrete device answer
// property requests.
#pragma once

#include <cstdint>

#include "chai/chai.h"

class CCHAIEngine;
class CCHAIInput;

class CCHAILocalDevice : public CPNS::IBaseLocalDevice_NotificationHandler,
                         public CPNS::IBaseLocalDevice_ExplorationNotificationHandler {
  public:
    using ExtendedCapabilities = CPT::CombinedEnums<CPNS::Enums::ExtendedDeviceCapabilities, unsigned short>;

    // A root device declares its sub-devices too; a sub-device does not.
    static constexpr unsigned short kRootExtendedCapabilities = 0x38;
    static constexpr unsigned short kSubDeviceExtendedCapabilities = 0x28;

    CCHAILocalDevice() = default;
    CCHAILocalDevice(const CCHAILocalDevice&) = delete;
    CCHAILocalDevice& operator=(const CCHAILocalDevice&) = delete;

    void OnBaseLocalDevice_Notification(CPNS::IBaseLocalDevice* source, int code) override;
    ~CCHAILocalDevice() override;

    // The concrete device answers the properties it knows with AnswerProperty on m_device.
    virtual bool RequestProperty(uint16_t request, uint16_t property) = 0;

    // Exploration requests.
    bool OnBaseLocalDevice_RequestProperty(CPNS::IBaseLocalDevice* source, unsigned short request,
                                           unsigned short property) override;
    bool OnBaseLocalDevice_RequestInfo(CPNS::IBaseLocalDevice* source, unsigned short request,
                                       unsigned short packed, unsigned short input,
                                       unsigned short control) override;
    bool OnBaseLocalDevice_RequestInputModifierValueRange(CPNS::IBaseLocalDevice* source,
                                                          unsigned short request, unsigned short input,
                                                          unsigned short control) override;
    bool OnBaseLocalDevice_RequestInputSelectorValueText(CPNS::IBaseLocalDevice* source,
                                                         unsigned short request, unsigned short input,
                                                         unsigned short control,
                                                         unsigned short item) override;
    bool OnBaseLocalDevice_RequestCurrentValue(CPNS::IBaseLocalDevice* source, unsigned short request,
                                               unsigned short kind, unsigned short input,
                                               unsigned short control, unsigned short index) override;
    bool OnBaseLocalDevice_RequestControlMapping(CPNS::IBaseLocalDevice* source, unsigned short request,
                                                 unsigned short input, unsigned short control) override;

    // Binds the object to the library's device and to the device's inputs.
    void Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device, CCHAIInput** inputs,
                    uint16_t inputCount);
    // The first input whose library input has that number, or null.
    CCHAIInput* FindInput(uint16_t number) const;

    CPNS::IBaseLocalDevice* GetDevice() const { return m_device; }
    CCHAIEngine* GetEngine() const { return m_engine; }
    uint16_t InputCount() const { return m_inputCount; }
    CCHAIInput* InputAt(uint16_t i) const { return m_inputs[i]; }

  protected:
    // Device notification hooks; only OnActivated and OnDeactivated have a meaning.
    virtual void OnNotificationHook1() {}
    virtual void OnNotificationHook2() {}
    virtual void OnNotificationHook3() {}
    virtual void OnActivated() {}
    virtual void OnDeactivated() {}
    virtual void OnNotificationHook6() {}
    virtual void OnNotificationHook7() {}

    // Unregisters from the library's device and deletes it; the destructor's work, also run earlier by a
    // derived class that must do it under the engine lock.
    void ReleaseDevice();

    // The properties a controller may request of a device.
    static constexpr uint16_t kPropertySerialNumber = 256;
    static constexpr uint16_t kPropertyFirmwareVersion = 257;
    static constexpr uint16_t kPropertyDescription = 258;
    static constexpr uint16_t kPropertyVersion = 259;

    // The text a device without a serial number, firmware version or description answers for it; false
    // (and `text` untouched) for any other property.
    static bool PlaceholderProperty(uint16_t property, CPT::UTF8String* text);

    // The end of every RequestProperty: answers `text` when the property is `known`, traces the outcome
    // under the device class's name, and returns `known`.
    bool FinishPropertyRequest(const char* deviceClass, uint16_t request, uint16_t property, bool known,
                               const CPT::UTF8String& text);

    CCHAIEngine* m_engine = nullptr;
    CPNS::IBaseLocalDevice* m_device = nullptr;
    CCHAIInput** m_inputs = nullptr;
    uint16_t m_inputCount = 0;
    ExtendedCapabilities m_extendedCapabilities{kRootExtendedCapabilities};
};
