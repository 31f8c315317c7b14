// A recording stand-in for the network library, for tests that must see every call the module makes on it
// with its exact arguments (and for benchmarks that must leave the library's own cost out). Callbacks are
// not delivered by it: a test calls the module's handlers itself, from the threads it chooses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chai/chai.h"

namespace fake {

// One call on a fake object: its operation, its numbers and its texts (nullopt for a null text).
struct Call {
    // The name of the method called, the key that CallsOf and Count search by.
    std::string op;
    // Holds the numbers in the order in which the recording method lists them; calls on an Input
    // put the input's number first.
    std::vector<int64_t> n;
    std::vector<std::optional<std::string>> t;
};

// Keeps a null text apart from an empty one: null becomes nullopt, empty becomes a string of
// length 0.
inline std::optional<std::string> TextOf(const CPT::UTF8String& text) {
    return text.IsNull() ? std::nullopt : std::optional<std::string>(text.str());
}

// Keeps the calls of one fake library, its devices and inputs in a single list, so their order
// across objects can be checked. The mutex allows handlers to run on several threads; readers get
// copies and hold no lock while they compare.
class Recorder {
  public:
    void Record(Call call) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(std::move(call));
    }
    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    // Returns the calls of one operation, still in the order they were made. The name must match
    // exactly, so a misspelt one gives an empty list and no error.
    std::vector<Call> CallsOf(const std::string& op) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Call> out;
        for (const Call& c : m_calls) {
            if (c.op == op) {
                out.push_back(c);
            }
        }
        return out;
    }
    // Takes no lock itself: CallsOf does, and the mutex is not recursive.
    size_t Count(const std::string& op) const { return CallsOf(op).size(); }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.clear();
    }
    // Sets a flag that Record does not look at. Input::Push and Device::Push obey it, while the
    // calls recorded directly on Chai's recorder, such as CreateInput or Release, are kept either
    // way.
    void SetRecording(bool on) { m_recording = on; }
    bool Recording() const { return m_recording; }

  private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    // Atomic because it is read and written without the mutex.
    std::atomic<bool> m_recording{true};
};

// Timer can hold a pointer to Chai before Chai is defined. Fire needs the full type to pass it on
// as ICHAI, so its body stands after that class.
class Chai;

// Measures no time. Start and Stop note what was asked for, and the timer expires when a test
// calls Fire.
class Timer final : public CPNS::ICHAI_Timer {
  public:
    Timer(Chai* chai, CPNS::ICHAI_Timer_NotificationHandler* handler) : m_chai(chai), m_handler(handler) {}
    // May be called on a running timer, as a renewal does; m_starts then grows while m_stops stays
    // the same.
    bool Start(unsigned long milliseconds, bool singleShot) override {
        m_lastMs = milliseconds;
        m_singleShot = singleShot;
        ++m_starts;
        m_running = true;
        return true;
    }
    // Counts each call, whether the timer was running or not.
    bool Stop() override {
        ++m_stops;
        m_running = false;
        return true;
    }
    bool IsRunning() override { return m_running; }
    // Delivers the expiry as the library would: not running any more, then the handler.
    inline void Fire();

    std::atomic<int> m_starts{0};
    std::atomic<int> m_stops{0};
    std::atomic<unsigned long> m_lastMs{0};
    std::atomic<bool> m_singleShot{false};
    std::atomic<bool> m_running{false};
    // A mark set by Chai::DeleteTimer. The object stays in Chai's list, so a test can still read
    // it after the deletion.
    bool m_deleted = false;
    Chai* m_chai;
    CPNS::ICHAI_Timer_NotificationHandler* m_handler;
};

class Device;

// Records the values the module sends out on an input and keeps the handler it registers. A test
// can then call that handler with a fake::Message, as if a controller had sent it.
class Input final : public CPNS::IInput {
  public:
    Input(Device* device, unsigned short number, CPT::UTF8String name, Recorder* recorder)
        : m_device(device), m_number(number), m_name(std::move(name)), m_recorder(recorder) {}

