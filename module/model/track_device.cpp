#include "model/track_device.h"

#include <new>

#include "base/host_port.h"
#include "base/records.h"
#include "base/trace.h"
#include "chai/chai_lock.h"
#include "model/device_numbers.h"
#include "model/in_dev_track.h"
#include "model/plug_in_device.h"
#include "model/version_text.h"

namespace {

constexpr unsigned long kDeviceCapabilities = 1;
// Event numbers fill the low 16 bits of the code that EventCode builds.
constexpr uint16_t kEventBank = 0;
constexpr uint16_t kEventPerformance = 1;

}  // namespace

CTrackDevice::~CTrackDevice() = default;

// Creates a library device only when the caller brings none and the engine has its library object.
// The base Initialize comes before RebuildPlugIns, since that works from m_engine and not from the
// argument.
void CTrackDevice::Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) {
    TraceMessage(kTraceUserExit, "CTrackDevice::Initialize(%p, %p) start\n", static_cast<void*>(engine),
                 static_cast<void*>(device));
    if (device == nullptr && engine != nullptr && engine->m_chai != nullptr) {
        device = engine->m_chai->CreateLocalDevice(Capabilities(kDeviceCapabilities));
    }
    CHostPort* host = HostOf(engine);
    if (device != nullptr && host != nullptr) {
        device->SetName(CPT::UTF8String(host->TrackName(m_track)));
    }
    CDynLocalDevice::Initialize(engine, device);

    if (auto* input = new (std::nothrow) CInDevTrack) {
        // The input is initialized only once the device has accepted it; a refused one still
        // belongs to this method and is deleted.
        if (AddInput(input)) {
            input->Initialize(m_track, engine, device);
        } else {
            delete input;
        }
    }
    RebuildPlugIns(true);
    TraceMessage(kTraceUserExit, "CTrackDevice::Initialize(%p, %p) end\n", static_cast<void*>(engine),
                 static_cast<void*>(device));
}

// Answers true only when a new child was added. A position without a number, a number already in
// use, a missing host or an empty position gives false and leaves the children as they are.
bool CTrackDevice::AddPlugIn(int32_t position, bool redeclare) {
    if (!IsNumbered(position)) {
        return false;
    }
    const uint16_t number = PlugInDeviceNumber(m_track, position);
    if (FindDevice(number) != nullptr) {
        return false;
    }
    CHostPort* host = HostOf(m_engine);
    if (host == nullptr) {
        return false;
    }
    if (!host->PlugInPresent(m_track, position)) {
        return false;
    }
    CCHAILock lock(m_engine);
    auto* plugIn = new (std::nothrow) CPlugInDevice(m_track, position);
    if (plugIn == nullptr) {
        return false;
    }
    const bool added = AddChild(plugIn, number, Capabilities(kDeviceCapabilities));
    // A child that AddChild refused has no other owner, so it is freed here.
    if (!added) {
        delete plugIn;
    }
    if (redeclare && !m_bulkRemoval && m_engine->m_chai != nullptr) {
        m_engine->m_chai->RedeclareDevices();
    }
    return added;
}

// True also covers a plug-in that is only marked for removal, so the device may still exist when
// this returns.
bool CTrackDevice::RemovePlugIn(int32_t position, bool redeclare) {
    if (!IsNumbered(position)) {
        return false;
    }
    CCHAILock lock(m_engine);
    const Removal removal = RemovePlugInDevice(PlugInDeviceNumber(m_track, position), redeclare);
    // A deferred removal redeclares when the device is gone: a declaration now would still show it.
    if (removal != Removal::Deferred && redeclare && !m_bulkRemoval && m_engine != nullptr &&
        m_engine->m_chai != nullptr) {
        m_engine->m_chai->RedeclareDevices();
    }
    return removal != Removal::None;
}

