#include "model/plug_in_device.h"

#include <cstdio>
#include <new>

#include "base/ansi_to_utf8.h"
#include "base/host_port.h"
#include "base/records.h"
#include "base/trace.h"
#include "model/in_dev_plug_in_main.h"
#include "model/in_dev_plug_in_parms.h"
#include "model/track_device.h"

namespace {

constexpr unsigned long kDeviceCapabilities = 1;

}  // namespace

CPlugInDevice::~CPlugInDevice() = default;

void CPlugInDevice::Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) {
    TraceMessage(kTraceUserExit, "CPlugInDevice::Initialize(%p, %p) start\n", static_cast<void*>(engine),
                 static_cast<void*>(device));
    // A missing device is created only if the engine has the means; otherwise device stays null
    // and the naming is skipped, while the inputs are still built.
    if (device == nullptr && engine != nullptr && engine->m_chai != nullptr) {
        device = engine->m_chai->CreateLocalDevice(Capabilities(kDeviceCapabilities));
    }
    if (device != nullptr) {
        char name[TextFieldSize];
        std::snprintf(name, sizeof name, "PlugIn %d", m_position);
        device->SetName(CPT::UTF8String(AnsiToUtf8(name)));
    }
    CDynLocalDevice::Initialize(engine, device);

    if (auto* main = new (std::nothrow) CInDevPlugInMain(this)) {
        if (AddInput(main)) {
            main->Initialize(m_track, m_position, engine, device);
        } else {
            delete main;
        }
    }
    CHostPort* host = HostOf(engine);
    if (host != nullptr && host->ParameterCount(m_track, m_position) > 0) {
        if (auto* parms = new (std::nothrow) CInDevPlugInParms) {
            if (AddInput(parms)) {
                parms->Initialize(m_track, m_position, engine, device);
            } else {
                delete parms;
            }
        }
    }
    TraceMessage(kTraceUserExit, "CPlugInDevice::Initialize(%p, %p) end\n", static_cast<void*>(engine),
                 static_cast<void*>(device));
}

bool CPlugInDevice::UpdateParameter(const ParameterRecord& record) {
    // The parameter input, when there is one, is the second.
    if (InputCount() < 2) {
        return false;
    }
    // The cast relies on Initialize adding the main input first. If either input was not added,
    // the count stays below two and this line is not reached.
    return static_cast<CInDevPlugInParms*>(InputAt(1))->UpdateParameter(record, true);
}

// Callbacks can nest: from depth 2 the first call returns at 1, and the outermost reaches 0 and
// finishes the waiting removal. That step hands this object over for removal, so touch no member
// after it.
void CPlugInDevice::LeaveCallback() {
    if (--m_callbackDepth > 0 || !m_removalDeferred) {
        return;
    }
    // Plug-in devices hang below their track device only.
    if (auto* track = static_cast<CTrackDevice*>(GetParent())) {
        track->FinishDeferredRemoval(this, m_redeclareAfterRemoval);
    }
}

bool CPlugInDevice::RequestProperty(uint16_t request, uint16_t property) {
    CPT::UTF8String text;
    bool known = PlaceholderProperty(property, &text);
    if (property == kPropertyVersion) {
        CHostPort* host = HostOf(m_engine);
        const int32_t version = host != nullptr ? host->PlugInVersion(m_track, m_position) : 0;
        char number[16];
        std::snprintf(number, sizeof number, "%d", version);
        text = number;
        known = true;
    }
    return FinishPropertyRequest("CPlugInDevice", request, property, known && m_device != nullptr, text);
}

void CPlugInDevice::OnActivated() {
    TraceMessage(kTraceUserExit, "CPlugInDevice(%d,%d) is activated\n", m_track, m_position);
}

void CPlugInDevice::OnDeactivated() {
    TraceMessage(kTraceUserExit, "CPlugInDevice(%d,%d) is deactivated\n", m_track, m_position);
}