    // Defined after Device, since turning the pointer into its interface needs the complete class.
    inline CPNS::IBaseLocalDevice* GetDevice() override;
    unsigned short GetInputNumber() override { return m_number; }
    CPT::UTF8String GetName() override { return m_name; }
    bool SetInputOption(unsigned long option) override {
        m_option = option;
        return true;
    }
    // Recorded as input number, control, index, raw value and attributes, followed by the two
    // texts.
    bool RefreshModifierValue(
        unsigned short control, unsigned short index, const CPNS::Value& value, const CPT::UTF8String& text,
        const CPT::UTF8String& text2,
        CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> a) override {
        Push({"RefreshModifierValue",
              {m_number, control, index, value.GetRawValue(), a.GetValue()},
              {TextOf(text), TextOf(text2)}});
        return true;
    }
    // Has the item number where the modifier call has its raw value, and one text instead of two.
    bool RefreshSelectorValue(
        unsigned short control, unsigned short index, unsigned short item, const CPT::UTF8String& text,
        CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> a) override {
        Push({"RefreshSelectorValue", {m_number, control, index, item, a.GetValue()}, {TextOf(text)}});
        return true;
    }
    bool RefreshTextValue(
        unsigned short control, unsigned short index, const CPT::UTF8String& text,
        CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> a) override {
        Push({"RefreshTextValue", {m_number, control, index, a.GetValue()}, {TextOf(text)}});
        return true;
    }
    // There is one slot, so a later registration replaces an earlier one.
    bool RegisterNotificationHandler(CPNS::IInput_NotificationHandler* handler) override {
        m_handler = handler;
        return true;
    }
    // Succeeds only for the handler that is registered. Another one gives false, stays uncounted
    // and leaves the slot as it is, so m_unregistrations is the number of real removals.
    bool UnregisterNotificationHandler(CPNS::IInput_NotificationHandler* handler) override {
        if (m_handler != handler) {
            return false;
        }
        m_handler = nullptr;
        ++m_unregistrations;
        return true;
    }

    // With recording off the call is counted and dropped, so a long run does not fill memory and
    // still shows how many calls were made.
    void Push(Call call) {
        if (m_recorder->Recording()) {
            m_recorder->Record(std::move(call));
        } else {
            ++m_unrecorded;
        }
    }

    Device* m_device;
    unsigned short m_number;
    CPT::UTF8String m_name;
    // Belongs to Chai, which also owns the devices and through them the inputs.
    Recorder* m_recorder;
    unsigned long m_option = 0;
    CPNS::IInput_NotificationHandler* m_handler = nullptr;
    int m_unregistrations = 0;
    // Atomic, because refreshes can come from several threads and no mutex is taken on this path.
    std::atomic<long> m_unrecorded{0};
};

// Serves as both the main device, with a null parent and number 0, and as a sub-device. Answers
// and messages go to the recorder; names, capabilities and handlers are just stored for the test
// to read.
class Device final : public CPNS::ILocalDevice {
  public:
    Device(Chai* chai, Device* parent, unsigned short sub, int32_t networkId, Recorder* recorder)
        : m_chai(chai), m_parent(parent), m_sub(sub), m_networkId(networkId), m_recorder(recorder) {}

