// A local device of an instance, root or sub-device, with its inputs and the answers to exploration requests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "chai/objects.h"

namespace chai {

// Declared only, because this header uses both types just through references and shared pointers;
// code that looks inside them includes their own headers.
class CInstance;
class CInput;

// One device, owned through shared pointers so that queued work can keep it alive. Its identity is
// fixed at construction, while name, handlers, inputs and children change under the locks. The
// pointers it hands out through the public interface are borrowed.
class CDevice final : public CPNS::ILocalDevice, public std::enable_shared_from_this<CDevice> {
  public:
    // Only stores its arguments. The creator must add the device to the instance's list and to the
    // parent's children, as CreateSubDevice does.
    CDevice(CInstance& instance, std::int32_t networkId, unsigned short subDevice, CDevice* parent,
            unsigned long caps)
        : m_instance(instance),
          m_networkId(networkId),
          m_subDevice(subDevice),
          m_parent(parent),
          m_caps(caps) {}

    CPNS::ICHAI* GetCHAI() override;
    CPNS::ILocalDevice* CreateSubDevice(
        unsigned short subDevice,
        CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long> caps) override;
    bool RegisterExplorationHandler(CPNS::IBaseLocalDevice_ExplorationNotificationHandler* handler) override;
    // Built from two constant fields, so it needs no lock.
    CPT::CDeviceID GetDeviceID() override { return CPT::CDeviceID(m_networkId, m_subDevice); }
    bool SetExtendedDeviceCapabilities(
        CPT::CombinedEnums<CPNS::Enums::ExtendedDeviceCapabilities, unsigned short> caps) override;
    bool SetName(const CPT::UTF8String& name) override;
    CPNS::IInput* CreateInput(CPT::CombinedEnums<CPNS::Enums::InOutCapabilities, unsigned long> caps,
                              const CPT::UTF8String& name) override;
    // True also when the device is not declared and nothing was sent; false means it is deleted.
    bool SendInputMessage(unsigned short code, unsigned short input, unsigned short x, unsigned short control,
                          unsigned short index, const CPT::UTF8String& text,
                          const CPT::CEndPoint& to) override;
    // This and the other answers must be called on the thread that runs the request's callback,
    // before that request is over. They return false when the answer was not accepted.
    bool AnswerProperty(unsigned short request, const CPT::UTF8String& text) override;
    bool AnswerModifierInfo(
        unsigned short request, unsigned short control, unsigned short indexCount,
        const CPT::UTF8String& name, unsigned short c16, const CPT::UTF8String& lowText,
        const CPT::UTF8String& midText, const CPT::UTF8String& highText, unsigned long c32,
        unsigned short position,
        CPT::CombinedEnums<CPNS::Enums::ModifierProfiles, unsigned short> profile) override;
    bool AnswerSelectorInfo(
        unsigned short request, unsigned short control, unsigned short indexCount,
        const CPT::UTF8String& name, unsigned short maxItem, unsigned short position,
        CPT::CombinedEnums<CPNS::Enums::SelectorProfiles, unsigned short> profile) override;
    bool AnswerTextInfo(unsigned short request, unsigned short control, unsigned short indexCount,
                        const CPT::UTF8String& name, unsigned short position,
                        CPT::CombinedEnums<CPNS::Enums::TextProfiles, unsigned short> profile) override;
    bool AnswerSelectorValueText(unsigned short request, unsigned short itemValue,
                                 const CPT::UTF8String& text) override;
    bool AnswerModifierValue(unsigned short request, const CPNS::Value& value, const CPT::UTF8String& text,
                             const CPT::UTF8String& text2) override;
    bool AnswerSelectorValue(unsigned short request, unsigned short item,
                             const CPT::UTF8String& text) override;
    bool AnswerTextValue(unsigned short request, const CPT::UTF8String& text) override;
    bool RegisterNotificationHandler(CPNS::IBaseLocalDevice_NotificationHandler* handler) override;
    bool UnregisterNotificationHandler(CPNS::IBaseLocalDevice_NotificationHandler* handler) override;
    CPNS::IBaseLocalDevice* GetParentDevice() override { return m_parent; }

    CInstance& Instance() { return m_instance; }
    std::int32_t NetworkId() const { return m_networkId; }
    unsigned short SubDevice() const { return m_subDevice; }
    CDevice* Parent() const { return m_parent; }
    unsigned long Caps() const { return m_caps; }
    std::shared_ptr<CInput> FindInput(unsigned short number) const;  // with either lock held

    // Guarded (network.h).
    CPT::UTF8String m_name;
    // Stays 0 until SetExtendedDeviceCapabilities stores a value.
    unsigned short m_extendedCaps = 0;
    // While set, changes, new inputs, new sub-devices and outgoing messages are refused, though
    // the object can live on through shared pointers.
    bool m_deleted = false;
    // While false, SendInputMessage reports success without sending.
    bool m_declared = false;
    // Borrowed, like the exploration handler below: the device never deletes it, so it must
    // outlive its registration.
    CPNS::IBaseLocalDevice_NotificationHandler* m_notificationHandler = nullptr;
    CPNS::IBaseLocalDevice_ExplorationNotificationHandler* m_explorationHandler = nullptr;
    // Owns the inputs. Deleted ones may still be listed, so check m_deleted or go through
    // FindInput.
    std::vector<std::shared_ptr<CInput>> m_inputs;  // creation order
    // Not owning: the instance's device list keeps the children alive, so an entry must be removed
    // before its child is destroyed.
    std::vector<CDevice*> m_children;               // creation order
    // The last number given out, despite the name: 0 means no input yet, and the first one gets 1.
    unsigned short m_nextInput = 0;

  private:
    // The request whose callback runs on this thread, when the answer fits it (this device, that number, that
    // category, not answered yet); otherwise null, after a warning.
    struct CRequestContext* Accept(unsigned short request, int category, const char* what);

    // A plain reference that does not keep the instance alive; work that may run later must hold a
    // shared pointer to it as well.
    CInstance& m_instance;
    const std::int32_t m_networkId;
    const unsigned short m_subDevice;
    CDevice* const m_parent;
    const unsigned long m_caps;
};

// Queues OnBaseLocalDevice_Notification(code) for the device's handler, delivered with the usual checks.
void PostDeviceNotification(const std::shared_ptr<CDevice>& device, int code);

}  // namespace chai
