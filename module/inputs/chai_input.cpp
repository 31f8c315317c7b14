/*
 * Keeps the table of controls behind one network input and speaks for it: it describes controls,
 * answers value requests and publishes changes. Initialize creates the input, the terminator
 * record and the refresh timer; AddControl then appends controls and enters them in the index that
 * DescribeControl navigates. An incoming message goes to its handler, and if that returns true the
 * current value is read back and sent. Selector and text values go out at once, while modifier
 * values wait in a pending list until the timer fires.
 */
#include "inputs/chai_input.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/trace.h"
#include "chai/chai_engine.h"

namespace {

using ModifierProfile = CPT::CombinedEnums<CPNS::Enums::ModifierProfiles, unsigned short>;
using SelectorProfile = CPT::CombinedEnums<CPNS::Enums::SelectorProfiles, unsigned short>;
using TextProfile = CPT::CombinedEnums<CPNS::Enums::TextProfiles, unsigned short>;

constexpr unsigned short kLearningAnnouncement = CPNS::Enums::IMC_LearningAnnouncement;
// Constants of every modifier description.
constexpr unsigned short kModifierInfoC16 = 0x8000;
constexpr unsigned long kModifierInfoC32 = 0;
// The table grows geometrically (a plug-in declares its parameters one by one, so growing by a constant
// copied the table quadratically); the capacity it shows still follows the steps of ten it always had.
constexpr int32_t kShownGrowth = 10;
// Records allocated at first; the real size then doubles to 32, 64 and so on, independently of the
// shown capacity.
constexpr int32_t kFirstAllocation = 16;

// Null stays null, while an empty text gets a one-byte copy, so the two remain distinguishable. A
// failed allocation throws.
std::unique_ptr<char[]> CopyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t size = std::strlen(text) + 1;
    std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), text, size);
    return copy;
}

// Only for records that own their texts, which means slots of the table and not a record passed in
// by a caller. Clearing the pointers makes a second call harmless, as deleting null does nothing.
void FreeTexts(CControlDef& record) {
    delete[] record.name;
    delete[] record.lowText;
    delete[] record.midText;
    delete[] record.highText;
    record.name = record.lowText = record.midText = record.highText = nullptr;
}

}  // namespace

CCHAIInput::~CCHAIInput() {
    TraceMessage(kTraceUserExit, "CCHAIInput::~CCHAIInput() start\n");
    // The timer and the handler registration go before the table, because their callbacks read it.
    // The engine is dereferenced here, so it must still exist at this point. The input itself is
    // not destroyed, only its link to this object.
    if (m_engine != nullptr && m_refreshTimer != nullptr && m_engine->m_chai != nullptr) {
        m_engine->m_chai->DeleteTimer(m_refreshTimer);
    }
    m_refreshTimer = nullptr;
    if (m_input != nullptr) {
        m_input->UnregisterNotificationHandler(this);
    }
    // Copying a record copies only its text pointers, so deleting the array would not free the
    // texts. The terminator behind the last control has none and is left out.
    for (int32_t i = m_controlCount - 1; i >= 0; --i) {
        FreeTexts(m_controls[i]);
    }
    delete[] m_controls;
    TraceMessage(kTraceUserExit, "CCHAIInput::~CCHAIInput() end\n");
}

void CCHAIInput::Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device, Capabilities capabilities,
                            const char* name, uint32_t inputOption) {
    // The trace format prints the name with %s, which must not receive a null pointer.
    const char* shown = name != nullptr ? name : "(NULL)";
    TraceMessage(kTraceUserExit, "CCHAIInput::Initialize(%s) start\n", shown);
    m_engine = engine;
    // Without a device there is no input; the table still works, but nothing is sent.
    m_input = device != nullptr ? device->CreateInput(capabilities, CPT::UTF8String(name)) : nullptr;
    if (m_input != nullptr) {
        m_input->SetInputOption(inputOption);
        m_input->RegisterNotificationHandler(this);
    }
    // Allocates the table and puts the terminator at position 0 without raising the count, so the
    // table pointer is set before the first real control arrives.
    AddControl(CControlDef{});
    m_pendingRefresh.Reset();
    // An input the library did not create has nothing to refresh.
    if (m_input != nullptr) {
        // The device needs no check here: the input is only non-null if a device created it.
        CPNS::ICHAI* chai = device->GetCHAI();
        m_refreshTimer = chai != nullptr ? chai->CreateTimer(this) : nullptr;
    }
    TraceMessage(kTraceUserExit, "CCHAIInput::Initialize(%s) end\n", shown);
}

