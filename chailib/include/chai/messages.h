// Input messages: what a controller sends to an input, as the input's notification handler receives it.
// A message object lives for the duration of the OnInput_Message callback only; copy what you keep.
#pragma once

#include "chai/enums.h"
#include "chai/types.h"

namespace CPNS {

class IEventMessage {
  public:
    virtual unsigned short GetEventCode() const = 0;

  protected:
    ~IEventMessage() = default;
};

class IModifierMessage {
  public:
    virtual unsigned short GetIndex() const = 0;
    virtual bool IsRelative() const = 0;  // then GetValue() carries a signed 16-bit delta
    virtual unsigned short GetModifierNumber() const = 0;
    virtual Value GetValue() const = 0;

  protected:
    ~IModifierMessage() = default;
};

class ISelectorMessage {
  public:
    virtual unsigned short GetIndex() const = 0;
    virtual unsigned short GetSelectorNumber() const = 0;
    virtual unsigned short GetSelectorValue() const = 0;

  protected:
    ~ISelectorMessage() = default;
};

class ITextMessage {
  public:
    virtual unsigned short GetIndex() const = 0;
    virtual unsigned short GetTextNumber() const = 0;
    virtual CPT::UTF8String GetText() const = 0;

  protected:
    ~ITextMessage() = default;
};

class IInput_Message {
  public:
    // Enums::InputMessageTypes: 0x8100 event, 0x8200 modifier, 0x8300 selector, 0x8700 text.
    virtual unsigned short GetMessageType() const = 0;
    // Each view is null unless the message is of its type.
    virtual const IEventMessage* AsEventMessage() const = 0;
    virtual const IModifierMessage* AsModifierMessage() const = 0;
    virtual const ISelectorMessage* AsSelectorMessage() const = 0;
    virtual const ITextMessage* AsTextMessage() const = 0;

  protected:
    ~IInput_Message() = default;
};

}  // namespace CPNS
