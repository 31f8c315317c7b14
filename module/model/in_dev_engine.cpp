/*
 * Ties one modifier, the tempo, to the host in three ways. A read takes the host's BPM and scales
 * it to a raw value, a received message is scaled back and written to the host, and a host event
 * schedules a refresh of the control. No tempo is stored here, so the host's value is the one that
 * counts. The selector and text handlers trace the call and decline it.
 */
#include "model/in_dev_engine.h"

#include "base/trace.h"
#include "model/scaling.h"

namespace {

constexpr uint16_t kProfileCaption = 0x400;

const char* RelativeMark(const CPNS::IModifierMessage& message) {
    return message.IsRelative() ? ", rel" : "";
}

}  // namespace

void CInDevEngine::Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) {
    TraceMessage(kTraceUserExit, "CInDevEngine::Initialize() start\n");
    // The caption and the tempo share the number 0xFFFD. They stay apart because a control is
    // looked up by kind and number together, as ParameterChanged does with FindControl.
    AddControl({ControlKind::Text, 0xFFFD, 0, kProfileCaption, "Engine", nullptr, nullptr, nullptr});
    AddControl({ControlKind::Modifier, kTempoControl, 0, 0, "BPM", "1", nullptr, "280"});
    CCHAIInput::Initialize(engine, device, kCapabilities, "Engine", kInputOption);
    TraceMessage(kTraceUserExit, "CInDevEngine::Initialize() end\n");
}

// Asks the host anew on each call, so a relative change starts from the tempo in force at that
// moment.
double CInDevEngine::HostTempo() {
    CHostPort* host = Host(m_engine);
    return host != nullptr ? host->Tempo() : 0.0;
}

bool CInDevEngine::ParameterChanged(uint32_t code) {
    TraceMessage(kTraceUserExit, "CInDevEngine::ParameterChanged(0x%x) start\n", code);
    // The whole 32-bit code has to match; it is not split into an event and a value as the plug-in
    // input does.
    if (code != kTempoEvent) {
        TraceMessage(kTraceUserExit, "CInDevEngine::ParameterChanged(0x%x) abort\n", code);
        return false;
    }
    // A negative result means that the control was not added, so there is nothing to refresh.
    if (FindControl(ControlKind::Modifier, kTempoControl) < 0) {
        return false;
    }
    // The event code carries no tempo, so no value is sent from here; a refresh of index 0 is
    // scheduled instead.
    ScheduleModifierRefresh(kTempoControl, 0);
    TraceMessage(kTraceUserExit, "CInDevEngine::ParameterChanged(0x%x) end\n", code);
    return true;
}

// Initialize adds no selector, so there is no item list to measure and the answer is 0 for every
// control.
uint16_t CInDevEngine::GetSelectorItemIndexMax(uint16_t control) {
    TraceMessage(kTraceUserExit, "CInDevEngine::GetSelectorItemIndexMax(%d) start\n", control);
    TraceMessage(kTraceUserExit, "CInDevEngine::GetSelectorItemIndexMax(%d)=%d\n", control, 0);
    return 0;
}

// On false the item value and text are left unwritten, so a caller must not read them.
bool CInDevEngine::GetSelectorItem(uint16_t control, uint16_t item, uint16_t* /*itemValue*/,
                                   CPT::UTF8String* /*itemText*/) {
    TraceMessage(kTraceUserExit, "CInDevEngine::GetSelectorItem(%d,%d) start\n", control, item);
    TraceMessage(kTraceUserExit, "CInDevEngine::GetSelectorItem(%d,%d)=%d\n", control, item, 0);
    return false;
}