    inline CPNS::ICHAI* GetCHAI() override;
    inline CPNS::ILocalDevice* CreateSubDevice(
        unsigned short subDevice,
        CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long> caps) override;
    bool RegisterExplorationHandler(CPNS::IBaseLocalDevice_ExplorationNotificationHandler* handler) override {
        m_exploration = handler;
        return true;
    }
    // Combines the network id, which is new for each device, with the sub-device number.
    CPT::CDeviceID GetDeviceID() override { return CPT::CDeviceID(m_networkId, m_sub); }
    bool SetExtendedDeviceCapabilities(
        CPT::CombinedEnums<CPNS::Enums::ExtendedDeviceCapabilities, unsigned short> caps) override {
        m_extcaps = caps.GetValue();
        return true;
    }
    // Stored, not recorded: a test reads m_name and finds no call in the list.
    bool SetName(const CPT::UTF8String& name) override {
        m_name = name.str();
        return true;
    }
    inline CPNS::IInput* CreateInput(CPT::CombinedEnums<CPNS::Enums::InOutCapabilities, unsigned long> caps,
                                     const CPT::UTF8String& name) override;
    // The numbers follow the parameters, with the end point reduced to its controller id and put
    // last.
    bool SendInputMessage(unsigned short code, unsigned short input, unsigned short x, unsigned short control,
                          unsigned short index, const CPT::UTF8String& text,
                          const CPT::CEndPoint& to) override {
        Push({"SendInputMessage", {code, input, x, control, index, to.GetControllerID()}, {TextOf(text)}});
        return true;
    }
    bool AnswerProperty(unsigned short request, const CPT::UTF8String& text) override {
        Push({"AnswerProperty", {request}, {TextOf(text)}});
        return true;
    }
    // The numbers keep the order of the parameters, without the texts between them. c32 is cast
    // because an unsigned long may not fit int64_t, and a braced list rejects such a narrowing.
    bool AnswerModifierInfo(
        unsigned short request, unsigned short control, unsigned short indexCount,
        const CPT::UTF8String& name, unsigned short c16, const CPT::UTF8String& low,
        const CPT::UTF8String& mid, const CPT::UTF8String& high, unsigned long c32, unsigned short position,
        CPT::CombinedEnums<CPNS::Enums::ModifierProfiles, unsigned short> profile) override {
        m_lastDescribed = control;
        Push({"AnswerModifierInfo",
              {request, control, indexCount, c16, static_cast<int64_t>(c32), position, profile.GetValue()},
              {TextOf(name), TextOf(low), TextOf(mid), TextOf(high)}});
        return true;
    }
    // The fourth number is maxItem, where the modifier's description has c16.
    bool AnswerSelectorInfo(
        unsigned short request, unsigned short control, unsigned short indexCount,
        const CPT::UTF8String& name, unsigned short maxItem, unsigned short position,
        CPT::CombinedEnums<CPNS::Enums::SelectorProfiles, unsigned short> profile) override {
        m_lastDescribed = control;
        Push({"AnswerSelectorInfo",
              {request, control, indexCount, maxItem, position, profile.GetValue()},
              {TextOf(name)}});
        return true;
    }
    bool AnswerTextInfo(unsigned short request, unsigned short control, unsigned short indexCount,
                        const CPT::UTF8String& name, unsigned short position,
                        CPT::CombinedEnums<CPNS::Enums::TextProfiles, unsigned short> profile) override {
        m_lastDescribed = control;
        Push(
            {"AnswerTextInfo", {request, control, indexCount, position, profile.GetValue()}, {TextOf(name)}});
        return true;
    }
    bool AnswerSelectorValueText(unsigned short request, unsigned short itemValue,
                                 const CPT::UTF8String& text) override {
        Push({"AnswerSelectorValueText", {request, itemValue}, {TextOf(text)}});
        return true;
    }
    bool AnswerModifierValue(unsigned short request, const CPNS::Value& value, const CPT::UTF8String& text,
                             const CPT::UTF8String& text2) override {
        Push({"AnswerModifierValue", {request, value.GetRawValue()}, {TextOf(text), TextOf(text2)}});
        return true;
    }
    bool AnswerSelectorValue(unsigned short request, unsigned short item,
                             const CPT::UTF8String& text) override {
        Push({"AnswerSelectorValue", {request, item}, {TextOf(text)}});
        return true;
    }
    bool AnswerTextValue(unsigned short request, const CPT::UTF8String& text) override {
        Push({"AnswerTextValue", {request}, {TextOf(text)}});
        return true;
    }
    bool RegisterNotificationHandler(CPNS::IBaseLocalDevice_NotificationHandler* handler) override {
        m_handler = handler;
        return true;
    }
    // Follows the rule of Input: a handler that is not the registered one is refused. Here
    // removals are not counted.
    bool UnregisterNotificationHandler(CPNS::IBaseLocalDevice_NotificationHandler* handler) override {
        if (m_handler != handler) {
            return false;
        }
        m_handler = nullptr;
        return true;
    }
    CPNS::IBaseLocalDevice* GetParentDevice() override { return m_parent; }

