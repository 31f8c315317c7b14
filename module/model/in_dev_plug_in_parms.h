// CInDevPlugInParms: the parameter input of a plug-in device, one modifier per plug-in parameter. It keeps a
// copy of every parameter's value and display text, renewed from the host's notices.
#pragma once

#include <cstdint>
#include <vector>

#include <quorvantis/userexit.h>

#include "inputs/tarn_ue_input.h"
#include "model/plug_in_parm.h"

class CInDevPlugInParms : public CTarnUEInput {
  public:
    // Parameter i is modifier 0xFFFD - i; the numbers end at 0x8001.
    static constexpr int32_t kMaxParameters = 32765;
    static constexpr uint16_t kFirstControl = 0xFFFD;

    void Initialize(int32_t track, int32_t position, CCHAIEngine* engine, CPNS::IBaseLocalDevice* device);
    // Takes the host's record of parameter `index` into the copy; with notify, refreshes its modifier. False
    // when nothing was written: an index outside 0..32764, or (with notify) a value equal to the one held.
    bool UpdateParameter(const ParameterRecord& record, bool notify);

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

    const std::vector<CPlugInParm>& Parms() const { return m_parms; }

  private:
    // The parameter a modifier number stands for, or -1 when it holds none.
    int32_t ParameterOf(uint16_t control) const;

    int32_t m_track = -1;
    int32_t m_position = -1;
    std::vector<CPlugInParm> m_parms;
};
