// The host the end-to-end tests run: two tracks, one with five banks and two performances whose chains
// differ, one with a single bank and a chain of its own; three plug-ins the host can load, two with programs
// and parameters whose display texts and labels follow their values, one with neither.
#pragma once

#include <string>

#include "host_data.h"

namespace e2e {

inline CDisplaySegment Scaled(const char* format, double min, double max) {
    CDisplaySegment segment;
    segment.format = format;
    segment.min = min;
    segment.max = max;
    return segment;
}

inline CDisplaySegment Fixed(double below, const char* text) {
    CDisplaySegment segment;
    segment.below = below;
    segment.text = text;
    return segment;
}

inline CHostData StageModel() {
    CHostData data;
    data.productName = "Stage Host";
    data.productDescription = "A stage rig";
    data.serialNumber = "SR-7";
    data.engineName = "Stage";
    data.version = (1 << 16) + 46;
    data.tempo = 120.0;
    data.features = {{"TkBank", 1}, {"TkPerf", 1}, {"TkLoadPlg", 1}, {"TkUnloadPlg", 1}};

    CHostPlugIn synth;
    synth.key = "synth";
    synth.id = 0x53594E54;  // "SYNT"
    synth.name = "Synth";
    synth.title = "Synth One";
    synth.inputName = "Synth In";
    synth.version = 3;
    synth.programs = {"Init", "Pad", "Lead"};
    synth.parameters.push_back({"Cutoff", "Hz", 0.5, {Scaled("%.0f", 0.0, 1000.0)}});
    synth.parameters.push_back({"Gain", "dB", 0.25, {Scaled("%.1f", -12.0, 12.0)}});
    synth.parameters.push_back({"Mode", "", 0.0, {Fixed(0.5, "Off"), Fixed(1.0, "On")}});
    data.plugIns.push_back(synth);

    CHostPlugIn delay;
    delay.key = "delay";
    delay.id = 0x44454C59;  // "DELY"
    delay.name = "Delay";
    delay.title = "Echo";
    delay.inputName = "Echo In";
    delay.version = 1;
    delay.programs = {"Short", "Long"};
    delay.parameters.push_back({"Time", "ms", 0.3, {Scaled("%.0f", 0.0, 1000.0)}});
    delay.parameters.push_back({"Mix", "%", 0.5, {Scaled("%.0f", 0.0, 100.0)}});
    data.plugIns.push_back(delay);

    CHostPlugIn meter;
    meter.key = "meter";
    meter.id = 0x4D455452;  // "METR"
    meter.name = "Meter";
    meter.title = "Meter";
    meter.inputName = "Meter In";
    data.plugIns.push_back(meter);

    CHostTrack keys;
    keys.name = "Keys";
    keys.banks = {"A", "B", "C", "D", "E"};
    keys.currentBank = 2;
    keys.performances = {{"Verse", {synth, delay}}, {"Chorus", {delay}}};
    data.tracks.push_back(keys);

    CHostTrack drums;
    drums.name = "Drums";
    drums.banks = {"Kit"};
    drums.chain = {synth};
    data.tracks.push_back(drums);
    return data;
}

// Where things sit in the model above.
inline constexpr int kKeys = 0;
inline constexpr int kDrums = 1;
inline constexpr int kLoadableSynth = 1;  // "PlugIn" selector items: 0 is the prompt, k is list entry k - 1
inline constexpr int kLoadableMeter = 3;

}  // namespace e2e
