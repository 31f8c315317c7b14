/*
 * Connects one library device to the program's inputs. Initialize stores the engine, the device
 * and the input array, then registers this object for notifications and exploration requests. From
 * then on the library calls in: notifications fan out to the virtual hooks, property requests go
 * to the derived class's RequestProperty, and requests about a control go through FindInput to the
 * input that owns it. Each handler's result says whether the request was answered. ReleaseDevice
 * ends the connection and clears the device pointer that the other methods rely on.
 */
#include "devices/chai_local_device.h"

#include "base/trace.h"
#include "chai/chai_engine.h"
#include "inputs/chai_input.h"

// Property 259, the version, has no placeholder and falls to the default, so a caller has to
// supply that text itself or leave the request unanswered.
bool CCHAILocalDevice::PlaceholderProperty(uint16_t property, CPT::UTF8String* text) {
    switch (property) {
        case kPropertySerialNumber:
            *text = "[no serial number]";
            return true;
        case kPropertyFirmwareVersion:
            *text = "[no firmware version]";
            return true;
        case kPropertyDescription:
            *text = "[no description]";
            return true;
        default:
            return false;
    }
}

// A known property needs a bound device, since m_device is used without a check. For an unknown
// one nothing is sent and `text` is ignored, so the caller may pass it empty.
bool CCHAILocalDevice::FinishPropertyRequest(const char* deviceClass, uint16_t request, uint16_t property,
                                             bool known, const CPT::UTF8String& text) {
    if (known) {
        m_device->AnswerProperty(request, text);
    }
    TraceMessage(kTraceUserExit, "%s::RequestProperty(%d,%d)=%d\n", deviceClass, request, property,
                 known ? 1 : 0);
    return known;
}

// Does nothing more when a derived class has already run ReleaseDevice, because the device pointer
// is null by then.
CCHAILocalDevice::~CCHAILocalDevice() {
    ReleaseDevice();
}

// May be called repeatedly: the first call clears m_device and later ones return at once. The
// input array is left alone, as this class only borrows it.
void CCHAILocalDevice::ReleaseDevice() {
    if (m_device == nullptr) {
        return;
    }
    // Has to come before the deletion, while the device pointer can still be used.
    m_device->UnregisterNotificationHandler(this);
    // Without an engine or a library instance there is nothing to ask for the deletion, so the
    // pointer is merely forgotten.
    if (m_engine != nullptr && m_engine->m_chai != nullptr) {
        m_engine->m_chai->DeleteLocalDevice(m_device);
    }
    m_device = nullptr;
}

// The array is kept by pointer, not copied, so it must stay valid while bound, and a caller that
// reallocates it or changes the count has to update these members. A null device is accepted: the
// fields are set but no handler is registered.
void CCHAILocalDevice::Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device, CCHAIInput** inputs,
                                  uint16_t inputCount) {
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::Initialize() start\n");
    m_engine = engine;
    m_device = device;
    m_inputs = inputs;
    m_inputCount = inputCount;
    if (m_device != nullptr) {
        // The capabilities are read here, so a sub-device must replace the root default in
        // m_extendedCapabilities before this call.
        m_device->SetExtendedDeviceCapabilities(m_extendedCapabilities);
        // Registration follows the field assignments because a callback may use the inputs as soon
        // as the handlers are known.
        m_device->RegisterNotificationHandler(this);
        m_device->RegisterExplorationHandler(this);
    }
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::Initialize() end\n");
}

// A linear search by the library's input number, which need not equal the array index. Every entry
// below m_inputCount must be non-null; with a count of 0 the array is not touched.
CCHAIInput* CCHAILocalDevice::FindInput(uint16_t number) const {
    for (uint16_t i = 0; i < m_inputCount; ++i) {
        CPNS::IInput* input = m_inputs[i]->GetInput();
        // An entry whose library input does not exist yet is passed over, so it cannot be the
        // target of a request.
        if (input != nullptr && input->GetInputNumber() == number) {
            return m_inputs[i];
        }
    }
    return nullptr;
}

void CCHAILocalDevice::OnBaseLocalDevice_Notification(CPNS::IBaseLocalDevice* /*source*/, int code) {
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::OnBaseLocalDevice_Notification(%d) start\n", code);
    switch (code) {
        case 0:
        case 7:
            // Codes 0 and 7 run both hooks, 2 before 1, whereas code 6 runs hook 1 alone. An
            // override of hook 1 therefore serves three codes.
            OnNotificationHook2();
            OnNotificationHook1();
            break;
        case 1:
            OnNotificationHook3();
            break;
        case CPNS::Enums::DN_Activated:
            OnActivated();
            break;
        case CPNS::Enums::DN_Deactivated:
            OnDeactivated();
            break;
        case 4:
            OnNotificationHook6();
            break;
        case 5:
            OnNotificationHook7();
            break;
        case 6:
            OnNotificationHook1();
            break;
        default:
            // Other codes leave only their trace lines.
            break;
    }
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::OnBaseLocalDevice_Notification(%d) end\n", code);
}