// Appends a deep copy of the record and returns its position, or -1 if the table cannot grow. The
// caller keeps ownership of its own texts. A record of kind None only rewrites the terminator, and
// the next control takes the position returned for it.
int32_t CCHAIInput::AddControl(const CControlDef& record) {
    // Tested before anything is changed, so that adding a step to the shown capacity cannot
    // overflow.
    if (m_controlCount + 1 >= m_controlCapacity && m_controlCapacity > INT32_MAX - kShownGrowth) {
        return -1;
    }
    // Room is needed for the new record and the terminator behind it. With 16 allocated, count 14
    // fills slots 14 and 15; count 15 would need slot 16, so the table grows first.
    if (m_controlCount + 1 >= m_allocated) {
        // Doubling stops at INT32_MAX, since twice anything above half of that would overflow.
        const int32_t allocated = m_allocated == 0              ? kFirstAllocation
                                  : m_allocated > INT32_MAX / 2 ? INT32_MAX
                                                                : m_allocated * 2;
        // The non-throwing form lets a failed allocation end in -1 with the old table still in
        // place.
        CControlDef* grown = new (std::nothrow) CControlDef[static_cast<size_t>(allocated)];
        if (grown == nullptr) {
            return -1;
        }
        for (int32_t i = 0; i < m_controlCount; ++i) {
            // Copies the text pointers, not the texts. The new array takes them over, which is why
            // the old one is deleted without FreeTexts.
            grown[i] = m_controls[i];
        }
        delete[] m_controls;
        m_controls = grown;
        m_allocated = allocated;
    }
    // Uses the same comparison as the real allocation: with 10 shown, the control added at count 9
    // raises it to 20.
    if (m_controlCount + 1 >= m_controlCapacity) {
        m_controlCapacity += kShownGrowth;
    }
    const int32_t position = m_controlCount;
    if (record.kind == ControlKind::None) {
        // A terminator carries no texts, so none can be lost when the next control overwrites it.
        m_controls[position] = CControlDef{};
        return position;
    }
    // The copies are made before the slot is touched. If one of them throws, those already made
    // free themselves and the count and the terminator stand as they were.
    auto name = CopyText(record.name);
    auto lowText = CopyText(record.lowText);
    auto midText = CopyText(record.midText);
    auto highText = CopyText(record.highText);
    m_index.Add(record.kind, record.number, record.profile, position);

    CControlDef& slot = m_controls[position];
    // The assignment brings in the caller's text pointers, so all four must be replaced by the
    // owned copies. None of the releases can throw, so the slot cannot be left half owned.
    slot = record;
    slot.name = name.release();
    slot.lowText = lowText.release();
    slot.midText = midText.release();
    slot.highText = highText.release();
    ++m_controlCount;
    // The new control has just overwritten the old terminator, so another is written behind it.
    m_controls[m_controlCount] = CControlDef{};
    return position;
}

// Searches from the end, so among duplicates the latest wins: with the same kind and number at
// positions 2 and 5 it returns 5, whereas an exact navigation request finds 2.
int32_t CCHAIInput::FindControl(ControlKind kind, uint16_t number) const {
    for (int32_t i = m_controlCount - 1; i >= 0; --i) {
        if (m_controls[i].kind == kind && m_controls[i].number == number) {
            return i;
        }
    }
    return -1;
}

// Which record a navigation request names, as a scan of the table would find it: the first record of the
// kind (first), the next or previous record of the kind around the first record with (kind, number) (next,
// previous), that record itself (exact), and for any other mode the table's first record. -1 when the
// request runs off the table or ends on another kind.
int32_t CCHAIInput::DescribedPosition(ControlKind kind, uint16_t mode, uint16_t number) const {
    switch (mode) {
        case CPNS::Enums::NM_First:
            return m_index.FirstOfKind(kind);
        case CPNS::Enums::NM_Next: {
            int32_t at = m_index.FirstOf(kind, number);
            // A starting point that is not in the table ends the request; it does not fall back to
            // the first record.
            return at < 0 ? -1 : m_index.NextOfKind(at);
        }
        case CPNS::Enums::NM_Previous: {
            int32_t at = m_index.FirstOf(kind, number);
            // Position 0 is excluded together with -1, because nothing precedes it.
            return at <= 0 ? -1 : m_index.PreviousOfKind(at);
        }
        case CPNS::Enums::NM_Exact:
            return m_index.FirstOf(kind, number);
        default:
            // The number plays no part here, and a first record of another kind gives -1 instead
            // of a search.
            return m_controlCount > 0 && m_controls[0].kind == kind ? 0 : -1;
    }
}

