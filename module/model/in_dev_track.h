// CInDevTrack: the input of a track device. Its controls show and switch the track's bank and performance
// and load a plug-in into the track, as far as the host offers these functions.
#pragma once

#include <cstdint>
#include <string>

#include "inputs/tarn_ue_input.h"

class CInDevTrack : public CTarnUEInput {
  public:
    void Initialize(int32_t track, CCHAIEngine* engine, CPNS::IBaseLocalDevice* device);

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

    int32_t Track() const { return m_track; }

  private:
    // Whether the host offers a track function (answer above 0).
    bool Offers(CCHAIEngine* engine, const char* token) const;
    // The bank control's current raw value; the bank and count it came from go to the optional outputs.
    uint16_t CurrentBankRaw(int32_t* bank, int32_t* count);
    std::string PerformanceName(int32_t performance);

    int32_t m_track = -1;
};
