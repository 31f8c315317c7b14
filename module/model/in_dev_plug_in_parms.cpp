/*
 * Exposes a plug-in's parameters as modifiers and carries values both ways between the host and
 * the controls. Initialize fills m_parms and declares the modifiers. After that, host records
 * enter through UpdateParameter, which renews the copy and asks for a refresh, and
 * GetModifierCurrentValue answers from that copy without asking the host. Moves of a control go
 * through OnModifierMessage to the host but leave the copy alone, so a change shows up once the
 * host reports it back. The selector and text callbacks trace and answer that there is nothing.
 */
#include "model/in_dev_plug_in_parms.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/records.h"
#include "base/trace.h"
#include "model/scaling.h"

namespace {

// Marks relative messages in the trace, because the number printed beside the mark is the
// message's raw value, not the delta.
const char* RelativeMark(const CPNS::IModifierMessage& message) {
    return message.IsRelative() ? ", rel" : "";
}

}  // namespace

void CInDevPlugInParms::Initialize(int32_t track, int32_t position, CCHAIEngine* engine,
                                   CPNS::IBaseLocalDevice* device) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::Initialize(%d,%d) start\n", track, position);
    m_track = track;
    m_position = position;
    CHostPort* host = Host(engine);
    int32_t count = 0;
    if (host != nullptr) {
        // The cap keeps the lowest modifier number at 0xFFFD - 32764 = 0x8001. Parameters past it
        // get neither a copy nor a control here, and a negative count is treated as zero below.
        count = std::min(host->ParameterCount(track, position), kMaxParameters);
    }
    m_parms.resize(static_cast<size_t>(std::max(count, 0)));
    for (int32_t i = 0; i < count; ++i) {
        const ParameterRecord record = host->ParameterInfo(track, position, i);
        const std::string name = TextFieldToUtf8(record.name);
        // Without notify, since this parameter's control is declared only on the next line and
        // there is nothing to refresh yet. The copy lands at record.index while the control number
        // follows i, so the two have to agree.
        UpdateParameter(record, false);
        AddControl({ControlKind::Modifier, static_cast<uint16_t>(kFirstControl - i), 0, 0, name.c_str(),
                    "Min", nullptr, "Max"});
    }
    CCHAIInput::Initialize(engine, device, kCapabilities, "Parameters", kInputOption);
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::Initialize(%d,%d) end\n", track, position);
}

bool CInDevPlugInParms::UpdateParameter(const ParameterRecord& record, bool notify) {
    const int32_t i = record.index;
    if (i < 0 || i >= kMaxParameters) {
        return false;
    }
    const auto at = static_cast<size_t>(i);
    // Only a new value is news; a new display text alone is not.
    if (notify && at < m_parms.size() && m_parms[at].m_value == record.value) {
        return false;
    }
    // A record may name a parameter that was not counted in Initialize. The copy then grows, with
    // default entries in any gap, but no control is added, so ParameterChanged declines an index
    // past the control list.
    if (at >= m_parms.size()) {
        m_parms.resize(at + 1);
    }
    // Bind the reference only after the resize, which may move the elements.
    CPlugInParm& parm = m_parms[at];
    parm.m_value = record.value;
    // The texts are converted only when the host's bytes changed: most updates move the value alone.
    const std::string_view name = ReadTextField(record.name);
    const std::string_view display = ReadTextField(record.display);
    const std::string_view label = ReadTextField(record.label);
    if (name != parm.m_name || display != parm.m_hostDisplay || label != parm.m_hostLabel) {
        parm.m_name.assign(name);
        parm.m_hostDisplay.assign(display);
        parm.m_hostLabel.assign(label);
        parm.m_text = TextFieldToUtf8(record.display);
        // Display "0.5" with label "s" gives "0.5 s"; an empty label, or one that repeats the
        // parameter's name, leaves just the display text.
        if (!label.empty() && label != name) {
            parm.m_text += ' ';
            parm.m_text += TextFieldToUtf8(record.label);
        }
    }
    if (notify) {
        // Comes last, so that a refresh finds the new value and text in the copy.
        ParameterChanged(static_cast<uint32_t>(i));
    }
    return true;
}

// Inverts the numbering of Initialize: 0xFFFD gives 0, 0xFFFB gives 2. The subtraction is signed,
// so 0xFFFF yields -2 and is rejected rather than wrapping to a large index. Callers may index
// m_parms with any result that is not negative.
int32_t CInDevPlugInParms::ParameterOf(uint16_t control) const {
    const int32_t i = kFirstControl - static_cast<int32_t>(control);
    return i >= 0 && static_cast<size_t>(i) < m_parms.size() ? i : -1;
}