// Sends one description for the request and returns true, or returns false with nothing sent,
// leaving the caller to deal with the unanswered request.
bool CCHAIInput::DescribeControl(uint16_t request, ControlKind kind, uint16_t mode, uint16_t number) {
    CPNS::IBaseLocalDevice* device = Device();
    if (m_controls == nullptr || device == nullptr) {
        return false;
    }
    const int32_t position = DescribedPosition(kind, mode, number);
    if (position < 0) {
        return false;
    }
    const CControlDef& record = m_controls[position];
    const auto at = static_cast<unsigned short>(position);
    switch (record.kind) {
        case ControlKind::Modifier:
            device->AnswerModifierInfo(request, record.number, record.indexCount, record.name,
                                       kModifierInfoC16, record.lowText, record.midText, record.highText,
                                       kModifierInfoC32, at, ModifierProfile(record.profile));
            return true;
        case ControlKind::Selector:
            // The highest item index is asked for at the time of the answer, not stored in the
            // table, so it can change after the selector was added.
            device->AnswerSelectorInfo(request, record.number, record.indexCount, record.name,
                                       GetSelectorItemIndexMax(record.number), at,
                                       SelectorProfile(record.profile));
            return true;
        case ControlKind::Text:
            device->AnswerTextInfo(request, record.number, record.indexCount, record.name, at,
                                   TextProfile(record.profile));
            return true;
        default:
            // A record of a kind the network does not know has no description.
            return false;
    }
}

bool CCHAIInput::DescribeSelectorItem(uint16_t request, uint16_t control, uint16_t item) {
    CPNS::IBaseLocalDevice* device = Device();
    if (device == nullptr) {
        return false;
    }
    uint16_t itemValue = 0;
    CPT::UTF8String itemText;
    // The answer is sent only once both the value and the text have been obtained; a refused
    // control or item sends nothing.
    if (!GetSelectorItem(control, item, &itemValue, &itemText)) {
        return false;
    }
    device->AnswerSelectorValueText(request, itemValue, itemText);
    return true;
}

bool CCHAIInput::AnswerCurrentValue(uint16_t request, ControlKind kind, uint16_t control, uint16_t index) {
    CPNS::IBaseLocalDevice* device = Device();
    if (device == nullptr) {
        return false;
    }
    // The getters require a place for attributes, but these answers have no field for them, so
    // what is written here is dropped.
    Attributes attributes(0);
    switch (kind) {
        case ControlKind::Modifier: {
            CPNS::Value value;
            CPT::UTF8String text;
            CPT::UTF8String text2;
            if (!GetModifierCurrentValue(control, index, &value, &text, &text2, &attributes)) {
                return false;
            }
            device->AnswerModifierValue(request, value, text, text2);
            return true;
        }
        case ControlKind::Selector: {
            uint16_t item = 0;
            CPT::UTF8String text;
            if (!GetSelectorCurrentValue(control, index, &item, &text, &attributes)) {
                return false;
            }
            device->AnswerSelectorValue(request, item, text);
            return true;
        }
        case ControlKind::Text: {
            CPT::UTF8String text;
            if (!GetTextCurrentValue(control, index, &text, &attributes)) {
                return false;
            }
            device->AnswerTextValue(request, text);
            return true;
        }
        default:
            return false;
    }
}

