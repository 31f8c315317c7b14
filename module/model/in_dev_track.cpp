/*
 * Maps the bank, performance and plug-in loading functions of one host track onto controls.
 * Initialize asks the host which functions it offers and declares controls to match. Current
 * values, names and counts are read from the host on demand; m_track is the only state the class
 * adds. Control messages become host calls, and changes come back as codes through
 * ParameterChanged, which refreshes the matching control. Selector items are numbered one above
 * the host's indices, which leaves item 0 for the prompt or for no choice.
 */
#include "model/in_dev_track.h"

#include "base/records.h"
#include "base/trace.h"
#include "model/device_numbers.h"
#include "model/scaling.h"

namespace {

constexpr uint16_t kProfileCaption = 0x400;
// Controls of different kinds share these two numbers, so a number identifies a control only
// together with its kind.
constexpr uint16_t kFirst = 0xFFFD;   // "Bank", "Performance", the "Track" caption
constexpr uint16_t kSecond = 0xFFFC;  // "Position", "PlugIn", the "Load PlugIn" caption
constexpr const char* kPlugInPrompt = "Select PlugIn to be loaded";

struct CTrackEvent {
    ControlKind kind;
    uint16_t number;
};
// The index is the event number in the low half of a ParameterChanged code, so the order must
// match what the sender of the codes uses, and the limit of 3 tested there must follow the table's
// length.
constexpr CTrackEvent kEvents[] = {
    {ControlKind::Modifier, kFirst},   // 0: bank
    {ControlKind::Selector, kFirst},   // 1: performance
    {ControlKind::Modifier, kSecond},  // 2: position
    {ControlKind::Selector, kSecond},  // 3: plug-in
};

const char* RelativeMark(const CPNS::IModifierMessage& message) {
    return message.IsRelative() ? ", rel" : "";
}

// Whether a load lands at a position that gets a device: the host puts a plug-in at the position the record
// names or, for -1, at the first free one, and positions from 255 on would never be published.
bool LoadsAtANumberedPosition(CHostPort& host, int32_t track, int32_t position) {
    if (position != -1) {
        return IsNumbered(position);
    }
    if (host.PlugInCount(track) <= kMaxNumbered) {
        return true;  // the first free position is at most the chain's length
    }
    // A longer chain can still have gaps among the numbered positions, so they are probed in turn.
    // With no gap left, the first free position lies beyond them and the load is refused.
    for (int32_t p = 0; p <= kMaxNumbered; ++p) {
        if (!host.PlugInPresent(track, p)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool CInDevTrack::Offers(CCHAIEngine* engine, const char* token) const {
    return QueryFeature(engine, m_track, -1, token) > 0;
}

void CInDevTrack::Initialize(int32_t track, CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) {
    TraceMessage(kTraceUserExit, "CInDevTrack::Initialize(%d) start\n", track);
    // Must precede the Offers calls, which put their question for m_track.
    m_track = track;
    std::string name;
    if (CHostPort* host = Host(engine)) {
        name = host->TrackName(track);
    }
    AddControl({ControlKind::Text, kFirst, 0, kProfileCaption, "Track", nullptr, nullptr, nullptr});
    if (Offers(engine, QV_FEATURE_TK_BANK)) {
        AddControl({ControlKind::Modifier, kFirst, 0, 0, "Bank", "Min", nullptr, "Max"});
    }
    if (Offers(engine, QV_FEATURE_TK_PERF)) {
        AddControl({ControlKind::Selector, kFirst, 0, 0, "Performance", nullptr, nullptr, nullptr});
    }
    if (Offers(engine, QV_FEATURE_TK_LOAD_PLG)) {
        AddControl(
            {ControlKind::Text, kSecond, 0, kProfileCaption, "Load PlugIn", nullptr, nullptr, nullptr});
        // Position depends on two answers: it is declared only if the host offers loading and also
        // lets the position be defined.
        if (Offers(engine, QV_FEATURE_TK_DEFINE_PLG_POS)) {
            AddControl({ControlKind::Modifier, kSecond, 0, 0, "Position", nullptr, nullptr, nullptr});
        }
        AddControl({ControlKind::Selector, kSecond, 0, 0, "PlugIn", nullptr, nullptr, nullptr});
    }
    CCHAIInput::Initialize(engine, device, kCapabilities, name.c_str(), kInputOption);
    TraceMessage(kTraceUserExit, "CInDevTrack::Initialize(%d) end\n", track);
}

// The code packs the track's low byte in bits 24 to 31, a choice in bits 16 to 23 and the event in
// bits 0 to 15. For track 2, 0x02050001 is event 1, the performance selector, with choice 5, sent
// as item 6. Codes for another track or an event past the table are refused.
bool CInDevTrack::ParameterChanged(uint32_t code) {
    TraceMessage(kTraceUserExit, "CInDevTrack::ParameterChanged(0x%x) start\n", code);
    const uint32_t event = code & 0xFFFF;
    if ((code >> 24) != (static_cast<uint32_t>(m_track) & 0xFF) || event > 3) {
        TraceMessage(kTraceUserExit, "CInDevTrack::ParameterChanged(0x%x) abort\n", code);
        return false;
    }
    const CTrackEvent& target = kEvents[event];
    // A function the host did not offer has no control, so its event is declined here.
    if (FindControl(target.kind, target.number) < 0) {
        return false;
    }
    if (target.kind == ControlKind::Modifier) {
        ScheduleModifierRefresh(target.number, 0);
    } else {
        // 0xFF is -1 in a byte and means no choice, giving item 0; without the test, 255 + 1 would
        // send item 256.
        const uint32_t byte = (code >> 16) & 0xFF;
        SendSelectorValue(target.number, static_cast<uint16_t>(byte == 0xFF ? 0 : byte + 1));
    }
    TraceMessage(kTraceUserExit, "CInDevTrack::ParameterChanged(0x%x) end\n", code);
    return true;
}

// Item 0 is extra, so the highest index equals the host's count: five performances make items 0 to
// 5. Without a host, or for another control, the answer is 0.
uint16_t CInDevTrack::GetSelectorItemIndexMax(uint16_t control) {
    TraceMessage(kTraceUserExit, "CInDevTrack::GetSelectorItemIndexMax(%d) start\n", control);
    uint16_t result = 0;
    CHostPort* host = Host(m_engine);
    if (host != nullptr && control == kSecond) {
        result = static_cast<uint16_t>(host->AvailablePlugInCount());
    } else if (host != nullptr && control == kFirst) {
        result = static_cast<uint16_t>(host->PerformanceCount(m_track));
    }
    TraceMessage(kTraceUserExit, "CInDevTrack::GetSelectorItemIndexMax(%d)=%d\n", control, result);
    return result;
}

std::string CInDevTrack::PerformanceName(int32_t performance) {
    CHostPort* host = Host(m_engine);
    return host != nullptr ? host->PerformanceName(m_track, performance) : std::string();
}

bool CInDevTrack::GetSelectorItem(uint16_t control, uint16_t item, uint16_t* itemValue,
                                  CPT::UTF8String* itemText) {
    TraceMessage(kTraceUserExit, "CInDevTrack::GetSelectorItem(%d,%d) start\n", control, item);
    bool result = false;
    if (control == kSecond) {
        *itemValue = item;
        if (item == 0) {
            *itemText = kPlugInPrompt;
        } else {
            CHostPort* host = Host(m_engine);
            // Item n is the host's entry n - 1. Without a host, a record made from that index and
            // -1 stands in, so the name is read the same way in both cases.
            const PlugInEntryRecord entry =
                host != nullptr ? host->AvailablePlugIn(item - 1) : CPlugInEntryRecord(item - 1, -1);
            *itemText = CPT::UTF8String(TextFieldToUtf8(entry.name));
        }
        result = true;
    } else if (control == kFirst) {
        *itemValue = item;
        *itemText = CPT::UTF8String(PerformanceName(item - 1));
        result = true;
    }
    TraceMessage(kTraceUserExit, "CInDevTrack::GetSelectorItem(%d,%d)=%d\n", control, item, result ? 1 : 0);
    return result;
}

// Both pointers must be valid, as they are written on each call. Without a host, bank and count
// are 0 and the raw value is scaled from those.
uint16_t CInDevTrack::CurrentBankRaw(int32_t* bank, int32_t* count) {
    CHostPort* host = Host(m_engine);
    *bank = host != nullptr ? host->CurrentBank(m_track) : 0;
    *count = host != nullptr ? host->BankCount(m_track) : 0;
    return scaling::BankToRaw(*bank, *count);
}

bool CInDevTrack::GetModifierCurrentValue(uint16_t control, uint16_t index, CPNS::Value* value,
                                          CPT::UTF8String* text, CPT::UTF8String* /*text2*/,
                                          Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevTrack::GetModifierCurrentValue(%d,%d) start\n", control, index);
    bool result = false;
    uint16_t raw = 0;
    // Bank is the one modifier with a value to show; for Position the result is false, and value
    // and text stay untouched.
    if (control == kFirst) {
        int32_t bank = 0;
        int32_t count = 0;
        raw = CurrentBankRaw(&bank, &count);
        CHostPort* host = Host(m_engine);
        const std::string name = host != nullptr ? host->BankName(m_track, bank) : std::string();
        value->SetRawValue(raw, 0);
        *text = CPT::UTF8String(name);
        result = true;
    }
    TraceMessage(kTraceUserExit, "CInDevTrack::GetModifierCurrentValue(%d,%d:%d)=%d\n", control, index, raw,
                 result ? 1 : 0);
    return result;
}

bool CInDevTrack::GetSelectorCurrentValue(uint16_t control, uint16_t index, uint16_t* item,
                                          CPT::UTF8String* text, Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevTrack::GetSelectorCurrentValue(%d,%d) start\n", control, index);
    bool result = false;
    // The list works as a trigger and keeps no selection, so it shows the prompt whatever was
    // loaded last.
    if (control == kSecond) {
        *item = 0;
        *text = kPlugInPrompt;
        result = true;
    } else if (control == kFirst) {
        CHostPort* host = Host(m_engine);
        // A host index of 4 becomes item 5, and -1 becomes item 0.
        const int32_t performance = host != nullptr ? host->CurrentPerformance(m_track) : 0;
        *item = static_cast<uint16_t>(performance + 1);
        *text = CPT::UTF8String(PerformanceName(performance));
        result = true;
    }
    TraceMessage(kTraceUserExit, "CInDevTrack::GetSelectorCurrentValue(%d,%d:%d)=%d\n", control, index,
                 item != nullptr ? *item : 0, result ? 1 : 0);
    return result;
}

bool CInDevTrack::GetTextCurrentValue(uint16_t control, uint16_t index, CPT::UTF8String* text,
                                      Attributes* /*attributes*/) {
    TraceMessage(kTraceUserExit, "CInDevTrack::GetTextCurrentValue(%d,%d) start\n", control, index);
    TraceMessage(kTraceUserExit, "CInDevTrack::GetTextCurrentValue(%d,%d:\"%s\")=%d\n", control, index,
                 text != nullptr ? text->c_str() : "", 0);
    return false;
}

bool CInDevTrack::OnModifierMessage(const CPNS::IModifierMessage& message) {
    const uint16_t control = message.GetModifierNumber();
    const uint16_t received = message.GetValue().GetRawValue();
    TraceMessage(kTraceUserExit, "CInDevTrack::OnModifierMessage(%d,%d%s) start\n", control, received,
                 RelativeMark(message));
    int32_t bank = 0;
    int32_t count = 0;
    uint16_t current = 0;
    if (control == kFirst) {
        // Read first because a relative move starts from the current raw value; bank and count are
        // needed again below.
        current = CurrentBankRaw(&bank, &count);
    }
    const uint16_t raw =
        message.IsRelative() ? ApplyRelativeDelta(current, message.GetValue().GetRelativeValue()) : received;
    bool result = false;
    if (control == kFirst) {
        const int32_t selected = scaling::RawToBank(raw, count);
        // A small move may still fall on the bank that is already active. The host is then not
        // called, yet the message counts as handled.
        if (selected != bank) {
            if (CHostPort* host = Host(m_engine)) {
                host->SelectBank(m_track, selected);
            }
        }
        result = true;
    }
    TraceMessage(kTraceUserExit, "CInDevTrack::OnModifierMessage(%d,%d%s)=%d\n", control, received,
                 RelativeMark(message), result ? 1 : 0);
    return result;
}

bool CInDevTrack::OnSelectorMessage(const CPNS::ISelectorMessage& message) {
    const uint16_t control = message.GetSelectorNumber();
    const uint16_t selected = message.GetSelectorValue();
    TraceMessage(kTraceUserExit, "CInDevTrack::OnSelectorMessage(%d,%d) start\n", control, selected);
    CHostPort* host = Host(m_engine);
    bool result = false;
    if (control == kSecond) {
        // Item 0 is the prompt: choosing it loads nothing but is accepted.
        if (selected != 0 && host != nullptr) {
            PlugInEntryRecord entry = host->AvailablePlugIn(selected - 1);
            // The list entry doubles as the load request: first becomes the track, while second
            // keeps the position the host gave, or -1 for the first free one.
            entry.first = m_track;
            if (LoadsAtANumberedPosition(*host, m_track, entry.second)) {
                host->LoadPlugIn(entry);
                result = true;
            }
        } else {
            result = true;
        }
    } else if (control == kFirst) {
        if (host != nullptr) {
            // Item 0 gives -1 here, since the subtraction is done in int.
            host->SelectPerformance(m_track, selected - 1);
        }
        result = true;
    }
    TraceMessage(kTraceUserExit, "CInDevTrack::OnSelectorMessage(%d,%d)=%d\n", control, selected,
                 result ? 1 : 0);
    return result;
}

// The text controls are captions, so incoming text is declined.
bool CInDevTrack::OnTextMessage(const CPNS::ITextMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevTrack::OnTextMessage(%d) start\n", message.GetTextNumber());
    TraceMessage(kTraceUserExit, "CInDevTrack::OnTextMessage(%d)=%d\n", message.GetTextNumber(), 0);
    return false;
}

void CInDevTrack::OnEventMessage(const CPNS::IEventMessage& message) {
    TraceMessage(kTraceUserExit, "CInDevTrack::OnEventMessage(%x)\n", message.GetEventCode());
}

void CInDevTrack::OnSourceLost(unsigned short x) {
    TraceMessage(kTraceUserExit, "CInDevTrack::OnSourceLost(%x)\n", x);
}