// The low half of the code is a position in the control list, which equals the parameter number
// because Initialize adds one modifier per parameter in order. For a selector the high half is a
// zero-based choice, shifted by one to an item: 0x00020000 gives item 3.
bool CInDevPlugInParms::ParameterChanged(uint32_t code) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::ParameterChanged(0x%x) start\n", code);
    const int32_t p = static_cast<int32_t>(code & 0xFFFF);
    if (p >= ControlCount()) {
        TraceMessage(kTraceUserExit, "CInDevPlugInParms::ParameterChanged(0x%x) abort\n", code);
        return false;
    }
    const CControlDef& control = Controls()[p];
    if (control.kind == ControlKind::Modifier) {
        ScheduleModifierRefresh(control.number, 0);
    } else if (control.kind == ControlKind::Selector) {
        SendSelectorValue(control.number, static_cast<uint16_t>((code >> 16) + 1));
    }
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::ParameterChanged(0x%x) end\n", code);
    return true;
}

bool CInDevPlugInParms::GetModifierCurrentValue(uint16_t control, uint16_t index, CPNS::Value* value,
                                                CPT::UTF8String* text, CPT::UTF8String* /*text2*/,
                                                Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetModifierCurrentValue(%d,%d) start\n", control, index);
    const int32_t i = ParameterOf(control);
    if (i < 0) {
        return false;
    }
    const CPlugInParm& parm = m_parms[static_cast<size_t>(i)];
    const uint16_t raw = scaling::ParameterToRaw(parm.m_value);
    value->SetRawValue(raw, 0);
    *text = CPT::UTF8String(parm.m_text);
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetModifierCurrentValue(%d,%d:%d)=%d\n", control, index,
                 raw, 1);
    return true;
}

bool CInDevPlugInParms::OnModifierMessage(const CPNS::IModifierMessage& message) {
    const uint16_t control = message.GetModifierNumber();
    const uint16_t received = message.GetValue().GetRawValue();
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::OnModifierMessage(%d,%d%s) start\n", control, received,
                 RelativeMark(message));
    const int32_t i = ParameterOf(control);
    if (i < 0) {
        return false;
    }
    const double held = m_parms[static_cast<size_t>(i)].m_value;
    // A delta is applied to the raw form of the held value, so relative and absolute messages
    // share the conversion back to a parameter value.
    const uint16_t raw = message.IsRelative() ? ApplyRelativeDelta(scaling::ParameterToRaw(held),
                                                                   message.GetValue().GetRelativeValue())
                                              : received;
    const double value = scaling::RawToParameter(raw);
    // A value that is not a number never equals one, so it is always sent.
    if (value != held) {
        if (CHostPort* host = Host(m_engine)) {
            // The copy stays unchanged here. Were it written now, the host's notice would equal it
            // in UpdateParameter and be dropped, along with the refresh and the new display text.
            host->SetParameter(m_track, m_position, i, value);
        }
    }
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::OnModifierMessage(%d,%d%s)=%d\n", control, received,
                 RelativeMark(message), 1);
    return true;
}

// Initialize declares no selectors, so the highest item index is 0 and the selector callbacks
// below return false, leaving their outputs as they were.
uint16_t CInDevPlugInParms::GetSelectorItemIndexMax(uint16_t control) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetSelectorItemIndexMax(%d) start\n", control);
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetSelectorItemIndexMax(%d)=%d\n", control, 0);
    return 0;
}

bool CInDevPlugInParms::GetSelectorItem(uint16_t control, uint16_t item, uint16_t* /*itemValue*/,
                                        CPT::UTF8String* /*itemText*/) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetSelectorItem(%d,%d) start\n", control, item);
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetSelectorItem(%d,%d)=%d\n", control, item, 0);
    return false;
}

bool CInDevPlugInParms::GetSelectorCurrentValue(uint16_t control, uint16_t index, uint16_t* item,
                                                CPT::UTF8String* /*text*/, Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetSelectorCurrentValue(%d,%d) start\n", control, index);
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetSelectorCurrentValue(%d,%d:%d)=%d\n", control, index,
                 item != nullptr ? *item : 0, 0);
    return false;
}

bool CInDevPlugInParms::GetTextCurrentValue(uint16_t control, uint16_t index, CPT::UTF8String* text,
                                            Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetTextCurrentValue(%d,%d) start\n", control, index);
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::GetTextCurrentValue(%d,%d:\"%s\")=%d\n", control, index,
                 text != nullptr ? text->c_str() : "", 0);
    return false;
}

bool CInDevPlugInParms::OnSelectorMessage(const CPNS::ISelectorMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::OnSelectorMessage(%d,%d) start\n",
                 message.GetSelectorNumber(), message.GetSelectorValue());
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::OnSelectorMessage(%d,%d)=%d\n",
                 message.GetSelectorNumber(), message.GetSelectorValue(), 0);
    return false;
}

bool CInDevPlugInParms::OnTextMessage(const CPNS::ITextMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::OnTextMessage(%d) start\n", message.GetTextNumber());
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::OnTextMessage(%d)=%d\n", message.GetTextNumber(), 0);
    return false;
}

void CInDevPlugInParms::OnEventMessage(const CPNS::IEventMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::OnEventMessage(%x)\n", message.GetEventCode());
}

// Tracing is the whole reaction: the copy and the controls stay as they are.
void CInDevPlugInParms::OnSourceLost(unsigned short x) {
    TraceMessage(kTraceUserExit, "CInDevPlugInParms::OnSourceLost(%x)\n", x);
}