// Routes a message to the handler for its type. A handler's true result asks for the control's
// value to be published; false sends nothing.
void CCHAIInput::OnInput_Message(CPNS::IInput* /*source*/, const CPNS::IInput_Message& message) {
    TraceMessage(kTraceUserExit, "CCHAIInput::OnInput_Message() start\n");
    switch (message.GetMessageType()) {
        case CPNS::Enums::IMT_Event:
            if (const CPNS::IEventMessage* event = message.AsEventMessage()) {
                OnEventMessage(*event);
            }
            break;
        case CPNS::Enums::IMT_Modifier:
            if (const CPNS::IModifierMessage* modifier = message.AsModifierMessage()) {
                if (OnModifierMessage(*modifier)) {
                    // Only noted here: a moving control can produce many messages, and the pending
                    // list merges them.
                    ScheduleModifierRefresh(modifier->GetModifierNumber(), modifier->GetIndex());
                }
            }
            break;
        case CPNS::Enums::IMT_Selector:
            if (const CPNS::ISelectorMessage* selector = message.AsSelectorMessage()) {
                if (OnSelectorMessage(*selector) && m_input != nullptr) {
                    const uint16_t number = selector->GetSelectorNumber();
                    const uint16_t index = selector->GetIndex();
                    uint16_t item = 0;
                    CPT::UTF8String text;
                    Attributes attributes(0);
                    // The value is read back through the getter instead of being taken from the
                    // message, so what goes out is the state after the handler ran. If the getter
                    // refuses, nothing is sent.
                    if (GetSelectorCurrentValue(number, index, &item, &text, &attributes)) {
                        m_input->RefreshSelectorValue(number, index, item, text, attributes);
                    }
                }
            }
            break;
        case CPNS::Enums::IMT_Text:
            if (const CPNS::ITextMessage* textMessage = message.AsTextMessage()) {
                if (OnTextMessage(*textMessage) && m_input != nullptr) {
                    const uint16_t number = textMessage->GetTextNumber();
                    const uint16_t index = textMessage->GetIndex();
                    CPT::UTF8String text;
                    Attributes attributes(0);
                    if (GetTextCurrentValue(number, index, &text, &attributes)) {
                        m_input->RefreshTextValue(number, index, text, attributes);
                    }
                }
            }
            break;
        default:
            break;
    }
    TraceMessage(kTraceUserExit, "CCHAIInput::OnInput_Message() end\n");
}

void CCHAIInput::OnInput_SourceChange(CPNS::IInput* /*source*/, unsigned short x, int kind) {
    TraceMessage(kTraceUserExit, "CCHAIInput::OnInput_SourceChange() start\n");
    // Only a lost source is passed on; other changes leave nothing but the trace lines.
    if (kind == CPNS::Enums::SC_SourceLost) {
        OnSourceLost(x);
    }
    TraceMessage(kTraceUserExit, "CCHAIInput::OnInput_SourceChange() end\n");
}

