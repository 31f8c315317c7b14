/*
 * Carries an input's refreshes to controllers and keeps its option and handler. The Refresh
 * methods differ in the kind and the fields they fill in; Push does the checks and picks the
 * receivers. The setters take the library lock before the network mutex, while Push and GetName
 * take the mutex alone. Once the input is marked deleted, refreshes, option changes and
 * registrations return false.
 */
#include "input.h"

#include "context.h"
#include "device.h"
#include "instance.h"
#include "network.h"

namespace chai {

namespace {

// A null text becomes an absent field, while a text that is empty but not null stays present.
std::optional<std::string> Optional(const CPT::UTF8String& text) {
    return text.IsNull() ? std::nullopt : std::optional<std::string>(text.str());
}

}  // namespace

CPNS::IBaseLocalDevice* CInput::GetDevice() {
    return &m_device;
}

CPT::UTF8String CInput::GetName() {
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    return m_name;
}

bool CInput::SetInputOption(unsigned long option) {
    CLockScope lock(m_device.Instance().LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (m_deleted) {
        return false;
    }
    m_option = option;
    return true;
}

// Holds the network mutex for the whole call, fill included, so fill must not take that mutex
// again. Returns false for a deleted input and true otherwise, even when nobody is told.
template <typename Fill>
bool CInput::Push(std::int32_t kind, unsigned short control, unsigned short index, unsigned short attributes,
                  Fill fill) {
    CNetwork& network = CNetwork::Get();
    std::lock_guard<std::mutex> guard(network.m_mutex);
    if (m_deleted) {
        return false;
    }
    CQueryContext* query = CurrentQuery();
    // While the current query is for this input, the value goes to that requester alone, under the
    // query's tag, even if the device is not declared. A refresh of another input during the query
    // takes the subscriber path.
    const bool toRequester = query != nullptr && query->input == this;
    if (!toRequester && !m_device.m_declared) {
        return true;  // not on the network: nobody to tell
    }
    CMessage message;
    message.type = CMessage::Type::Refresh;
    message.dev = m_device.NetworkId();
    message.input = m_number;
    message.kind = kind;
    message.control = control;
    message.index = index;
    message.attr = attributes;
    fill(message);
    if (toRequester) {
        message.tag = query->tag;
        ++query->count;
        query->to->Deliver(message);
    } else {
        network.PushToSubscribers(message);
    }
    return true;
}

bool CInput::RefreshModifierValue(
    unsigned short control, unsigned short index, const CPNS::Value& value, const CPT::UTF8String& text,
    const CPT::UTF8String& text2,
    CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> attributes) {
    return Push(CPNS::Enums::CK_Modifier, control, index, attributes.GetValue(), [&](CMessage& message) {
        message.value = value.GetRawValue();
        message.text = Optional(text);
        message.text2 = Optional(text2);
    });
}

bool CInput::RefreshSelectorValue(
    unsigned short control, unsigned short index, unsigned short item, const CPT::UTF8String& text,
    CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> attributes) {
    return Push(CPNS::Enums::CK_Selector, control, index, attributes.GetValue(), [&](CMessage& message) {
        message.value = item;
        message.text = Optional(text);
    });
}

bool CInput::RefreshTextValue(
    unsigned short control, unsigned short index, const CPT::UTF8String& text,
    CPT::CombinedEnums<CPNS::Enums::RefreshValueAttributes, unsigned short> attributes) {
    return Push(CPNS::Enums::CK_Text, control, index, attributes.GetValue(),
                [&](CMessage& message) { message.text = Optional(text); });
}

bool CInput::RegisterNotificationHandler(CPNS::IInput_NotificationHandler* handler) {
    CLockScope lock(m_device.Instance().LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (m_deleted) {
        return false;
    }
    m_handler = handler;
    return true;
}

bool CInput::UnregisterNotificationHandler(CPNS::IInput_NotificationHandler* handler) {
    CLockScope lock(m_device.Instance().LibraryLock());
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    // After B has replaced A, unregistering A returns false and leaves B in place.
    if (handler == nullptr || m_handler != handler) {
        return false;
    }
    m_handler = nullptr;
    return true;
}

}  // namespace chai