bool CCHAILocalDevice::OnBaseLocalDevice_RequestProperty(CPNS::IBaseLocalDevice* /*source*/,
                                                         unsigned short request, unsigned short property) {
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::OnBaseLocalDevice_RequestProperty(%d,%d) start\n",
                 request, property);
    // The derived class sends the text itself, for example through FinishPropertyRequest; only the
    // yes or no comes back here.
    bool answer = RequestProperty(request, property);
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::OnBaseLocalDevice_RequestProperty(%d,%d)=%d\n", request,
                 property, answer ? 1 : 0);
    return answer;
}

bool CCHAILocalDevice::OnBaseLocalDevice_RequestInfo(CPNS::IBaseLocalDevice* /*source*/,
                                                     unsigned short request, unsigned short packed,
                                                     unsigned short input, unsigned short control) {
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::OnBaseLocalDevice_RequestInfo(%d,%d,%d) start\n", request,
                 packed, input);
    // Stays false when no input carries the requested number.
    bool answer = false;
    if (CCHAIInput* target = FindInput(input)) {
        // `packed` holds two values: the upper twelve bits are the control kind, left in place and
        // not shifted down, and the low four bits are a separate number. For example, 0x0123 is
        // split into kind 0x0120 and 3. ControlKind values used here must therefore have their low
        // four bits clear.
        answer = target->DescribeControl(request, static_cast<ControlKind>(packed & 0xFFF0), packed & 0x000F,
                                         control);
    }
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::OnBaseLocalDevice_RequestInfo(%d,%d,%d)=%d\n", request,
                 packed, input, answer ? 1 : 0);
    return answer;
}

// Declines every request without looking up the input; the result in the closing trace is a
// constant 0.
bool CCHAILocalDevice::OnBaseLocalDevice_RequestInputModifierValueRange(CPNS::IBaseLocalDevice* /*source*/,
                                                                        unsigned short request,
                                                                        unsigned short input,
                                                                        unsigned short control) {
    TraceMessage(kTraceUserExit,
                 "CCHAILocalDevice::OnBaseLocalDevice_RequestInputModifierValueRange(%d,%d,%d) start\n",
                 request, input, control);
    TraceMessage(kTraceUserExit,
                 "CCHAILocalDevice::OnBaseLocalDevice_RequestInputModifierValueRange(%d,%d,%d)=%d\n", request,
                 input, control, 0);
    return false;
}

bool CCHAILocalDevice::OnBaseLocalDevice_RequestInputSelectorValueText(CPNS::IBaseLocalDevice* /*source*/,
                                                                       unsigned short request,
                                                                       unsigned short input,
                                                                       unsigned short control,
                                                                       unsigned short item) {
    TraceMessage(kTraceUserExit,
                 "CCHAILocalDevice::OnBaseLocalDevice_RequestInputSelectorValueText(%d,%d,%d) start\n",
                 request, input, control);
    bool answer = false;
    if (CCHAIInput* target = FindInput(input)) {
        // `item` selects the entry within the selector `control`; the trace lines leave it out.
        answer = target->DescribeSelectorItem(request, control, item);
    }
    TraceMessage(kTraceUserExit,
                 "CCHAILocalDevice::OnBaseLocalDevice_RequestInputSelectorValueText(%d,%d,%d)=%d\n", request,
                 input, control, answer ? 1 : 0);
    return answer;
}

bool CCHAILocalDevice::OnBaseLocalDevice_RequestCurrentValue(CPNS::IBaseLocalDevice* /*source*/,
                                                             unsigned short request, unsigned short kind,
                                                             unsigned short input, unsigned short control,
                                                             unsigned short index) {
    TraceMessage(kTraceUserExit,
                 "CCHAILocalDevice::OnBaseLocalDevice_RequestCurrentValue(%d,%d,%d,%d) start\n", request,
                 kind, input, control);
    bool answer = false;
    if (CCHAIInput* target = FindInput(input)) {
        // Here `kind` arrives on its own and is cast whole, unlike the packed value in
        // RequestInfo; `index` is a parameter of its own.
        answer = target->AnswerCurrentValue(request, static_cast<ControlKind>(kind), control, index);
    }
    TraceMessage(kTraceUserExit, "CCHAILocalDevice::OnBaseLocalDevice_RequestCurrentValue(%d,%d,%d,%d)=%d\n",
                 request, kind, input, control, answer ? 1 : 0);
    return answer;
}

// Declines every request, and unlike the other handlers leaves no trace line.
bool CCHAILocalDevice::OnBaseLocalDevice_RequestControlMapping(CPNS::IBaseLocalDevice* /*source*/,
                                                               unsigned short /*request*/,
                                                               unsigned short /*input*/,
                                                               unsigned short /*control*/) {
    return false;
}
