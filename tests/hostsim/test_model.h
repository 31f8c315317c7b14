// A small host model for the simulator's tests, with every kind of thing once: two tracks (one with banks and
// performances, one with a chain of its own), a plug-in with programs and parameters whose display and
// label follow the value, one without either that is not loadable, and feature answers at every level.
#pragma once

#include "host_data.h"

inline CHostData TestModel() {
    CHostData data;
    data.productName = std::string(300, 'P');  // longer than a text field
    data.productDescription = "Description";
    data.serialNumber = "SN-1";
    data.engineName = "Engine";
    data.version = (2 << 16) + 5;
    data.tempo = 100.0;
    data.features = {{"TkBank", 1}, {"TkPerf", 2}};

    CHostPlugIn a;
    a.key = "a";
    a.id = 0x41414141;  // "AAAA"
    a.name = "Alpha";
    a.title = "Alpha Title";
    a.inputName = "Alpha In";
    a.version = 7;
    a.features = {{"PlgUnload", -1}};
    a.programs = {"P0", "P1"};
    a.currentProgram = 1;
    CDisplaySegment low;
    low.below = 0.5;
    low.format = "%.1f";
    low.min = -10.0;
    low.max = 10.0;
    CDisplaySegment high = low;
    high.below = 1.0;
    high.label = "dB!";
    a.parameters.push_back({"Gain", "dB", 0.25, {low, high}});
    CDisplaySegment off;
    off.below = 0.5;
    off.text = "Off";
    CDisplaySegment on;
    on.text = "On";
    a.parameters.push_back({"Mode", "", 0.0, {off, on}});
    data.plugIns.push_back(a);

    CHostPlugIn b;
    b.key = "b";
    b.name = b.title = b.inputName = "Beta";
    b.loadable = false;
    data.plugIns.push_back(b);

    CHostPlugIn c;
    c.key = "c";
    c.id = 0x43434343;  // "CCCC"
    c.name = c.title = c.inputName = "Gamma";
    c.parameters.push_back({"Level", "", 0.5, {}});
    data.plugIns.push_back(c);

    CHostTrack t0;
    t0.name = "T0";
    t0.features = {{"TkBank", 0}};
    t0.banks = {"B0", "B1"};
    t0.currentBank = 1;
    t0.performances = {{"Perf0", {a, std::nullopt}}, {"Perf1", {c}}};
    data.tracks.push_back(t0);

    CHostTrack t1;
    t1.name = "T1";
    t1.chain = {b};
    data.tracks.push_back(t1);
    return data;
}