// Publishes the value of each control at each of its indexes, in table order. The requester is not
// used: the values go out through the input as ordinary refreshes.
void CCHAIInput::OnInput_QueryCurrentValues(CPNS::IInput* /*source*/, const CPT::CEndPoint& /*requester*/) {
    TraceMessage(kTraceUserExit, "CCHAIInput::OnInput_QueryCurrentValues() start\n");
    if (m_input != nullptr) {
        for (int32_t i = 0; i < m_controlCount; ++i) {
            const CControlDef& record = m_controls[i];
            // Indexes count from 1, and a control without indexes is sent once as index 0. A count
            // of 0 gives just 0; a count of 4 gives 1 to 4.
            const uint16_t first = record.indexCount == 0 ? 0 : 1;
            const uint16_t last = record.indexCount;
            // One set of carriers serves every index of a control.
            Attributes attributes(0);
            switch (record.kind) {
                case ControlKind::Modifier: {
                    // These are not reset between indexes, so a getter that returns true must fill
                    // them all, or the text of the preceding index goes out again.
                    CPNS::Value value;
                    CPT::UTF8String text;
                    CPT::UTF8String text2;
                    // The counter is wider than the index on purpose: with a last index of 65535,
                    // a 16-bit counter would wrap to 0 and the loop would not end.
                    for (uint32_t index = first; index <= last; ++index) {
                        const auto at = static_cast<uint16_t>(index);
                        if (GetModifierCurrentValue(record.number, at, &value, &text, &text2, &attributes)) {
                            m_input->RefreshModifierValue(record.number, at, value, text, text2, attributes);
                        }
                    }
                    break;
                }
                case ControlKind::Selector: {
                    uint16_t item = 0;
                    CPT::UTF8String text;
                    for (uint32_t index = first; index <= last; ++index) {
                        const auto at = static_cast<uint16_t>(index);
                        if (GetSelectorCurrentValue(record.number, at, &item, &text, &attributes)) {
                            m_input->RefreshSelectorValue(record.number, at, item, text, attributes);
                        }
                    }
                    break;
                }
                case ControlKind::Text: {
                    CPT::UTF8String text;
                    for (uint32_t index = first; index <= last; ++index) {
                        const auto at = static_cast<uint16_t>(index);
                        if (GetTextCurrentValue(record.number, at, &text, &attributes)) {
                            m_input->RefreshTextValue(record.number, at, text, attributes);
                        }
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
    TraceMessage(kTraceUserExit, "CCHAIInput::OnInput_QueryCurrentValues() end\n");
}

void CCHAIInput::OnCHAI_Timer(CPNS::ICHAI* /*source*/, CPNS::ICHAI_Timer* /*timer*/) {
    TraceMessage(kTraceUserExit, "CCHAIInput::OnCHAI_Timer() start\n");
    for (int slot = 0; slot < CPendingRefreshList::kSlots; ++slot) {
        // The value is read only now, so several changes of one control since the last flush
        // result in one refresh with the latest value.
        const uint32_t key = m_pendingRefresh.Take(slot);
        if (key != CPendingRefreshList::kEmpty) {
            // The upper half of the key is the control and the lower half the index: 0x00070002 is
            // control 7, index 2.
            SendModifierValue(static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF));
        }
    }
    TraceMessage(kTraceUserExit, "CCHAIInput::OnCHAI_Timer() end\n");
}

void CCHAIInput::ScheduleModifierRefresh(uint16_t control, uint16_t index) {
    if (m_input == nullptr) {
        return;
    }
    // Without a timer nothing would ever flush the list; the value goes out at once instead.
    if (m_refreshTimer == nullptr) {
        SendModifierValue(control, index);
        return;
    }
    uint32_t evicted = CPendingRefreshList::kEmpty;
    // On false there is nothing left to do: no value is sent and the timer is left alone.
    if (!m_pendingRefresh.Schedule(CPendingRefreshList::Key(control, index), &evicted)) {
        return;
    }
    // A key pushed out of the list to make room would miss the flush, so its value is sent
    // straight away.
    if (evicted != CPendingRefreshList::kEmpty) {
        SendModifierValue(static_cast<uint16_t>(evicted >> 16), static_cast<uint16_t>(evicted & 0xFFFF));
    }
    // A running timer is not restarted, since a steady stream of changes would otherwise keep
    // putting the flush off.
    if (!m_refreshTimer->IsRunning()) {
        m_refreshTimer->Start(kRefreshWindowMs, true);
    }
}

// The common end of the timer flush, the eviction and the case without a timer. It reads the value
// at the moment of sending, so callers pass only the control and index.
void CCHAIInput::SendModifierValue(uint16_t control, uint16_t index) {
    if (m_input == nullptr) {
        return;
    }
    CPNS::Value value;
    CPT::UTF8String text;
    CPT::UTF8String text2;
    Attributes attributes(0);
    if (GetModifierCurrentValue(control, index, &value, &text, &text2, &attributes)) {
        m_input->RefreshModifierValue(control, index, value, text, text2, attributes);
    }
    // Announced even when the value could not be read: the controller learns the control, not its value.
    if (m_engine != nullptr && m_engine->IsGlobalLearning()) {
        Announce(control, index);
    }
}

// Uses the input without a check, so it may only be called once the input is known to exist, as
// SendModifierValue makes sure.
void CCHAIInput::Announce(uint16_t control, uint16_t index) {
    // The first modifier record with the number and without the no-learning bit, as a walk of the table
    // in order finds it.
    const int32_t at = m_index.FirstAnnounced(control);
    CPNS::IBaseLocalDevice* device = Device();
    if (at < 0 || device == nullptr) {
        return;
    }
    // Builds the input's name, a slash and the control's name: "Strip" and "Pan" give "Strip/Pan".
    CPT::UTF8String path = m_input->GetName();
    path += "/";
    path += m_controls[at].name;
    device->SendInputMessage(kLearningAnnouncement, m_input->GetInputNumber(), 0, control, index, path,
                             CPT::CEndPoint::NullEndPoint);
}

// Sends at once, bypassing the pending list, which holds modifiers only. When the getter refuses,
// nothing goes out.
void CCHAIInput::SendSelectorValue(uint16_t control, uint16_t index) {
    if (m_input == nullptr) {
        return;
    }
    uint16_t item = 0;
    CPT::UTF8String text;
    Attributes attributes(0);
    if (GetSelectorCurrentValue(control, 0, &item, &text, &attributes)) {
        m_input->RefreshSelectorValue(control, index, item, text, attributes);
    }
}

// Adds in 32 bits and clamps to the 16-bit range, so a relative move stops at either end instead
// of wrapping: 10 moved by -20 gives 0, and 65530 moved by 10 gives 65535.
uint16_t CCHAIInput::ApplyRelativeDelta(uint16_t current, int16_t delta) {
    const int32_t moved = static_cast<int32_t>(current) + delta;
    if (moved < 0) {
        return 0;
    }
    if (moved > 0xFFFF) {
        return 0xFFFF;
    }
    return static_cast<uint16_t>(moved);
}