// The index is only traced: the tempo has one value whatever the index. On false neither value nor
// text is written.
bool CInDevEngine::GetModifierCurrentValue(uint16_t control, uint16_t index, CPNS::Value* value,
                                           CPT::UTF8String* text, CPT::UTF8String* /*text2*/,
                                           Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevEngine::GetModifierCurrentValue(%d,%d) start\n", control, index);
    bool result = false;
    uint16_t raw = 0;
    if (control == kTempoControl) {
        // One reading feeds both the raw value and the text, so the two cannot disagree if the
        // host changes its tempo meanwhile. Without a host the reading is 0.0, and the call still
        // succeeds.
        const double bpm = HostTempo();
        raw = scaling::TempoToRaw(bpm);
        value->SetRawValue(raw, 0);
        text->SetFloat64(bpm, 1);
        result = true;
    }
    TraceMessage(kTraceUserExit, "CInDevEngine::GetModifierCurrentValue(%d,%d:%d)=%d\n", control, index, raw,
                 result ? 1 : 0);
    return result;
}

bool CInDevEngine::GetSelectorCurrentValue(uint16_t control, uint16_t index, uint16_t* item,
                                           CPT::UTF8String* /*text*/, Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevEngine::GetSelectorCurrentValue(%d,%d) start\n", control, index);
    TraceMessage(kTraceUserExit, "CInDevEngine::GetSelectorCurrentValue(%d,%d:%d)=%d\n", control, index,
                 item != nullptr ? *item : 0, 0);
    return false;
}

// The caption is given once in Initialize and has no changing value, so even that control is
// declined here.
bool CInDevEngine::GetTextCurrentValue(uint16_t control, uint16_t index, CPT::UTF8String* text,
                                       Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevEngine::GetTextCurrentValue(%d,%d) start\n", control, index);
    TraceMessage(kTraceUserExit, "CInDevEngine::GetTextCurrentValue(%d,%d:\"%s\")=%d\n", control, index,
                 text != nullptr ? text->c_str() : "", 0);
    return false;
}

bool CInDevEngine::OnModifierMessage(const CPNS::IModifierMessage& message) {
    const uint16_t control = message.GetModifierNumber();
    const uint16_t received = message.GetValue().GetRawValue();
    TraceMessage(kTraceUserExit, "CInDevEngine::OnModifierMessage(%d,%d%s) start\n", control, received,
                 RelativeMark(message));
    bool result = false;
    if (control == kTempoControl) {
        uint16_t raw = received;
        // A relative message carries a step, not a target. The step is applied in raw units to the
        // host's scaled current tempo, and the sum is then converted to BPM like an absolute
        // value.
        if (message.IsRelative()) {
            raw = ApplyRelativeDelta(scaling::TempoToRaw(HostTempo()), message.GetValue().GetRelativeValue());
        }
        if (CHostPort* host = Host(m_engine)) {
            host->SetTempo(scaling::RawToTempo(raw));
        }
        // True tells that the control belongs to this input; it is returned even when there was no
        // host to take the tempo.
        result = true;
    }
    // Traces the value as received. For a relative message this is not the raw value that went to
    // the host.
    TraceMessage(kTraceUserExit, "CInDevEngine::OnModifierMessage(%d,%d%s)=%d\n", control, received,
                 RelativeMark(message), result ? 1 : 0);
    return result;
}

// Declined for any number, since this input has no selector to set.
bool CInDevEngine::OnSelectorMessage(const CPNS::ISelectorMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevEngine::OnSelectorMessage(%d,%d) start\n",
                 message.GetSelectorNumber(), message.GetSelectorValue());
    TraceMessage(kTraceUserExit, "CInDevEngine::OnSelectorMessage(%d,%d)=%d\n", message.GetSelectorNumber(),
                 message.GetSelectorValue(), 0);
    return false;
}

bool CInDevEngine::OnTextMessage(const CPNS::ITextMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevEngine::OnTextMessage(%d) start\n", message.GetTextNumber());
    TraceMessage(kTraceUserExit, "CInDevEngine::OnTextMessage(%d)=%d\n", message.GetTextNumber(), 0);
    return false;
}

// Events and a lost source change no state here; both are traced and nothing more.
void CInDevEngine::OnEventMessage(const CPNS::IEventMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevEngine::OnEventMessage(%x)\n", message.GetEventCode());
}

void CInDevEngine::OnSourceLost(unsigned short x) {
    TraceMessage(kTraceUserExit, "CInDevEngine::OnSourceLost(%x)\n", x);
}
