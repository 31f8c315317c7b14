/*
 * Carries out a device's calls: changes to its own state, messages about its inputs, and answers
 * to requests. Calls that change state take the library lock first and the network's mutex second,
 * then refuse if the device is deleted. The answer methods follow another path: Accept finds the
 * request in progress on the calling thread, ReplyTo copies its identifying fields, and the
 * finished message goes to the endpoint stored in the context. Accept marks the request answered,
 * so one request yields at most one reply through these methods. Notifications are queued on the
 * network and look up the handler only when they run.
 */
#include "device.h"

#include <string>

#include "context.h"
#include "faults.h"
#include "input.h"
#include "instance.h"
#include "network.h"

namespace chai {

namespace {

// Null text becomes an empty optional, so a reply can tell "no text" from a text that was given.
std::optional<std::string> Optional(const CPT::UTF8String& text) {
    return text.IsNull() ? std::nullopt : std::optional<std::string>(text.str());
}

// A reply to the request of the context, with the fields every reply of its kind repeats.
CMessage ReplyTo(const CRequestContext& context, CMessage::Type type) {
    CMessage message;
    message.type = type;
    // The tag comes from the request unchanged, which ties the reply to the question it answers.
    message.tag = context.tag;
    message.dev = context.dev;
    message.input = context.input;
    return message;
}

}  // namespace

CPNS::ICHAI* CDevice::GetCHAI() {
    return &m_instance;
}

CPNS::ILocalDevice* CDevice::CreateSubDevice(
    unsigned short subDevice, CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long> caps) {
    // Tested before any lock or counter is touched, so a forced failure uses up no device id and
    // leaves the lists as they were.
    if (ShouldFail(CPNS::Testing::Fault::CreateSubDevice)) {
        return nullptr;
    }
    // Library lock first, network mutex second, as in the other calls here that need both. Taking
    // them in the opposite order could deadlock against those calls.
    CLockScope lock(m_instance.LibraryLock());
    CNetwork& network = CNetwork::Get();
    std::lock_guard<std::mutex> guard(network.m_mutex);
    // Sub-device number 0 is refused, and so is a number the instance already has in use. The test
    // and the insertion below share one locked section, so two threads asking for the same number
    // cannot both pass.
    if (m_deleted || m_instance.m_released || subDevice == 0 || m_instance.SubDeviceInUse(subDevice)) {
        return nullptr;
    }
    // The child gets a network id of its own from the shared counter: if m_nextDeviceId is 12, the
    // child takes 12 and the next device 13. The counter moves only after the checks have passed.
    auto child =
        std::make_shared<CDevice>(m_instance, network.m_nextDeviceId++, subDevice, this, caps.GetValue());
    // The parent keeps a plain pointer, while the instance's list holds the owning one. The caller
    // receives a borrowed pointer and must not delete it.
    m_children.push_back(child.get());
    m_instance.m_devices.push_back(child);
    return child.get();
}

bool CDevice::RegisterExplorationHandler(CPNS::IBaseLocalDevice_ExplorationNotificationHandler* handler) {
    CLockScope lock(m_instance.LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (m_deleted) {
        return false;
    }
    // There is a single slot: a new handler replaces the earlier one, and null clears it.
    m_explorationHandler = handler;
    return true;
}

bool CDevice::SetExtendedDeviceCapabilities(
    CPT::CombinedEnums<CPNS::Enums::ExtendedDeviceCapabilities, unsigned short> caps) {
    CLockScope lock(m_instance.LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (m_deleted) {
        return false;
    }
    // Replaces the whole set of flags; bits from an earlier call are not kept.
    m_extendedCaps = caps.GetValue();
    return true;
}

bool CDevice::SetName(const CPT::UTF8String& name) {
    CLockScope lock(m_instance.LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (m_deleted) {
        return false;
    }
    m_name = name;
    return true;
}

CPNS::IInput* CDevice::CreateInput(CPT::CombinedEnums<CPNS::Enums::InOutCapabilities, unsigned long> caps,
                                   const CPT::UTF8String& name) {
    if (ShouldFail(CPNS::Testing::Fault::CreateInput)) {
        return nullptr;
    }
    CLockScope lock(m_instance.LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    // The counter holds the last number given out, so the first input gets 1 and the last 65535.
    // Without this test the next increment would wrap to 0.
    if (m_deleted || m_nextInput == 0xFFFF) {
        return nullptr;  // input numbers are 16-bit and never 0
    }
    // Numbers only go up, so the number of a deleted input is not handed out again by this device.
    auto input = std::make_shared<CInput>(*this, ++m_nextInput, caps.GetValue(), name);
    m_inputs.push_back(input);
    return input.get();
}

// Searches in creation order and passes over deleted inputs that are still listed. The shared
// pointer lets the caller keep the input alive after releasing the lock.
std::shared_ptr<CInput> CDevice::FindInput(unsigned short number) const {
    for (const auto& input : m_inputs) {
        if (input->Number() == number && !input->m_deleted) {
            return input;
        }
    }
    return nullptr;
}

bool CDevice::SendInputMessage(unsigned short code, unsigned short input, unsigned short x,
                               unsigned short control, unsigned short index, const CPT::UTF8String& text,
                               const CPT::CEndPoint& to) {
    // Only the network's mutex is taken here, not the library lock. It stays held through the
    // push, so the deleted and declared flags cannot change between the checks and the sending.
    CNetwork& network = CNetwork::Get();
    std::lock_guard<std::mutex> guard(network.m_mutex);
    if (m_deleted) {
        return false;
    }
    if (!m_declared) {
        return true;  // not on the network: nobody to tell
    }
    CMessage message;
    message.type = CMessage::Type::InputMessage;
    message.dev = m_networkId;
    message.input = input;
    message.code = code;
    message.x = x;
    message.control = control;
    message.index = index;
    message.text = Optional(text);
    // A null endpoint means every subscriber; otherwise the one controller with that id is
    // addressed. The result is true either way and does not tell whether a controller received the
    // message.
    if (to.IsNull()) {
        network.PushToSubscribers(message);
    } else {
        network.PushTo(to.GetControllerID(), message);
    }
    return true;
}

// Checks run from "is there such a request" to "was it answered", and the first that fails picks
// the warning. With property request 5 in progress, AnswerTextInfo(5) warns "AnswerTextInfo(5)
// does not fit its request" and leaves it open; AnswerProperty(5) then succeeds, and a second one
// warns that it repeats an answer.
CRequestContext* CDevice::Accept(unsigned short request, int category, const char* what) {
    CRequestContext* context = CurrentRequest();
    std::string problem;
    CPNS::Enums::WarningCodes code = CPNS::Enums::WC_LateAnswer;
    // The null test must come first, since the later tests read through the pointer.
    if (context == nullptr || context->device != this || context->request != request) {
        problem = " for no request in progress";
    } else if (context->category != category) {
        problem = " does not fit its request";
        code = CPNS::Enums::WC_AnswerMismatch;
    } else if (context->answered) {
        problem = " repeats an answer";
        code = CPNS::Enums::WC_DuplicateAnswer;
    } else {
        // Marked before the reply is built, so a caller that gets a context has to deliver its
        // reply: no later answer will be accepted.
        context->answered = true;
        return context;
    }
    m_instance.PostWarning(std::string(what) + "(" + std::to_string(request) + ")" + problem, code);
    return nullptr;
}

bool CDevice::AnswerProperty(unsigned short request, const CPT::UTF8String& text) {
    CRequestContext* context = Accept(request, kPropertyRequest, "AnswerProperty");
    if (context == nullptr) {
        return false;
    }
    CMessage message = ReplyTo(*context, CMessage::Type::PropertyReply);
    // Overwrites the input number ReplyTo copied; a property reply goes out with input 0.
    message.input = 0;
    message.property = context->property;
    message.text = Optional(text);
    context->to->Deliver(message);
    return true;
}

bool CDevice::AnswerModifierInfo(unsigned short request, unsigned short control, unsigned short indexCount,
                                 const CPT::UTF8String& name, unsigned short c16,
                                 const CPT::UTF8String& lowText, const CPT::UTF8String& midText,
                                 const CPT::UTF8String& highText, unsigned long c32, unsigned short position,
                                 CPT::CombinedEnums<CPNS::Enums::ModifierProfiles, unsigned short> profile) {
    // The three info answers share one category, so the handler chooses the kind of control by
    // which it calls, and the first call settles it.
    CRequestContext* context = Accept(request, kInfoRequest, "AnswerModifierInfo");
    if (context == nullptr) {
        return false;
    }
    CMessage message = ReplyTo(*context, CMessage::Type::InfoReply);
    message.kind = CPNS::Enums::CK_Modifier;
    // Taken from the argument, not from the context: in info replies the handler says which
    // control it describes.
    message.control = control;
    message.indexCount = indexCount;
    message.name = name.str();
    message.position = position;
    message.profile = profile.GetValue();
    message.low = Optional(lowText);
    message.mid = Optional(midText);
    message.high = Optional(highText);
    message.c16 = c16;
    // Widened to a signed 64-bit field; where unsigned long has 32 bits, 4294967295 stays
    // positive.
    message.c32 = static_cast<std::int64_t>(c32);
    context->to->Deliver(message);
    return true;
}

bool CDevice::AnswerSelectorInfo(unsigned short request, unsigned short control, unsigned short indexCount,
                                 const CPT::UTF8String& name, unsigned short maxItem, unsigned short position,
                                 CPT::CombinedEnums<CPNS::Enums::SelectorProfiles, unsigned short> profile) {
    CRequestContext* context = Accept(request, kInfoRequest, "AnswerSelectorInfo");
    if (context == nullptr) {
        return false;
    }
    CMessage message = ReplyTo(*context, CMessage::Type::InfoReply);
    message.kind = CPNS::Enums::CK_Selector;
    message.control = control;
    message.indexCount = indexCount;
    message.name = name.str();
    message.position = position;
    message.profile = profile.GetValue();
    // Set only for selectors; the other info answers leave this field at its default.
    message.maxItem = maxItem;
    context->to->Deliver(message);
    return true;
}

bool CDevice::AnswerTextInfo(unsigned short request, unsigned short control, unsigned short indexCount,
                             const CPT::UTF8String& name, unsigned short position,
                             CPT::CombinedEnums<CPNS::Enums::TextProfiles, unsigned short> profile) {
    CRequestContext* context = Accept(request, kInfoRequest, "AnswerTextInfo");
    if (context == nullptr) {
        return false;
    }
    CMessage message = ReplyTo(*context, CMessage::Type::InfoReply);
    // A text control has no range texts or item limit to report, so those fields keep their
    // defaults.
    message.kind = CPNS::Enums::CK_Text;
    message.control = control;
    message.indexCount = indexCount;
    message.name = name.str();
    message.position = position;
    message.profile = profile.GetValue();
    context->to->Deliver(message);
    return true;
}

bool CDevice::AnswerSelectorValueText(unsigned short request, unsigned short itemValue,
                                      const CPT::UTF8String& text) {
    CRequestContext* context = Accept(request, kItemRequest, "AnswerSelectorValueText");
    if (context == nullptr) {
        return false;
    }
    CMessage message = ReplyTo(*context, CMessage::Type::ItemReply);
    message.control = context->control;
    // Both numbers travel: the item the request asked about, and in value the one the handler
    // gave.
    message.item = context->item;
    message.value = itemValue;
    message.text = Optional(text);
    context->to->Deliver(message);
    return true;
}

bool CDevice::AnswerModifierValue(unsigned short request, const CPNS::Value& value,
                                  const CPT::UTF8String& text, const CPT::UTF8String& text2) {
    CRequestContext* context = Accept(request, kValueRequest, "AnswerModifierValue");
    if (context == nullptr) {
        return false;
    }
    CMessage message = ReplyTo(*context, CMessage::Type::ValueReply);
    message.kind = CPNS::Enums::CK_Modifier;
    // Control and index come from the request, so a value answer cannot name a different control
    // than the one asked about.
    message.control = context->control;
    message.index = context->index;
    message.value = value.GetRawValue();
    message.text = Optional(text);
    message.text2 = Optional(text2);
    context->to->Deliver(message);
    return true;
}

bool CDevice::AnswerSelectorValue(unsigned short request, unsigned short item, const CPT::UTF8String& text) {
    CRequestContext* context = Accept(request, kValueRequest, "AnswerSelectorValue");
    if (context == nullptr) {
        return false;
    }
    CMessage message = ReplyTo(*context, CMessage::Type::ValueReply);
    message.kind = CPNS::Enums::CK_Selector;
    message.control = context->control;
    message.index = context->index;
    // The item number shares the field that holds a modifier's raw value; kind tells the receiver
    // how to read it.
    message.value = item;
    message.text = Optional(text);
    context->to->Deliver(message);
    return true;
}

bool CDevice::AnswerTextValue(unsigned short request, const CPT::UTF8String& text) {
    CRequestContext* context = Accept(request, kValueRequest, "AnswerTextValue");
    if (context == nullptr) {
        return false;
    }
    CMessage message = ReplyTo(*context, CMessage::Type::ValueReply);
    message.kind = CPNS::Enums::CK_Text;
    message.control = context->control;
    message.index = context->index;
    // The text is the whole answer here, and the numeric value field stays at its default.
    message.text = Optional(text);
    context->to->Deliver(message);
    return true;
}

bool CDevice::RegisterNotificationHandler(CPNS::IBaseLocalDevice_NotificationHandler* handler) {
    CLockScope lock(m_instance.LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (m_deleted) {
        return false;
    }
    m_notificationHandler = handler;
    return true;
}

bool CDevice::UnregisterNotificationHandler(CPNS::IBaseLocalDevice_NotificationHandler* handler) {
    CLockScope lock(m_instance.LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    // Clears the slot only for the handler that is in it, so an owner whose handler was already
    // replaced cannot remove its successor. Unlike registration, this also works on a deleted
    // device.
    if (handler == nullptr || m_notificationHandler != handler) {
        return false;
    }
    m_notificationHandler = nullptr;
    return true;
}

void PostDeviceNotification(const std::shared_ptr<CDevice>& device, int code) {
    std::shared_ptr<CInstance> instance = device->Instance().shared_from_this();
    // The task holds shared pointers to both objects: the device refers to its instance by plain
    // reference, so keeping the device alone alive would not be enough.
    CNetwork::Get().Post([instance, device, code] {
        CLockScope lock(instance->LibraryLock());
        // Checked when the task runs, not when it is queued: a handler removed meanwhile is not
        // called, and one registered meanwhile is. The library lock is enough for reading these
        // fields here, since the calls that set the handler hold both locks.
        if (instance->m_released || device->m_deleted || device->m_notificationHandler == nullptr) {
            return;
        }
        // The copy fixes which handler is called, even if the slot changes afterwards.
        auto* handler = device->m_notificationHandler;
        instance->Invoke("OnBaseLocalDevice_Notification",
                         [&] { handler->OnBaseLocalDevice_Notification(device.get(), code); });
    });
}

}  // namespace chai