    // Drops the call without a trace when recording is off; unlike Input there is no counter.
    void Push(Call call) {
        if (m_recorder->Recording()) {
            m_recorder->Record(std::move(call));
        }
    }

    Chai* m_chai;
    Device* m_parent;
    unsigned short m_sub;
    int32_t m_networkId;
    Recorder* m_recorder;
    unsigned short m_extcaps = 0;
    std::string m_name;
    CPNS::IBaseLocalDevice_NotificationHandler* m_handler = nullptr;
    CPNS::IBaseLocalDevice_ExplorationNotificationHandler* m_exploration = nullptr;
    // Owned through pointers, so the IInput addresses given to the module stay valid while the
    // vector grows.
    std::vector<std::unique_ptr<Input>> m_inputs;
    bool m_deleted = false;
    int32_t m_lastDescribed = -1;  // the control of the last description, recorded or not
};

// Owns the recorder and each timer and device made through it, until it is destroyed. Deleting
// marks an object and frees nothing, so pointers held by the module or a test remain valid for the
// life of this object.
class Chai final : public CPNS::ICHAI {
  public:
    // Only recorded: the object belongs to the test and must survive the module's Release.
    void Release() override { m_recorder.Record({"Release", {}, {}}); }
    // A real lock, so that tests can make threads wait on it. The count goes up after the mutex is
    // taken and so tells how many locks were gained, not how many were tried.
    void Lock() override {
        m_mutex.lock();
        ++m_locks;
    }
    void Unlock() override {
        // Counted before the mutex is released, so that a thread let in by it already finds this
        // unlock in the count.
        ++m_unlocks;
        m_mutex.unlock();
    }
    bool RedeclareDevices() override {
        m_recorder.Record({"RedeclareDevices", {}, {}});
        return true;
    }
    CPNS::ILocalDevice* CreateLocalDevice(
        CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long> caps) override {
        m_recorder.Record({"CreateLocalDevice", {static_cast<int64_t>(caps.GetValue())}, {}});
        // No parent and number 0 mark a main device; CreateSubDevice refuses 0 for that reason of
        // numbering.
        return NewDevice(nullptr, 0);
    }
    // Expects a device made by this class and not null, as it is cast and read at once. The
    // recorded number is the sub-device's, 0 for a main device.
    bool DeleteLocalDevice(CPNS::IBaseLocalDevice* device) override {
        auto* d = static_cast<Device*>(device);
        m_recorder.Record({"DeleteLocalDevice", {d->m_sub}, {}});
        d->m_deleted = true;
        return true;
    }
    bool Start() override {
        m_recorder.Record({"Start", {}, {}});
        return true;
    }
    CPNS::ICHAI_Timer* CreateTimer(CPNS::ICHAI_Timer_NotificationHandler* handler) override {
        // Recorded before the checks, so a failed attempt shows up in the list as well.
        m_recorder.Record({"CreateTimer", {}, {}});
        if (m_failCreateTimer || handler == nullptr) {
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(m_objects);
        m_timers.push_back(std::make_unique<Timer>(this, handler));
        // Hands out a plain pointer and keeps the ownership in m_timers.
        return m_timers.back().get();
    }
    bool DeleteTimer(CPNS::ICHAI_Timer* timer) override {
        m_recorder.Record({"DeleteTimer", {}, {}});
        static_cast<Timer*>(timer)->m_deleted = true;
        return true;
    }
    // The handler is not stored, as nothing is delivered from here. Its registration shows only as
    // a recorded call.
    bool RegisterSignalHandler(CPNS::ICHAI_SignalNotificationHandler*) override {
        m_recorder.Record({"RegisterSignalHandler", {}, {}});
        return true;
    }
    bool UnregisterSignalHandler(CPNS::ICHAI_SignalNotificationHandler*) override {
        m_recorder.Record({"UnregisterSignalHandler", {}, {}});
        return true;
    }
    bool RegisterNotificationHandler(CPNS::ICHAI_NotificationHandler*) override {
        m_recorder.Record({"RegisterNotificationHandler", {}, {}});
        return true;
    }
    bool UnregisterNotificationHandler(CPNS::ICHAI_NotificationHandler*) override {
        m_recorder.Record({"UnregisterNotificationHandler", {}, {}});
        return true;
    }

    // Makes main and sub-devices alike and keeps them in one flat list; the tree exists only in
    // the parent pointers. The id is raised before use, so the first device gets 101.
    Device* NewDevice(Device* parent, unsigned short sub) {
        std::lock_guard<std::mutex> guard(m_objects);
        m_devices.push_back(std::make_unique<Device>(this, parent, sub, ++m_nextNetworkId, &m_recorder));
        return m_devices.back().get();
    }
    // Gives a test access to the timer the module created last, or null if there is none yet. A
    // timer marked as deleted is still returned.
    Timer* LastTimer() {
        std::lock_guard<std::mutex> guard(m_objects);
        return m_timers.empty() ? nullptr : m_timers.back().get();
    }

    Recorder m_recorder;
    // Recursive, so one thread can lock again without blocking itself. m_locks would then show the
    // extra call.
    std::recursive_mutex m_mutex;
    std::atomic<int> m_locks{0};
    std::atomic<int> m_unlocks{0};
    // Each of the three switches makes its create call return null after the call has been
    // recorded.
    bool m_failCreateInput = false;
    bool m_failCreateSubDevice = false;
    bool m_failCreateTimer = false;
    // Input numbers the next inputs get; afterwards they count on from the last.
    std::vector<unsigned short> m_inputNumbers;
    unsigned short m_nextInputNumber = 1;
    // Separate from m_mutex, so creating an object does not have to wait for a thread that holds
    // the library lock.
    std::mutex m_objects;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::vector<std::unique_ptr<Timer>> m_timers;
    int32_t m_nextNetworkId = 100;
};

void Timer::Fire() {
    // Cleared before the handler runs. If the handler starts the timer again, m_running stays
    // true; cleared afterwards, the restart would be lost.
    m_running = false;
    m_handler->OnCHAI_Timer(m_chai, this);
}

CPNS::IBaseLocalDevice* Input::GetDevice() {
    return m_device;
}

CPNS::ICHAI* Device::GetCHAI() {
    return m_chai;
}

CPNS::ILocalDevice* Device::CreateSubDevice(
    unsigned short subDevice, CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long> caps) {
    m_chai->m_recorder.Record({"CreateSubDevice", {subDevice, static_cast<int64_t>(caps.GetValue())}, {}});
    // Refused calls give null but have been recorded above, so a test can tell a failed attempt
    // from none.
    if (m_chai->m_failCreateSubDevice || subDevice == 0) {
        return nullptr;
    }
    return m_chai->NewDevice(this, subDevice);
}

CPNS::IInput* Device::CreateInput(CPT::CombinedEnums<CPNS::Enums::InOutCapabilities, unsigned long> caps,
                                  const CPT::UTF8String& name) {
    m_chai->m_recorder.Record({"CreateInput", {static_cast<int64_t>(caps.GetValue())}, {TextOf(name)}});
    // Returns before a number is taken, so a failed creation uses up neither the counter nor a
    // listed number.
    if (m_chai->m_failCreateInput) {
        return nullptr;
    }
    // The counter moves on even when a listed number replaces it: with m_inputNumbers {7, 9} the
    // first two inputs get 7 and 9 and the third gets 3.
    unsigned short number = m_chai->m_nextInputNumber++;
    if (!m_chai->m_inputNumbers.empty()) {
        number = m_chai->m_inputNumbers.front();
        m_chai->m_inputNumbers.erase(m_chai->m_inputNumbers.begin());
    }
    m_inputs.push_back(std::make_unique<Input>(this, number, name, m_recorder));
    return m_inputs.back().get();
}

// Input messages as a controller's would arrive.
class Message final : public CPNS::IInput_Message,
                      public CPNS::IEventMessage,
                      public CPNS::IModifierMessage,
                      public CPNS::ISelectorMessage,
                      public CPNS::ITextMessage {
  public:
    // Messages are made by these named functions, since the constructor is private. Each sets the
    // type that decides which of the As... views is available, and fields it leaves alone stay 0,
    // false or empty.
    static Message Modifier(unsigned short control, unsigned short index, unsigned short raw, bool relative) {
        Message m(CPNS::Enums::IMT_Modifier);
        m.m_control = control;
        m.m_index = index;
        m.m_value = raw;
        m.m_relative = relative;
        return m;
    }
    static Message Selector(unsigned short control, unsigned short index, unsigned short item) {
        Message m(CPNS::Enums::IMT_Selector);
        m.m_control = control;
        m.m_index = index;
        m.m_value = item;
        return m;
    }
    static Message Text(unsigned short control, unsigned short index, std::string text) {
        Message m(CPNS::Enums::IMT_Text);
        m.m_control = control;
        m.m_index = index;
        m.m_text = std::move(text);
        return m;
    }
    static Message Event(unsigned short code) {
        Message m(CPNS::Enums::IMT_Event);
        m.m_value = code;
        return m;
    }
    // Makes a message of a type given by number. If it is none of the four known ones, each view
    // below returns null, which shows how a handler treats a type it does not know.
    static Message OfType(unsigned short type) { return Message(type); }

    unsigned short GetMessageType() const override { return m_type; }
    // A view exists only for the message's own type; the others give null. It is the message
    // itself and not a copy, so it must not outlive it.
    const CPNS::IEventMessage* AsEventMessage() const override {
        return m_type == CPNS::Enums::IMT_Event ? this : nullptr;
    }
    const CPNS::IModifierMessage* AsModifierMessage() const override {
        return m_type == CPNS::Enums::IMT_Modifier ? this : nullptr;
    }
    const CPNS::ISelectorMessage* AsSelectorMessage() const override {
        return m_type == CPNS::Enums::IMT_Selector ? this : nullptr;
    }
    const CPNS::ITextMessage* AsTextMessage() const override {
        return m_type == CPNS::Enums::IMT_Text ? this : nullptr;
    }
    unsigned short GetEventCode() const override { return m_value; }
    // Shared by the modifier, selector and text views.
    unsigned short GetIndex() const override { return m_index; }
    bool IsRelative() const override { return m_relative; }
    unsigned short GetModifierNumber() const override { return m_control; }
    CPNS::Value GetValue() const override { return CPNS::Value(m_value, 0); }
    unsigned short GetSelectorNumber() const override { return m_control; }
    unsigned short GetSelectorValue() const override { return m_value; }
    unsigned short GetTextNumber() const override { return m_control; }
    CPT::UTF8String GetText() const override { return CPT::UTF8String(m_text); }

  private:
    explicit Message(unsigned short type) : m_type(type) {}
    unsigned short m_type;
    unsigned short m_control = 0;
    unsigned short m_index = 0;
    // One slot for three meanings: raw value of a modifier, item of a selector, or code of an
    // event. A text message leaves it at 0.
    unsigned short m_value = 0;
    bool m_relative = false;
    std::string m_text;
};

}  // namespace fake
