/*
 * Builds the device tree for the host and answers property requests about the host itself.
 * Initialize first secures a root device, then names and binds it, adds the tempo input and
 * finally adds one child per host track. RequestProperty later reads its texts from the same host,
 * and needs both the engine and the device to be bound.
 */
#include "model/engine_device.h"

#include <new>

#include "base/host_port.h"
#include "base/trace.h"
#include "model/in_dev_engine.h"
#include "model/track_device.h"
#include "model/version_text.h"

namespace {

// Used for the root device created here and for each track device alike.
constexpr unsigned long kDeviceCapabilities = 1;

}  // namespace

CEngineDevice::~CEngineDevice() = default;

void CEngineDevice::Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) {
    TraceMessage(kTraceUserExit, "CEngineDevice::Initialize(%p, %p) start\n", static_cast<void*>(engine),
                 static_cast<void*>(device));
    CHostPort* host = HostOf(engine);
    // A device passed in by the caller is used as it is; only a null one is replaced, and only if
    // the engine has a library object to create it.
    if (device == nullptr && engine != nullptr && engine->m_chai != nullptr) {
        device = engine->m_chai->CreateLocalDevice(Capabilities(kDeviceCapabilities));
    }
    // Without a device of its own the engine cannot stand for the host: the tree stays empty.
    if (device == nullptr || host == nullptr) {
        TraceMessage(kTraceUserExit, "CEngineDevice::Initialize(%p, %p) end\n", static_cast<void*>(engine),
                     static_cast<void*>(device));
        return;
    }
    device->SetName(CPT::UTF8String(host->HostProductName()));
    CDynLocalDevice::Initialize(engine, device);

    // An allocation failure or a refused input does not end the setup: the tracks are still added.
    // The input is initialized only once it has been accepted, and deleted here otherwise.
    if (auto* input = new (std::nothrow) CInDevEngine) {
        if (AddInput(input)) {
            input->Initialize(engine, device);
        } else {
            delete input;
        }
    }

    const auto tracks = host->TrackCount();
    for (int32_t i = 0; i < tracks; ++i) {
        auto* track = new (std::nothrow) CTrackDevice(i);
        if (track == nullptr) {
            continue;
        }
        // From the 256th track on the number is 0 or repeats an earlier one, and the tree refuses it.
        const auto number = static_cast<uint16_t>((i + 1) * 256);
        // The track number sits in the high byte: track 0 gets 256, track 1 gets 512 and track 254
        // gets 65280, leaving the low byte zero. A refused child still belongs to this loop, so it
        // is deleted here.
        if (!AddChild(track, number, Capabilities(kDeviceCapabilities))) {
            delete track;
        }
    }
    // Announced once after the loop rather than per track. The test is on the host's track count,
    // not on how many children were accepted.
    if (tracks != 0) {
        engine->m_chai->RedeclareDevices();
    }
    TraceMessage(kTraceUserExit, "CEngineDevice::Initialize(%p, %p) end\n", static_cast<void*>(engine),
                 static_cast<void*>(device));
}

bool CEngineDevice::RequestProperty(uint16_t request, uint16_t property) {
    CHostPort* host = HostOf(m_engine);
    CPT::UTF8String text;
    bool known = host != nullptr && m_device != nullptr;
    // Without a host or a bound device the switch is skipped, and the request is finished as
    // unknown with an empty text.
    if (known) {
        switch (property) {
            case kPropertySerialNumber:
                // An empty serial number is still a known property, answered with a placeholder
                // text.
                text = host->HostSerialNumber().empty() ? CPT::UTF8String("[no serial number]")
                                                        : CPT::UTF8String(host->HostSerialNumber());
                break;
            case kPropertyFirmwareVersion:
                text = "[no firmware version]";
                break;
            case kPropertyDescription:
                text = CPT::UTF8String(host->HostProductDescription());
                break;
            case kPropertyVersion:
                text = CPT::UTF8String(HostVersionText(host->HostVersion()));
                break;
            default:
                known = false;
                break;
        }
    }
    return FinishPropertyRequest("CEngineDevice", request, property, known, text);
}

// Activation changes no state here; it is only traced, as is deactivation.
void CEngineDevice::OnActivated() {
    TraceMessage(kTraceUserExit, "CEngineDevice is activated\n");
}

void CEngineDevice::OnDeactivated() {
    TraceMessage(kTraceUserExit, "CEngineDevice is deactivated\n");
}
