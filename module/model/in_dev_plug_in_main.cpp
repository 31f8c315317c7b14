/*
 * Serves one plug-in's input: its title, a program selector and an unload selector, the last two
 * added only when the host's answers allow them. The track and position stored in Initialize
 * address the plug-in in later host calls, so programs and names are read from the host when
 * needed. Host events come in through ParameterChanged and go out as selector values, while
 * received selections go to the host. An unload may end the owning device, so OnInput_Message
 * brackets message handling with the owner's callback calls.
 */
#include "model/in_dev_plug_in_main.h"

#include "base/records.h"
#include "base/trace.h"
#include "model/plug_in_device.h"

namespace {

constexpr uint16_t kProfileCaption = 0x400;
constexpr uint16_t kProfileUnload = 0x40;
constexpr uint16_t kTitleControl = 0xFFFD;
constexpr const char* kUnloadText = "Unload now";

const char* RelativeMark(const CPNS::IModifierMessage& message) {
    return message.IsRelative() ? ", rel" : "";
}

}  // namespace

void CInDevPlugInMain::Initialize(int32_t track, int32_t position, CCHAIEngine* engine,
                                  CPNS::IBaseLocalDevice* device) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::Initialize(%d,%d) start\n", track, position);
    // Kept because the program and unload calls made after Initialize have no other way to tell
    // the host which plug-in is meant.
    m_track = track;
    m_position = position;
    CHostPort* host = Host(engine);

    // Asked with the plug-in's own track, so that every plug-in's input carries its own name; a host that
    // reads the position alone answers as it always did.
    std::string name;
    std::string caption;
    // Without a host the name and caption stay empty and m_programCount keeps the value it had.
    if (host != nullptr) {
        name = host->PlugInInputName(track, position);
        caption = host->PlugInTitle(track, position);
        m_programCount = host->ProgramCount(track, position);
    }
    AddControl(
        {ControlKind::Text, kTitleControl, 0, kProfileCaption, caption.c_str(), nullptr, nullptr, nullptr});
    // With no programs the selector is not offered. GetSelectorItemIndexMax depends on this: it
    // subtracts one from the count, and 0 would turn into 65535.
    if (m_programCount > 0) {
        AddControl({ControlKind::Selector, kProgramControl, 0, 0, "Program", nullptr, nullptr, nullptr});
    }
    // The track is asked first, with position -1, and must answer above 0; only then is the
    // plug-in asked. An answer of 0 therefore rules out unloading when it comes from the track,
    // but not when it comes from the plug-in.
    if (QueryFeature(engine, track, -1, QV_FEATURE_TK_UNLOAD_PLG) > 0) {
        // The plug-in's own answer only needs not to be negative.
        if (QueryFeature(engine, track, position, QV_FEATURE_PLG_UNLOAD) >= 0) {
            AddControl({ControlKind::Selector, kUnloadControl, 0, kProfileUnload, "Unload PlugIn", nullptr,
                        nullptr, nullptr});
        }
    }
    // The input goes by the plug-in's input name, while the title is shown by the text control
    // above.
    CCHAIInput::Initialize(engine, device, kCapabilities, name.c_str(), kInputOption);
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::Initialize(%d,%d) end\n", track, position);
}

void CInDevPlugInMain::OnInput_Message(CPNS::IInput* source, const CPNS::IInput_Message& message) {
    // The local copy makes sure that the enter and leave calls reach the same device, even if
    // m_owner changes while the message is handled. An input without an owner has no device to
    // hold and skips the bracket.
    CPlugInDevice* owner = m_owner;
    if (owner == nullptr) {
        CCHAIInput::OnInput_Message(source, message);
        return;
    }
    // Must come before the message is handled: a selection can make the host unload the plug-in
    // during the call, and the device has to last until the matching LeaveCallback.
    owner->EnterCallback();
    CCHAIInput::OnInput_Message(source, message);
    // May destroy the device and this input with it: nothing of either is touched below.
    owner->LeaveCallback();
}

bool CInDevPlugInMain::ParameterChanged(uint32_t code) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::ParameterChanged(0x%x) start\n", code);
    // The low half of the code is the event, the high half the new value. 0x00050000 is event 0
    // with value 5, so program 5 is reported; 0x00000001 is event 1, the unload selector, with
    // value 0.
    const uint32_t event = code & 0xFFFF;
    const uint16_t number = event == 0 ? kProgramControl : kUnloadControl;
    // Events above 1 also get the unload number in the line before, so they have to be turned away
    // here. A selector that Initialize left out is refused as well.
    if (event > 1 || FindControl(ControlKind::Selector, number) < 0) {
        TraceMessage(kTraceUserExit, "CInDevPlugInMain::ParameterChanged(0x%x) abort\n", code);
        return false;
    }
    // The value comes from the event itself; the host is not asked for its current program.
    SendSelectorValue(number, static_cast<uint16_t>(code >> 16));
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::ParameterChanged(0x%x) end\n", code);
    return true;
}

uint16_t CInDevPlugInMain::GetSelectorItemIndexMax(uint16_t control) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetSelectorItemIndexMax(%d) start\n", control);
    // The highest index, not the count: 128 programs give 127. The unload selector has a single
    // item, so its highest index is 0.
    const uint16_t result = control == kProgramControl ? static_cast<uint16_t>(m_programCount - 1) : 0;
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetSelectorItemIndexMax(%d)=%d\n", control, result);
    return result;
}

