// CInDevEngine: the input "Engine" of the engine device. Its one working control is the tempo ("BPM"),
// read from and written to the host.
#pragma once

#include <cstdint>

#include "inputs/tarn_ue_input.h"

class CInDevEngine : public CTarnUEInput {
  public:
    // The host event code of a tempo change.
    static constexpr uint32_t kTempoEvent = 0xFFFF0000;
    static constexpr uint16_t kTempoControl = 0xFFFD;

    void Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device);

    bool ParameterChanged(uint32_t code) override;
    uint16_t GetSelectorItemIndexMax(uint16_t control) override;
    bool GetSelectorItem(uint16_t control, uint16_t item, uint16_t* itemValue,
                         CPT::UTF8String* itemText) override;
    bool GetModifierCurrentValue(uint16_t control, uint16_t index, CPNS::Value* value, CPT::UTF8String* text,
                                 CPT::UTF8String* text2, Attributes* attributes) override;
    bool GetSelectorCurrentValue(uint16_t control, uint16_t index, uint16_t* item, CPT::UTF8String* text,
                                 Attributes* attributes) override;
    bool GetTextCurrentValue(uint16_t control, uint16_t index, CPT::UTF8String* text,
                             Attributes* attributes) override;
    bool OnModifierMessage(const CPNS::IModifierMessage& message) override;
    bool OnSelectorMessage(const CPNS::ISelectorMessage& message) override;
    bool OnTextMessage(const CPNS::ITextMessage& message) override;
    void OnEventMessage(const CPNS::IEventMessage& message) override;
    void OnSourceLost(unsigned short x) override;

  private:
    // The host's tempo in BPM; 0.0 when the host does not write it.
    double HostTempo();
};