// None means there was no such child, or its removal failed; Done means it is gone; Deferred means
// it stays in the tree until FinishDeferredRemoval, because deleting it now would destroy an input
// whose callback is still on the stack.
CTrackDevice::Removal CTrackDevice::RemovePlugInDevice(uint16_t number, bool redeclareWhenDeferred) {
    CDynLocalDevice* found = FindDevice(number);
    // A match on the track device itself counts as no match, as the cast below holds only for its
    // children.
    if (found == nullptr || found == this) {
        return Removal::None;
    }
    // Every device below a track is a plug-in device.
    auto* plugIn = static_cast<CPlugInDevice*>(found);
    if (plugIn->IsInCallback()) {
        plugIn->DeferRemoval(redeclareWhenDeferred);
        return Removal::Deferred;
    }
    return RemoveChildById(number, false) ? Removal::Done : Removal::None;
}

// Removes by pointer, not by position. The caller must not use plugIn after this call.
void CTrackDevice::FinishDeferredRemoval(CPlugInDevice* plugIn, bool redeclare) {
    CCHAILock lock(m_engine);
    RemoveChild(plugIn, false);
    // The redeclaration the removal asked for had to wait; a performance switch under way makes its own.
    if (redeclare && !m_bulkRemoval && m_engine != nullptr && m_engine->m_chai != nullptr) {
        m_engine->m_chai->RedeclareDevices();
    }
}

void CTrackDevice::RemoveAllPlugIns() {
    CCHAILock lock(m_engine);
    // Set before the loop and left set on return, so that the half-empty tree is not declared
    // before OnPerformanceChanged has rebuilt it.
    m_bulkRemoval = true;
    for (int32_t position = kMaxNumbered; position >= 0; --position) {
        RemovePlugInDevice(PlugInDeviceNumber(m_track, position), false);
    }
}

// Drops the children and adds them again from the host's present count; false only when there is
// no host. The lock is held throughout while RemovePlugIn and AddPlugIn take it again, so it must
// allow re-entry by the same thread.
bool CTrackDevice::RebuildPlugIns(bool redeclare) {
    CHostPort* host = HostOf(m_engine);
    if (host == nullptr) {
        return false;
    }
    CCHAILock lock(m_engine);
    for (int32_t position = kMaxNumbered; position >= 0; --position) {
        RemovePlugIn(position, false);
    }
    const auto count = host->PlugInCount(m_track);
    // Positions past 254 have no number; AddPlugIn refuses them.
    for (int32_t position = 0; position < count && position <= kMaxNumbered; ++position) {
        AddPlugIn(position, false);
    }
    // The steps above pass false for redeclare, so the whole rebuild costs one declaration instead
    // of one per plug-in.
    if (redeclare && m_engine->m_chai != nullptr) {
        m_engine->m_chai->RedeclareDevices();
    }
    return true;
}

// Packs track, bank and event as 8, 8 and 16 bits: track 2, bank 3, event 1 gives 0x02030001. The
// mask keeps a large or negative bank out of the track's bits: bank 256 reads as 0, bank -1 as
// 255.
uint32_t CTrackDevice::EventCode(int32_t bank, uint16_t event) const {
    return (static_cast<uint32_t>(m_track) << 24) | ((static_cast<uint32_t>(bank) & 0xFF) << 16) | event;
}

void CTrackDevice::OnPerformanceChanged(int32_t bank) {
    {
        // This block ends the lock before the rebuild, which takes its own. With the flag cleared,
        // later single changes redeclare again.
        CCHAILock lock(m_engine);
        m_bulkRemoval = false;
    }
    RebuildPlugIns(true);
    NotifyParameterChanged(EventCode(bank, kEventPerformance));
}

bool CTrackDevice::OnBankChanged(int32_t bank) {
    return NotifyParameterChanged(EventCode(bank, kEventBank));
}

bool CTrackDevice::RequestProperty(uint16_t request, uint16_t property) {
    CHostPort* host = HostOf(m_engine);
    CPT::UTF8String text;
    bool known = PlaceholderProperty(property, &text);
    if (property == kPropertyVersion) {
        text = CPT::UTF8String(HostVersionText(host != nullptr ? host->HostVersion() : 0));
        known = true;
    }
    return FinishPropertyRequest("CTrackDevice", request, property, known && m_device != nullptr, text);
}

void CTrackDevice::OnActivated() {
    TraceMessage(kTraceUserExit, "CTrackDevice(%d) is activated\n", m_track);
}

void CTrackDevice::OnDeactivated() {
    TraceMessage(kTraceUserExit, "CTrackDevice(%d) is deactivated\n", m_track);
}
