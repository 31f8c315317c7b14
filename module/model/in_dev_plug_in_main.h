// CInDevPlugInMain: the first input of a plug-in device. It shows the plug-in's title, selects one of its
// programs and unloads it, as far as the host offers these functions.
#pragma once

#include <cstdint>
#include <string>

#include "inputs/tarn_ue_input.h"

class CPlugInDevice;

class CInDevPlugInMain : public CTarnUEInput {
  public:
    static constexpr uint16_t kProgramControl = 0xFFFD;
    static constexpr uint16_t kUnloadControl = 0xFFFC;

    // The device whose removal waits while this input's callbacks run; may be null.
    explicit CInDevPlugInMain(CPlugInDevice* owner = nullptr) : m_owner(owner) {}

    void Initialize(int32_t track, int32_t position, CCHAIEngine* engine, CPNS::IBaseLocalDevice* device);

    // The base's message handling, with the owning device kept alive until it has returned.
    void OnInput_Message(CPNS::IInput* source, const CPNS::IInput_Message& message) override;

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

    int32_t ProgramCount() const { return m_programCount; }

  private:
    std::string ProgramName(int32_t program);

    int32_t m_track = -1;
    int32_t m_position = -1;
    int32_t m_programCount = 0;
    CPlugInDevice* m_owner;
};
