// The user exit object inside the module linked into the test, for the tests that look at it directly.
#pragma once

#include "host/chai_user_exit.h"
#include "model/in_dev_engine.h"
#include "model/in_dev_plug_in_main.h"
#include "model/in_dev_plug_in_parms.h"
#include "model/in_dev_track.h"
#include "model/plug_in_device.h"
#include "model/track_device.h"
#include "sim_host.h"

namespace model_test {

inline CCHAIUserExit& ObjectOf(CSimHost& host) {
    return *static_cast<CCHAIUserExit*>(static_cast<CUserExit*>(host.Block().userExit));
}

inline CTrackDevice& TrackOf(CSimHost& host, int track) {
    return *static_cast<CTrackDevice*>(
        ObjectOf(host).EngineDevice().FindDevice(static_cast<uint16_t>((track + 1) << 8)));
}

inline CPlugInDevice* PlugInOf(CSimHost& host, int track, int position) {
    return static_cast<CPlugInDevice*>(
        ObjectOf(host).EngineDevice().FindDevice(static_cast<uint16_t>(((track + 1) << 8) | (position + 1))));
}

}  // namespace model_test
