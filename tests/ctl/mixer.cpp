/*
 * Publishes a small mixing desk for tests: a desk device, two strips and an optional bank,
 * reachable over an OSC server on loopback. Each device keeps its controls in one list and answers
 * the library's questions about infos, texts and values from it. Incoming messages change a
 * control's raw value there and are echoed as a refresh. The list is read and written under the
 * device's own mutex, since callbacks and test code both reach it.
 */
#include "mixer.h"

#include <algorithm>
#include <stdexcept>

#include "chai/testing.h"

namespace ctltest {

using namespace std::chrono_literals;

CMixerDevice::CMixerDevice(CPNS::IBaseLocalDevice* device, const char* name, const char* inputName,
                           std::vector<CMixerControl> controls)
    : m_device(device), m_controls(std::move(controls)) {
    // The handlers are registered as this, so the object must stay at its address while callbacks
    // can come. They use m_input unchecked, which is why CMixer builds its devices before it
    // starts the instance.
    m_device->SetName(name);
    m_device->RegisterExplorationHandler(this);
    m_input = m_device->CreateInput(0x40004, inputName);
    m_input->RegisterNotificationHandler(this);
}

// The kind is part of the key, because controls of different kinds may share a number. The pointer
// leads into m_controls, so callers hold m_mutex for as long as they use it.
CMixerControl* CMixerDevice::Find(int kind, unsigned short number) {
    for (CMixerControl& c : m_controls) {
        if (c.kind == kind && c.number == number) {
            return &c;
        }
    }
    return nullptr;
}

std::string CMixerDevice::Text(const CMixerControl& c) const {
    if (c.kind == 32) {
        return c.raw >= 0 && c.raw < static_cast<int>(c.items.size()) ? c.items[c.raw] : "";
    }
    // Integer division rounds down: 32768 gives "50 %", 65534 gives "99 %" and only 65535 gives
    // "100 %".
    return std::to_string(c.raw * 100 / 65535) + " %";
}

bool CMixerDevice::OnBaseLocalDevice_RequestInfo(CPNS::IBaseLocalDevice*, unsigned short request,
                                                 unsigned short packed, unsigned short in,
                                                 unsigned short control) {
    std::lock_guard lock(m_mutex);
    if (in != m_input->GetInputNumber()) {
        return false;
    }
    // The low four bits say which control is wanted, the rest its kind: 0x12 asks for the modifier
    // (16) that follows the given one (mode 2).
    const int kind = packed & 0xFFF0;
    const int mode = packed & 0x000F;
    std::vector<std::size_t> ofKind;
    for (std::size_t k = 0; k < m_controls.size(); ++k) {
        if (m_controls[k].kind == kind) {
            ofKind.push_back(k);
        }
    }
    // The size stands for "not found". Modes 2 and 4 then pick an index past the end, which the
    // range check below refuses, as it does the step after the last control.
    std::size_t at = ofKind.size();
    for (std::size_t k = 0; k < ofKind.size(); ++k) {
        if (m_controls[ofKind[k]].number == control) {
            at = k;
        }
    }
    std::size_t pick;
    if (mode == 1) {
        pick = 0;
    } else if (mode == 2) {
        pick = at + 1;
    } else if (mode == 4) {
        pick = at;
    } else {
        return false;
    }
    if (pick >= ofKind.size()) {
        return false;
    }
    const std::size_t position = ofKind[pick];
    const CMixerControl& c = m_controls[position];
    // The position counts controls of all kinds: a strip's Mode is its first selector but has
    // position 1, after Gain.
    const auto p = static_cast<unsigned short>(position);
    if (kind == 16) {
        return m_device->AnswerModifierInfo(request, c.number, 0, c.name.c_str(), 0, "0", nullptr, "100", 0,
                                            p, 0);
    }
    if (kind == 32) {
        // The highest item number, not the count: three items give 2. A selector therefore needs
        // at least one item.
        return m_device->AnswerSelectorInfo(request, c.number, 0, c.name.c_str(),
                                            static_cast<unsigned short>(c.items.size() - 1), p, 0);
    }
    return m_device->AnswerTextInfo(request, c.number, 0, c.name.c_str(), p, 0x400);
}

bool CMixerDevice::OnBaseLocalDevice_RequestInputSelectorValueText(CPNS::IBaseLocalDevice*,
                                                                   unsigned short request, unsigned short,
                                                                   unsigned short control,
                                                                   unsigned short item) {
    std::lock_guard lock(m_mutex);
    CMixerControl* c = Find(32, control);
    if (c == nullptr || item >= c->items.size()) {
        return false;
    }
    return m_device->AnswerSelectorValueText(request, item, c->items[item].c_str());
}

bool CMixerDevice::OnBaseLocalDevice_RequestCurrentValue(CPNS::IBaseLocalDevice*, unsigned short request,
                                                         unsigned short kind, unsigned short,
                                                         unsigned short control, unsigned short) {
    std::lock_guard lock(m_mutex);
    CMixerControl* c = Find(kind, control);
    // A control without a value, such as the desk's Caption, is still listed by the info request
    // but gets no value answer.
    if (c == nullptr || !c->hasValue) {
        return false;
    }
    if (kind == 16) {
        return m_device->AnswerModifierValue(request, CPNS::Value(static_cast<unsigned short>(c->raw), 0),
                                             Text(*c).c_str(), "");
    }
    if (kind == 32) {
        return m_device->AnswerSelectorValue(request, static_cast<unsigned short>(c->raw), Text(*c).c_str());
    }
    return m_device->AnswerTextValue(request, c->name.c_str());
}

void CMixerDevice::OnInput_Message(CPNS::IInput*, const CPNS::IInput_Message& message) {
    std::lock_guard lock(m_mutex);
    if (const CPNS::IModifierMessage* m = message.AsModifierMessage()) {
        CMixerControl* c = Find(16, m->GetModifierNumber());
        if (c == nullptr) {
            return;
        }
        const int raw = m->GetValue().GetRawValue();
        // A relative step travels as 16 bits and is read as signed: 65526 means -10, so a control
        // at 5 ends at 0, not below. An absolute value replaces the old one.
        c->raw = m->IsRelative() ? std::clamp(c->raw + static_cast<short>(raw), 0, 65535) : raw;
        m_input->RefreshModifierValue(c->number, m->GetIndex(),
                                      CPNS::Value(static_cast<unsigned short>(c->raw), 0), Text(*c).c_str(),
                                      "", 0);
    } else if (const CPNS::ISelectorMessage* s = message.AsSelectorMessage()) {
        CMixerControl* c = Find(32, s->GetSelectorNumber());
        // An item past the end is dropped: the old value stays and no refresh goes out.
        if (c == nullptr || s->GetSelectorValue() >= c->items.size()) {
            return;
        }
        c->raw = s->GetSelectorValue();
        m_input->RefreshSelectorValue(c->number, s->GetIndex(), static_cast<unsigned short>(c->raw),
                                      Text(*c).c_str(), 0);
    }
}

void CMixerDevice::Announce(unsigned short number) {
    std::string path;
    {
        // Only the lookup needs the lock; it is released before the send, so a callback into this
        // device could take it. The path begins with "Main/" whatever the input is called, as in
        // "Main/Gain", and an unknown number gives "Main/?".
        std::lock_guard lock(m_mutex);
        CMixerControl* c = Find(16, number);
        path = "Main/" + (c != nullptr ? c->name : std::string("?"));
    }
    m_device->SendInputMessage(0x2031, m_input->GetInputNumber(), 0, number, 0, path.c_str(),
                               CPT::CEndPoint::NullEndPoint);
}

int CMixerDevice::Raw(unsigned short number) {
    std::lock_guard lock(m_mutex);
    CMixerControl* c = Find(16, number);
    // -1 lies outside the raw range of 0 to 65535, so it can't be mistaken for a value.
    return c != nullptr ? c->raw : -1;
}

namespace {

std::vector<CMixerControl> StripControls() {
    // Gain starts at "50 %" and Mode at "Soft". Both carry the same number and are told apart by
    // kind.
    return {{16, 0xFFFD, "Gain", 32768, {}}, {32, 0xFFFD, "Mode", 1, {"Off", "Soft", "Hard"}}};
}

}  // namespace

CMixer::CMixer(std::string token, std::vector<CMixerControl> bank) {
    m_chai = CPNS::Factory::CreateCHAI("mixer");
    m_chai->RegisterSignalHandler(this);
    // The desk comes first because the strips and the bank are created as sub-devices of its
    // device.
    m_desk = std::make_unique<CMixerDevice>(
        m_chai->CreateLocalDevice(1), "Desk", "Master",
        std::vector<CMixerControl>{{16, 0xFFFD, "Level", 65535, {}}, {48, 0xFFFD, "Caption", 0, {}, false}});
    m_strip1 = std::make_unique<CMixerDevice>(m_desk->m_device->CreateSubDevice(0x0100, 1), "Strip 1", "Main",
                                              StripControls());
    m_strip2 = std::make_unique<CMixerDevice>(m_desk->m_device->CreateSubDevice(0x0200, 1), "Strip 2", "Main",
                                              StripControls());
    // With no controls given, no bank device is published.
    if (!bank.empty()) {
        m_bank = std::make_unique<CMixerDevice>(m_desk->m_device->CreateSubDevice(0x0300, 1), "Bank",
                                                "Parameters", std::move(bank));
    }
    // The server is opened last, so the devices are in place before a controller can ask for them.
    m_chai->Start();
    CPNS::Testing::WaitIdle(2s);
    CPNS::Osc::COscConfig config;
    config.bind.family = 4;
    config.bind.ip = {127, 0, 0, 1};
    config.token = std::move(token);
    std::string error;
    m_server = CPNS::Osc::COscServer::Open(m_backend, config, error);
    if (m_server == nullptr) {
        throw std::runtime_error(error);
    }
}

CMixer::~CMixer() {
    // The server goes before the instance is released. The device objects are members, destroyed
    // after this body, so their handlers still exist during Release.
    m_server.reset();
    m_chai->Release();
}

void CMixer::OnCHAI_Signal(CPNS::ICHAI*, unsigned short signal, unsigned short value) {
    // Other signals are ignored; the values of this one are kept in order of arrival.
    if (signal == 0x3030) {
        std::lock_guard lock(m_mutex);
        m_signals.push_back(value);
    }
}

std::vector<int> CMixer::Signals() {
    std::lock_guard lock(m_mutex);
    // Returns a copy, which later signals don't change.
    return m_signals;
}

}  // namespace ctltest
