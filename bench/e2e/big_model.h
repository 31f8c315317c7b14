// A large host for the start-up measurement: tracks × plug-ins × parameters, every track function offered,
// each plug-in with programs, each parameter with its own name, a label and the host's default display.
#pragma once

#include <cstdio>
#include <string>

#include "host_data.h"

inline CHostData BigModel(int tracks, int plugIns, int parameters) {
    CHostData data;
    data.productName = "Big Host";
    data.productDescription = "Start-up measurement";
    data.serialNumber = "BIG-1";
    data.engineName = "Big";
    data.version = (1 << 16) + 46;
    data.features = {{"TkBank", 1}, {"TkPerf", 1}, {"TkLoadPlg", 1}, {"TkUnloadPlg", 1}};

    CHostPlugIn plugIn;
    plugIn.key = "big";
    plugIn.id = 0x42494721;
    plugIn.name = "Big";
    plugIn.title = "Big Synth";
    plugIn.inputName = "Big In";
    plugIn.version = 2;
    for (int p = 0; p < 16; ++p) {
        plugIn.programs.push_back("Program " + std::to_string(p));
    }
    for (int i = 0; i < parameters; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Param %d", i);
        plugIn.parameters.push_back({name, "dB", static_cast<double>(i % 100) / 100.0, {}});
    }
    data.plugIns.push_back(plugIn);

    for (int t = 0; t < tracks; ++t) {
        CHostTrack track;
        track.name = "Track " + std::to_string(t);
        track.banks = {"A", "B", "C", "D"};
        track.chain.assign(static_cast<std::size_t>(plugIns), plugIn);
        data.tracks.push_back(std::move(track));
    }
    return data;
}
