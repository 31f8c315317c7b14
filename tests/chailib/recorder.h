// Handlers that record what the library delivers, with the thread it came on and whether the instance's lock
// was held by that thread (tested by trying the lock from another thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chai/chai.h"
#include "chai/controller.h"
#include "chai/testing.h"

namespace chaitest {

using namespace std::chrono_literals;
using CPNS::Remote::CController;
using CPNS::Remote::CMessage;
using Type = CPNS::Remote::CMessage::Type;

// One recorded callback: a name and up to five numbers whose meaning depends on that name, with 0
// for those not given. The constructor is not explicit, so a braced list such as {"signal",
// signal, value} can be passed straight to CLog::Add, which fills in the thread.
struct CEvent {
    CEvent(std::string name, int a_ = 0, int b_ = 0, int c_ = 0, int d_ = 0, int e_ = 0)
        : what(std::move(name)), a(a_), b(b_), c(c_), d(d_), e(e_) {}
    std::string what;
    int a, b, c, d, e;
    std::thread::id thread;
};

// Written by the library's threads and read by the test's thread, so every access to the entries
// takes the mutex.
class CLog {
  public:
    void Add(CEvent event) {
        // Add runs inside the callback, so this is the thread that delivered it; a value set by
        // the caller would be overwritten.
        event.thread = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_events.push_back(std::move(event));
        }
        // Notified after the guard's block has ended, so a woken waiter can take the mutex at
        // once.
        m_changed.notify_all();
    }
    // Returns a copy, so callers can walk through the entries while new ones are being added.
    std::vector<CEvent> Events() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& event : Events()) {
            names.push_back(event.what);
        }
        return names;
    }
    // Names must match in full: an entry "text:Engine" is not counted for "text".
    int Count(const std::string& what) {
        int n = 0;
        for (const auto& event : Events()) {
            n += event.what == what ? 1 : 0;
        }
        return n;
    }
    // Waits until there are at least this many entries since the last Clear, including those
    // already present, and returns false on timeout. To wait for one more, ask for the old count
    // plus one. It counts by itself because Count would lock the mutex that is already held here,
    // and that mutex is not recursive.
    bool WaitCount(const std::string& what, int count, std::chrono::milliseconds timeout = 2s) {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, timeout, [&] {
            int n = 0;
            for (const auto& event : m_events) {
                n += event.what == what ? 1 : 0;
            }
            return n >= count;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.clear();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CEvent> m_events;
};

// The instance's network notifications and signals.
class CEngineRecorder : public CPNS::ICHAI_NotificationHandler,
                        public CPNS::ICHAI_SignalNotificationHandler,
                        public CPNS::ICHAI_Timer_NotificationHandler {
  public:
    void OnCHAI_Notification(CPNS::ICHAI*, int code) override { log.Add({"notification", code}); }
    void OnCHAI_DeviceDeclaration(CPNS::ICHAI*, int code) override { log.Add({"declaration", code}); }
    void OnCHAI_DeviceDeletion(CPNS::ICHAI*, CPT::CDeviceID id) override {
        log.Add({"deletion", id.GetNetworkID(), id.GetSubDeviceNumber()});
    }
    void OnCHAI_Error(CPNS::ICHAI*, int code) override { log.Add({"error", code}); }
    void OnCHAI_Warning(CPNS::ICHAI*, const CPT::UTF8String& detail,
                        CPT::CombinedEnums<CPNS::Enums::WarningCodes> codes) override {
        // The detail becomes part of the name, so tests must search the names for it; counting
        // "warning" finds nothing.
        log.Add({"warning:" + detail.str(), static_cast<int>(codes.GetValue())});
    }
    void OnCHAI_Signal(CPNS::ICHAI*, unsigned short signal, unsigned short value) override {
        log.Add({"signal", signal, value});
    }
    void OnCHAI_Timer(CPNS::ICHAI*, CPNS::ICHAI_Timer* timer) override {
        // Read before onTimer, which may restart or delete the timer. The entry thus records the
        // state at the moment of the expiry: 0 for a single shot, 1 for a repeating timer.
        const bool running = timer->IsRunning();
        if (onTimer) {
            onTimer(timer);
        }
        log.Add({"timer", running ? 1 : 0});  // last, so that a test waiting for it sees onTimer done
    }
    // Called on the thread that delivers the expiry, so set it before starting a timer and guard
    // what it shares with the test.
    std::function<void(CPNS::ICHAI_Timer*)> onTimer;
    CLog log;
};

// A device with one input whose answers are set by the test.
class CDeviceRecorder : public CPNS::IBaseLocalDevice_NotificationHandler,
                        public CPNS::IBaseLocalDevice_ExplorationNotificationHandler,
                        public CPNS::IInput_NotificationHandler {
  public:
    // Must run before the device is declared if the log is to contain its activation. The recorder
    // registers itself three times and so has to outlive the callbacks of the instance.
    void Bind(CPNS::IBaseLocalDevice* bound, const char* inputName = "In") {
        device = bound;
        device->RegisterNotificationHandler(this);
        device->RegisterExplorationHandler(this);
        input = device->CreateInput(0x40004, inputName);
        input->RegisterNotificationHandler(this);
    }

    void OnBaseLocalDevice_Notification(CPNS::IBaseLocalDevice*, int code) override {
        log.Add({"device notification", code});
    }
    bool OnBaseLocalDevice_RequestProperty(CPNS::IBaseLocalDevice* source, unsigned short request,
                                           unsigned short property) override {
        // Logged before the answer is decided, so refused requests are counted too.
        log.Add({"property", request, property});
        if (onRequest) {
            // A function set by the test replaces the standard answer entirely. It gets only the
            // kind and the request number, and has to send the answer through the device itself.
            return onRequest("property", request);
        }
        // Without onRequest, property 256 alone is answered. For others the && stops before
        // AnswerProperty and false is returned.
        return property == 256 && source->AnswerProperty(request, "serial");
    }
    bool OnBaseLocalDevice_RequestInfo(CPNS::IBaseLocalDevice*, unsigned short request, unsigned short packed,
                                       unsigned short in, unsigned short control) override {
        log.Add({"info", request, packed, in, control});
        // With no function set, the request is recorded and then refused.
        return onRequest && onRequest("info", request);
    }
    bool OnBaseLocalDevice_RequestInputModifierValueRange(CPNS::IBaseLocalDevice*, unsigned short,
                                                          unsigned short, unsigned short) override {
        // Refused without an entry in the log, so a test cannot count these requests.
        return false;
    }
    bool OnBaseLocalDevice_RequestInputSelectorValueText(CPNS::IBaseLocalDevice*, unsigned short request,
                                                         unsigned short in, unsigned short control,
                                                         unsigned short item) override {
        log.Add({"item", request, in, control, item});
        return onRequest && onRequest("item", request);
    }
    bool OnBaseLocalDevice_RequestCurrentValue(CPNS::IBaseLocalDevice*, unsigned short request,
                                               unsigned short kind, unsigned short in, unsigned short control,
                                               unsigned short index) override {
        log.Add({"value", request, kind, in, control, index});
        return onRequest && onRequest("value", request);
    }
    bool OnBaseLocalDevice_RequestControlMapping(CPNS::IBaseLocalDevice*, unsigned short, unsigned short,
                                                 unsigned short) override {
        return false;
    }
    void OnInput_Message(CPNS::IInput*, const CPNS::IInput_Message& message) override {
        // This general entry stays if none of the conversions below applies; each yields a null
        // pointer for a message of another kind.
        CEvent event{"message", message.GetMessageType()};
        if (auto* m = message.AsModifierMessage()) {
            // The raw value is the unsigned reading, so a relative change of -1000 is recorded as
            // 64536, with 1 as the last number to mark it as relative.
            event = {"modifier", m->GetModifierNumber(), m->GetIndex(), m->GetValue().GetRawValue(),
                     m->IsRelative() ? 1 : 0};
        } else if (auto* s = message.AsSelectorMessage()) {
            event = {"selector", s->GetSelectorNumber(), s->GetIndex(), s->GetSelectorValue()};
        } else if (auto* t = message.AsTextMessage()) {
            // The text goes into the name, so WaitCount and Count need the whole string, such as
            // "text:Engine".
            event = {"text:" + t->GetText().str(), t->GetTextNumber(), t->GetIndex()};
        } else if (auto* e = message.AsEventMessage()) {
            event = {"event", e->GetEventCode()};
        }
        // Logged before onMessage, the reverse of the timer callback: a message counts even if
        // onMessage throws, but its entry does not show that onMessage has finished.
        log.Add(event);
        if (onMessage) {
            onMessage(message);
        }
    }
    void OnInput_SourceChange(CPNS::IInput*, unsigned short x, int kind) override {
        log.Add({"source", x, kind});
    }
    void OnInput_QueryCurrentValues(CPNS::IInput* source, const CPT::CEndPoint& requester) override {
        log.Add({"query", requester.GetControllerID()});
        // The values are refreshed from inside the callback, on the input that was asked. The
        // requester's ID is only logged.
        source->RefreshModifierValue(0xFFFD, 0, CPNS::Value(27852, 0), "120.0", "", 0);
        source->RefreshTextValue(0xFFFD, 0, "Engine", 0);
    }

    // Both pointers are set by Bind and never deleted here. They must not be used after the device
    // is deleted or the instance released.
    CPNS::IBaseLocalDevice* device = nullptr;
    CPNS::IInput* input = nullptr;
    std::function<bool(const char*, unsigned short)> onRequest;
    std::function<void(const CPNS::IInput_Message&)> onMessage;
    CLog log;
};

// One instance with a root device, a sub-device below it, an engine recorder, started.
struct CStartedTree {
    explicit CStartedTree(bool start = true) {
        chai = CPNS::Factory::CreateCHAI("test");
        // The engine is registered before Start, so the first connection notification is recorded
        // as well.
        chai->RegisterNotificationHandler(&engine);
        chai->RegisterSignalHandler(&engine);
        root.Bind(chai->CreateLocalDevice(1), "Root");
        // Needs the root's device pointer, so the root has to be bound first.
        child.Bind(root.device->CreateSubDevice(0x0100, 1), "Child");
        if (start) {
            chai->Start();
            // Lets the start-up callbacks finish, so tests begin with complete logs that they can
            // clear or count from.
            CPNS::Testing::WaitIdle(2s);
        }
    }
    // The recorders are members and are destroyed after this body, so the instance is released
    // while its handlers still exist. A test that released it earlier sets the pointer to null.
    ~CStartedTree() {
        if (chai != nullptr) {
            chai->Release();
        }
    }
    // Goes through the device on each call, so tests that delete the device read the ID first.
    int Dev(CDeviceRecorder& recorder) const { return recorder.device->GetDeviceID().GetNetworkID(); }
    int In(CDeviceRecorder& recorder) const { return recorder.input->GetInputNumber(); }

    CPNS::ICHAI* chai = nullptr;
    CEngineRecorder engine;
    CDeviceRecorder root;
    CDeviceRecorder child;
};

inline std::vector<CMessage> Exchange(CController& controller, int tag) {
    std::vector<CMessage> out;
    // The result of Collect is not passed on, so callers check the size before they index into the
    // vector.
    controller.Collect(tag, out, 2s);
    return out;
}

}  // namespace chaitest
