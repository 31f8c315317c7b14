// CCHAIInput: the base of every input. It owns the input's control declarations, binds them to an input of
// the library, answers the network's exploration and value requests, echoes accepted changes, and merges
// modifier refreshes over a short window before they go to the network.
#pragma once

#include <cstdint>

#include "chai/chai.h"
#include "inputs/control_def.h"
#include "inputs/control_index.h"
#include "inputs/pending_refresh.h"

class CCHAIEngine;

class CCHAIInput : public CPNS::IInput_NotificationHandler, public CPNS::ICHAI_Timer_NotificationHandler {
  public:
    using Attributes = CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short>;
    using Capabilities = CPT::CombinedEnums<CPNS::Enums::InOutCapabilities, unsigned long>;

    // Every input of the system is created with these.
    static constexpr unsigned long kCapabilities = 0x40004;
    static constexpr uint32_t kInputOption = 0xFFFE;
    // Modifier refreshes wait this long for others to merge with.
    static constexpr unsigned long kRefreshWindowMs = 20;

    CCHAIInput() = default;
    CCHAIInput(const CCHAIInput&) = delete;
    CCHAIInput& operator=(const CCHAIInput&) = delete;

    // Library callbacks.
    void OnInput_Message(CPNS::IInput* source, const CPNS::IInput_Message& message) override;
    void OnInput_SourceChange(CPNS::IInput* source, unsigned short x, int kind) override;
    void OnInput_QueryCurrentValues(CPNS::IInput* source, const CPT::CEndPoint& requester) override;
    ~CCHAIInput() override;

    // A host event offered by the owning device; true when this input took it.
    virtual bool ParameterChanged(uint32_t /*code*/) { return false; }

    // What a derived input supplies: its selectors' items and the current values of its controls.
    virtual uint16_t GetSelectorItemIndexMax(uint16_t control) = 0;
    virtual bool GetSelectorItem(uint16_t control, uint16_t item, uint16_t* itemValue,
                                 CPT::UTF8String* itemText) = 0;
    virtual bool GetModifierCurrentValue(uint16_t control, uint16_t index, CPNS::Value* value,
                                         CPT::UTF8String* text, CPT::UTF8String* text2,
                                         Attributes* attributes) = 0;
    virtual bool GetSelectorCurrentValue(uint16_t control, uint16_t index, uint16_t* item,
                                         CPT::UTF8String* text, Attributes* attributes) = 0;
    virtual bool GetTextCurrentValue(uint16_t control, uint16_t index, CPT::UTF8String* text,
                                     Attributes* attributes) = 0;

    // Changes from the network; true when accepted, which makes the base echo the value read back.
    virtual bool OnModifierMessage(const CPNS::IModifierMessage& /*message*/) { return false; }
    virtual bool OnSelectorMessage(const CPNS::ISelectorMessage& /*message*/) { return false; }
    virtual bool OnTextMessage(const CPNS::ITextMessage& /*message*/) { return false; }
    virtual void OnEventMessage(const CPNS::IEventMessage& /*message*/) {}
    virtual void OnSourceLost(unsigned short /*x*/) {}

    // Expiry of the refresh timer: sends every pending modifier.
    void OnCHAI_Timer(CPNS::ICHAI* source, CPNS::ICHAI_Timer* timer) override;

    // Creates the library's input on the device and binds it. When the library gives no input, the input
    // stays unbound: it answers nothing and sends nothing.
    void Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device, Capabilities capabilities,
                    const char* name, uint32_t inputOption);

    // Appends a copy of the declaration (strings copied); its position, or -1 when the table cannot grow.
    int32_t AddControl(const CControlDef& record);
    // The last declared record with (kind, number), or -1.
    int32_t FindControl(ControlKind kind, uint16_t number) const;

    // Answers to the owning device's requests; true when an answer was sent.
    bool DescribeControl(uint16_t request, ControlKind kind, uint16_t mode, uint16_t number);
    bool DescribeSelectorItem(uint16_t request, uint16_t control, uint16_t item);
    bool AnswerCurrentValue(uint16_t request, ControlKind kind, uint16_t control, uint16_t index);

    // Queues a modifier for the merged refresh.
    void ScheduleModifierRefresh(uint16_t control, uint16_t index);
    // Reads a modifier and sends it at once, with the learning announcement while learning is on.
    void SendModifierValue(uint16_t control, uint16_t index);
    // Reads a selector (always index 0) and sends it under the given index at once.
    void SendSelectorValue(uint16_t control, uint16_t index);

    // A relative modifier message: the current raw value moved by a signed delta, held within 0..65535.
    static uint16_t ApplyRelativeDelta(uint16_t current, int16_t delta);

    CPNS::IInput* GetInput() const { return m_input; }
    bool IsBound() const { return m_input != nullptr; }
    const CControlDef* Controls() const { return m_controls; }
    int32_t ControlCount() const { return m_controlCount; }
    int32_t ControlCapacity() const { return m_controlCapacity; }
    uint32_t PendingRefresh(int slot) const { return m_pendingRefresh.Peek(slot); }

  protected:
    CPNS::IBaseLocalDevice* Device() const { return m_input != nullptr ? m_input->GetDevice() : nullptr; }

    CCHAIEngine* m_engine = nullptr;
    CPNS::IInput* m_input = nullptr;
    CControlDef* m_controls = nullptr;
    int32_t m_controlCapacity = 0;  // as shown: steps of ten
    int32_t m_allocated = 0;        // records m_controls holds: grows geometrically
    int32_t m_controlCount = 0;
    CPNS::ICHAI_Timer* m_refreshTimer = nullptr;
    CPendingRefreshList m_pendingRefresh;

  private:
    int32_t DescribedPosition(ControlKind kind, uint16_t mode, uint16_t number) const;
    void Announce(uint16_t control, uint16_t index);

    CControlIndex m_index;
};