// Asks the host for each name when it is needed, so a renamed program shows up at the next
// request. Without a host the name is empty.
std::string CInDevPlugInMain::ProgramName(int32_t program) {
    CHostPort* host = Host(m_engine);
    return host != nullptr ? host->ProgramName(m_track, m_position, program) : std::string();
}

// A program's value equals its index. The unload selector gives value 0 and the same text whatever
// item is asked for. For other controls the outputs stay unwritten.
bool CInDevPlugInMain::GetSelectorItem(uint16_t control, uint16_t item, uint16_t* itemValue,
                                       CPT::UTF8String* itemText) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetSelectorItem(%d,%d) start\n", control, item);
    bool result = false;
    if (control == kProgramControl) {
        *itemValue = item;
        *itemText = CPT::UTF8String(ProgramName(item));
        result = true;
    } else if (control == kUnloadControl) {
        *itemValue = 0;
        *itemText = kUnloadText;
        result = true;
    }
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetSelectorItem(%d,%d)=%d\n", control, item,
                 result ? 1 : 0);
    return result;
}

// This input adds no modifier, so value and text are left as they were.
bool CInDevPlugInMain::GetModifierCurrentValue(uint16_t control, uint16_t index, CPNS::Value* /*value*/,
                                               CPT::UTF8String* /*text*/, CPT::UTF8String* /*text2*/,
                                               Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetModifierCurrentValue(%d,%d) start\n", control, index);
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetModifierCurrentValue(%d,%d:%d)=%d\n", control, index,
                 0, 0);
    return false;
}

bool CInDevPlugInMain::GetSelectorCurrentValue(uint16_t control, uint16_t index, uint16_t* item,
                                               CPT::UTF8String* text, Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetSelectorCurrentValue(%d,%d) start\n", control, index);
    bool result = false;
    if (control == kProgramControl) {
        CHostPort* host = Host(m_engine);
        // Without a host this falls back to program 0 with an empty name, and the call still
        // succeeds.
        const int32_t program = host != nullptr ? host->CurrentProgram(m_track, m_position) : 0;
        *item = static_cast<uint16_t>(program);
        *text = CPT::UTF8String(ProgramName(program));
        // The unload selector below has no state to report: it is an action, so its one item
        // always stands as the current one.
        result = true;
    } else if (control == kUnloadControl) {
        *item = 0;
        *text = kUnloadText;
        result = true;
    }
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetSelectorCurrentValue(%d,%d:%d)=%d\n", control, index,
                 item != nullptr ? *item : 0, result ? 1 : 0);
    return result;
}

// The title was given as a caption in Initialize; there is no current text to report for it.
bool CInDevPlugInMain::GetTextCurrentValue(uint16_t control, uint16_t index, CPT::UTF8String* text,
                                           Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetTextCurrentValue(%d,%d) start\n", control, index);
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::GetTextCurrentValue(%d,%d:\"%s\")=%d\n", control, index,
                 text != nullptr ? text->c_str() : "", 0);
    return false;
}

// Traced and declined, relative or not.
bool CInDevPlugInMain::OnModifierMessage(const CPNS::IModifierMessage& message) {
    const uint16_t control = message.GetModifierNumber();
    const uint16_t raw = message.GetValue().GetRawValue();
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::OnModifierMessage(%d,%d%s) start\n", control, raw,
                 RelativeMark(message));
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::OnModifierMessage(%d,%d%s)=%d\n", control, raw,
                 RelativeMark(message), 0);
    return false;
}

// The selected value matters for the program only. For the unload selector the message itself is
// the command, whatever value it carries.
bool CInDevPlugInMain::OnSelectorMessage(const CPNS::ISelectorMessage& message) {
    const uint16_t control = message.GetSelectorNumber();
    const uint16_t selected = message.GetSelectorValue();
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::OnSelectorMessage(%d,%d) start\n", control, selected);
    CHostPort* host = Host(m_engine);
    bool result = false;
    if (control == kProgramControl) {
        if (host != nullptr) {
            host->SelectProgram(m_track, m_position, selected);
        }
        // True means that the control is one of the two handled here, not that the host carried
        // out the change.
        result = true;
    } else if (control == kUnloadControl) {
        // The device goes when the host reports the unload, which may happen before this call returns.
        if (host != nullptr) {
            host->UnloadPlugIn(m_track, m_position);
        }
        result = true;
    }
    // Uses locals only. After an unload the host may already have reported the plug-in gone, so no
    // member is read from here on.
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::OnSelectorMessage(%d,%d)=%d\n", control, selected,
                 result ? 1 : 0);
    return result;
}

// Declined for the title too: received text does not rename the plug-in.
bool CInDevPlugInMain::OnTextMessage(const CPNS::ITextMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::OnTextMessage(%d) start\n", message.GetTextNumber());
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::OnTextMessage(%d)=%d\n", message.GetTextNumber(), 0);
    return false;
}

// Events and a lost source are traced only; the program and the plug-in stay as they are.
void CInDevPlugInMain::OnEventMessage(const CPNS::IEventMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::OnEventMessage(%x)\n", message.GetEventCode());
}

void CInDevPlugInMain::OnSourceLost(unsigned short x) {
    TraceMessage(kTraceUserExit, "CInDevPlugInMain::OnSourceLost(%x)\n", x);
}
