// The host's notices about tracks and plug-ins: each finds the device that stands for its subject and hands
// it the change. Every handler holds the engine lock while it finds and acts on the device, so that a change
// of the tree from a library thread cannot free the device under it.
#include "base/records.h"
#include "chai/chai_lock.h"
#include "host/chai_user_exit.h"
#include "model/device_numbers.h"
#include "model/plug_in_device.h"
#include "model/track_device.h"

namespace {

// Tracks and positions outside 0 to 254 have no device of their own; their numbers would name another one.
CTrackDevice* FindTrack(CEngineDevice& root, int32_t track) {
    if (!IsNumbered(track)) {
        return nullptr;
    }
    return static_cast<CTrackDevice*>(root.FindDevice(TrackDeviceNumber(track)));
}

CPlugInDevice* FindPlugIn(CEngineDevice& root, int32_t track, int32_t position) {
    if (!IsNumbered(track) || !IsNumbered(position)) {
        return nullptr;
    }
    return static_cast<CPlugInDevice*>(root.FindDevice(PlugInDeviceNumber(track, position)));
}

}  // namespace

int32_t CCHAIUserExit::OnCurrentPerformance(int32_t track) {
    if (!m_engineStarted) {
        return 0;
    }
    CCHAILock lock(this);
    if (CTrackDevice* device = FindTrack(m_engineDevice, track)) {
        device->OnPerformanceChanged(static_cast<int32_t>(CurrentBank(track)));
    }
    return 0;
}

int32_t CCHAIUserExit::OnSelectPerformance(PairRecord* record) {
    if (!m_engineStarted) {
        return 0;
    }
    CCHAILock lock(this);
    if (CTrackDevice* device = FindTrack(m_engineDevice, record->track)) {
        device->RemoveAllPlugIns();
    }
    return 0;
}

int32_t CCHAIUserExit::OnPlugInCount(int32_t track) {
    if (!m_engineStarted) {
        return 0;
    }
    CCHAILock lock(this);
    CTrackDevice* device = FindTrack(m_engineDevice, track);
    return device != nullptr && device->RebuildPlugIns(true) ? 1 : 0;
}

int32_t CCHAIUserExit::OnLoadPlugIn(PairRecord* record) {
    if (!m_engineStarted) {
        return 0;
    }
    CCHAILock lock(this);
    CTrackDevice* device = FindTrack(m_engineDevice, record->track);
    return device != nullptr && device->AddPlugIn(record->second, true) ? 1 : 0;
}

int32_t CCHAIUserExit::OnUnloadPlugIn(PairRecord* record) {
    if (!m_engineStarted) {
        return 0;
    }
    CCHAILock lock(this);
    CTrackDevice* device = FindTrack(m_engineDevice, record->track);
    return device != nullptr && device->RemovePlugIn(record->second, true) ? 1 : 0;
}

int32_t CCHAIUserExit::OnParameterUpdate(TripleRecord* record) {
    if (!m_engineStarted) {
        return 0;
    }
    CCHAILock lock(this);
    CPlugInDevice* device = FindPlugIn(m_engineDevice, record->track, record->position);
    if (device == nullptr) {
        return 0;
    }
    CParameterRecord parameter(record->track, record->position, record->third);
    ParameterInfo(&parameter, FlagGet);
    return device->UpdateParameter(parameter) ? 1 : 0;
}

int32_t CCHAIUserExit::OnCurrentBank(int32_t track) {
    if (!m_engineStarted) {
        return 0;
    }
    CCHAILock lock(this);
    CTrackDevice* device = FindTrack(m_engineDevice, track);
    return device != nullptr && device->OnBankChanged(static_cast<int32_t>(CurrentBank(track))) ? 1 : 0;
}

int32_t CCHAIUserExit::OnCurrentProgram(PairRecord* record) {
    if (!m_engineStarted || !IsNumbered(record->track) || !IsNumbered(record->second)) {
        return 0;
    }
    CCHAILock lock(this);
    CPairRecord plugIn(record->track, record->second);
    // A plug-in without programs has no selector to refresh.
    if (static_cast<int32_t>(ProgramCount(&plugIn, FlagGet)) <= 0) {
        return 1;
    }
    CPlugInDevice* device = FindPlugIn(m_engineDevice, record->track, record->second);
    if (device == nullptr) {
        return 0;
    }
    const auto program = static_cast<uint32_t>(CurrentProgram(record));
    return device->NotifyParameterChanged((program & 0xFFFF) << 16) ? 1 : 0;
}
