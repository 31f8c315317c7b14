// An input of a local device and the messages delivered to it.
#pragma once

#include <cstdint>
#include <memory>

#include "chai/objects.h"

namespace chai {

class CDevice;

// Refers back to its CDevice for the network id, the declared flag and the library lock. The
// number and capabilities are fixed at construction, so their getters need no lock; the name,
// option, handler and deleted flag are guarded by the network mutex.
class CInput final : public CPNS::IInput {
  public:
    CInput(CDevice& device, unsigned short number, unsigned long caps, const CPT::UTF8String& name)
        : m_device(device), m_number(number), m_caps(caps), m_name(name) {}

    CPNS::IBaseLocalDevice* GetDevice() override;
    unsigned short GetInputNumber() override { return m_number; }
    CPT::UTF8String GetName() override;
    bool SetInputOption(unsigned long option) override;
    bool RefreshModifierValue(
        unsigned short control, unsigned short index, const CPNS::Value& value, const CPT::UTF8String& text,
        const CPT::UTF8String& text2,
        CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> attributes) override;
    bool RefreshSelectorValue(
        unsigned short control, unsigned short index, unsigned short item, const CPT::UTF8String& text,
        CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> attributes) override;
    bool RefreshTextValue(
        unsigned short control, unsigned short index, const CPT::UTF8String& text,
        CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> attributes) override;
    bool RegisterNotificationHandler(CPNS::IInput_NotificationHandler* handler) override;
    bool UnregisterNotificationHandler(CPNS::IInput_NotificationHandler* handler) override;

    CDevice& Device() const { return m_device; }
    unsigned short Number() const { return m_number; }
    unsigned long Caps() const { return m_caps; }
    const CPT::UTF8String& NameLocked() const { return m_name; }  // with the network's mutex held

    // Guarded (network.h).
    bool m_deleted = false;
    unsigned long m_option = 0;
    // Borrowed, and set to null when the device is removed, so a registration ends with its device
    // at the latest.
    CPNS::IInput_NotificationHandler* m_handler = nullptr;

  private:
    template <typename Fill>
    bool Push(std::int32_t kind, unsigned short control, unsigned short index, unsigned short attributes,
              Fill fill);

    CDevice& m_device;
    const unsigned short m_number;
    const unsigned long m_caps;
    // GetName copies it under the network mutex, while NameLocked hands out a reference to be read
    // just as long as the caller holds that mutex.
    CPT::UTF8String m_name;  // guarded
};

// One controller message as the input's handler sees it.
class CInputMessage final : public CPNS::IInput_Message,
                            public CPNS::IEventMessage,
                            public CPNS::IModifierMessage,
                            public CPNS::ISelectorMessage,
                            public CPNS::ITextMessage {
  public:
    // One object serves every message type, so the type decides which getters have a meaning. A
    // handler picks its view through the As methods, which return null when the type does not
    // match.
    unsigned short GetMessageType() const override { return m_type; }
    const CPNS::IEventMessage* AsEventMessage() const override { return Is(CPNS::Enums::IMT_Event); }
    const CPNS::IModifierMessage* AsModifierMessage() const override { return Is(CPNS::Enums::IMT_Modifier); }
    const CPNS::ISelectorMessage* AsSelectorMessage() const override { return Is(CPNS::Enums::IMT_Selector); }
    const CPNS::ITextMessage* AsTextMessage() const override { return Is(CPNS::Enums::IMT_Text); }

    unsigned short GetEventCode() const override { return m_value; }
    unsigned short GetIndex() const override { return m_index; }
    bool IsRelative() const override { return m_relative; }
    // Modifier, selector and text numbers share m_control, since a message is of one type at a
    // time.
    unsigned short GetModifierNumber() const override { return m_control; }
    // A relative change uses the same unsigned field: a delta of -1 is held as 65535, and
    // IsRelative tells the handler to read it as a delta.
    CPNS::Value GetValue() const override { return CPNS::Value(m_value, 0); }
    unsigned short GetSelectorNumber() const override { return m_control; }
    unsigned short GetSelectorValue() const override { return m_value; }
    unsigned short GetTextNumber() const override { return m_control; }
    CPT::UTF8String GetText() const override { return m_text; }

    unsigned short m_type = 0;
    unsigned short m_control = 0;
    unsigned short m_index = 0;
    unsigned short m_value = 0;  // event code, raw value or delta, selector value
    bool m_relative = false;
    CPT::UTF8String m_text;

  private:
    // Returns this, as whichever view is asked for, when the message is of that type.
    struct CView {
        // Null when the type did not match, and the conversion then gives a null pointer.
        // Otherwise the implicit upcast adjusts the address to the T base, which multiple
        // inheritance makes necessary.
        const CInputMessage* self;
        template <typename T>
        operator const T*() const {  // NOLINT: the conversion is the point
            return self;
        }
    };
    // With m_type at IMT_Text, AsTextMessage gets this object and the other three get null.
    CView Is(unsigned short type) const { return CView{m_type == type ? this : nullptr}; }
};

}  // namespace chai
