/*
 * Builds one CHostData value from literals. Small helpers make display stretches, parameters and
 * plug-ins; DemoModel first fills the list of known plug-ins and then the tracks, whose chains
 * hold copies made by looking those plug-ins up by key. That order matters, because a key has to
 * be in the list before a chain can use it. The copies are independent, so a program or value set
 * in one chain leaves the list and the other chains as they were.
 */
#include "demo_model.h"

#include <utility>

namespace {

// One stretch of a display: a format over min..max, or a fixed text.
CDisplaySegment Format(double below, const char* format, double min, double max, bool logarithmic = false,
                       std::optional<std::string> label = std::nullopt) {
    // The fixed text stays empty, which is what makes the format apply to the scaled value.
    CDisplaySegment segment;
    segment.below = below;
    segment.format = format;
    segment.min = min;
    segment.max = max;
    segment.logarithmic = logarithmic;
    segment.label = std::move(label);
    return segment;
}

CHostParameter Linear(const char* name, const char* label, double value, const char* format, double min,
                      double max) {
    // A single stretch bounded by 1.0 covers the whole value range, so name, label and format hold
    // for every value.
    return {name, label, value, {Format(1.0, format, min, max)}};
}

CHostParameter Steps(const char* name, double value, std::vector<std::string> texts) {
    CHostParameter parameter{name, "", value, {}};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        CDisplaySegment segment;
        segment.text = texts[i];
        // Equal stretches, each bounded by its upper edge: four texts give 0.25, 0.5, 0.75 and
        // 1.0. A value on an edge belongs to the next stretch, so 0.5 shows the third text.
        segment.below =
            i + 1 == texts.size() ? 1.0 : static_cast<double>(i + 1) / static_cast<double>(texts.size());
        parameter.display.push_back(std::move(segment));
    }
    return parameter;
}

// 20 Hz to 20 kHz on a logarithmic scale, shown in Hz below about 1 kHz and in kHz above.
CHostParameter Frequency(const char* name, double value) {
    // Both stretches span the same range, once in Hz and once in kHz, so the reading carries on
    // smoothly at the switch: 0.57 is about 1026 Hz, and 0.75 reads 3.56 kHz.
    return {name,
            "Hz",
            value,
            {Format(0.57, "%.0f", 20.0, 20000.0, true), Format(1.0, "%.2f", 0.02, 20.0, true, "kHz")}};
}

// Takes exactly four characters and the closing zero; a literal of another length does not
// compile. "QvSy" gives 0x51765379. The step through unsigned char keeps a character above 0x7F
// from spreading its sign into the higher bytes.
constexpr uint32_t Code(const char (&text)[5]) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(text[3]));
}

CHostPlugIn PlugIn(const char* key, uint32_t id, const char* name, const char* title, int32_t version,
                   std::vector<std::string> programs, std::vector<CHostParameter> parameters) {
    CHostPlugIn plugIn;
    plugIn.key = key;
    plugIn.id = id;
    plugIn.name = name;
    plugIn.title = title;
    // The title serves as the input name too, so the two texts are equal for every plug-in made
    // here.
    plugIn.inputName = title;
    plugIn.version = version;
    plugIn.programs = std::move(programs);
    plugIn.parameters = std::move(parameters);
    return plugIn;
}

// A loaded copy of the known plug-in `key`, with its program and some values changed.
std::optional<CHostPlugIn> Loaded(const CHostData& data, const char* key, int32_t program = -1,
                                  std::vector<std::pair<std::size_t, double>> values = {}) {
    // Copies the list entry. The key must already be in data.plugIns, as the lookup result is used
    // without a null check.
    CHostPlugIn plugIn = *data.FindPlugIn(key);
    // The default of -1 keeps the program the list entry has.
    if (program >= 0) {
        plugIn.currentProgram = program;
    }
    // Each pair is a parameter's position in the list and its new value; the position must exist
    // in that plug-in.
    for (auto [index, value] : values) {
        plugIn.parameters[index].value = value;
    }
    return plugIn;
}

}  // namespace

CHostData DemoModel() {
    CHostData data;
    data.productName = "Quorvantis Demo Host";
    data.productDescription = "A host in miniature for the Quorvantis user exit";
    data.serialNumber = "QV-DEMO-0001";
    data.engineName = "Quorvantis Demo";
    // Major 1 in the high half and minor 46 in the low half, 65582 as a number.
    data.version = (1 << 16) + 46;
    data.tempo = 120.0;
    // Engine-wide answers; the drum track and the meter below carry their own for some of these
    // tokens.
    data.features = {{"TkBank", 1},         {"TkPerf", 1},      {"TkLoadPlg", 1},
                     {"TkDefinePlgPos", 1}, {"TkUnloadPlg", 1}, {"PlgUnload", 0}};

    // At these values Waveform shows "Saw" and Volume -7.2 dB, since 0.8 of the 66 dB span is
    // added to -60.
    data.plugIns.push_back(
        PlugIn("qv.synth", Code("QvSy"), "Quorvantis Synth", "Synth", 210,
               {"Init", "Warm Pad", "Bright Lead", "Sub Bass", "Glass Bells"},
               {Frequency("Cutoff", 0.75), Linear("Resonance", "%", 0.2, "%.0f", 0.0, 100.0),
                Steps("Waveform", 0.5, {"Sine", "Triangle", "Saw", "Square"}),
                Linear("Volume", "dB", 0.8, "%.1f", -60.0, 6.0)}));
    // The gains sit at the middle of their range, 0.0 dB. Q is written out in braces because
    // Linear has no logarithmic scale; its middle is 1.00.
    data.plugIns.push_back(PlugIn("qv.eq", Code("QvEq"), "Quorvantis EQ", "EQ", 1200,
                                  {"Flat", "Warm", "Bright", "Telephone"},
                                  {Linear("Low Gain", "dB", 0.5, "%.1f", -24.0, 24.0),
                                   Frequency("Mid Frequency", 0.5),
                                   Linear("Mid Gain", "dB", 0.5, "%.1f", -24.0, 24.0),
                                   {"Q", "", 0.5, {Format(1.0, "%.2f", 0.1, 10.0, true)}},
                                   Linear("High Gain", "dB", 0.5, "%.1f", -24.0, 24.0)}));
    // Byte 0xE9 is the accented e in the host's code page, not UTF-8. The space after it also ends
    // the hex escape, which would otherwise take in following hex digits. Time changes from ms to
    // s at half its range, about one second, again with the same span in both units.
    data.plugIns.push_back(
        PlugIn("qv.delay", Code("QvDl"), "Quorvantis Delay", "Delay", 300,
               {"Slapback", "Quarter Note", "Caf\xE9 Echo"},
               {{"Time",
                 "ms",
                 0.25,
                 {Format(0.5, "%.0f", 1.0, 2000.0), Format(1.0, "%.2f", 0.001, 2.0, false, "s")}},
                Linear("Feedback", "%", 0.4, "%.0f", 0.0, 100.0),
                Linear("Mix", "", 0.3, "%.0f%% wet", 0.0, 100.0),
                Steps("Sync", 0.0, {"Off", "On"})}));
    // The defaults read -18.0 dB, 4.8:1, 3.2 ms and "Soft"; Knee at 1.0 falls to the last stretch,
    // which has no upper limit.
    CHostPlugIn compressor = PlugIn("qv.comp", Code("QvCp"), "Quorvantis Compressor", "Compressor", 150,
                                    {"Gentle", "Vocal", "Squash"},
                                    {Linear("Threshold", "dB", 0.7, "%.1f", -60.0, 0.0),
                                     Linear("Ratio", "", 0.2, "%.1f:1", 1.0, 20.0),
                                     {"Attack", "ms", 0.5, {Format(1.0, "%.1f", 0.1, 100.0, true)}},
                                     Steps("Knee", 1.0, {"Hard", "Soft"})});
    data.plugIns.push_back(std::move(compressor));
    // Always in the drum chain, never offered for loading, and not to be unloaded.
    CHostPlugIn meter = PlugIn("qv.meter", Code("QvMt"), "Quorvantis Meter", "Meter", 100, {}, {});
    meter.loadable = false;
    // This answer stands for the meter in place of the engine's 0.
    meter.features = {{"PlgUnload", -1}};
    data.plugIns.push_back(std::move(meter));

    CHostTrack keys;
    keys.name = "Keys";
    keys.banks = {"Pianos", "Organs", "Pads"};
    // Value positions follow the parameter lists above: 0 is the synth's Cutoff and 3 the delay's
    // Sync, which 1.0 turns to "On". The empty position in the second chain keeps the delay at
    // position 2 in both performances.
    keys.performances = {
        {"Verse", {Loaded(data, "qv.synth", 1, {{0, 0.6}}), Loaded(data, "qv.eq"), Loaded(data, "qv.delay")}},
        {"Chorus", {Loaded(data, "qv.synth", 2), std::nullopt, Loaded(data, "qv.delay", 1, {{3, 1.0}})}},
    };
    data.tracks.push_back(std::move(keys));

    CHostTrack bass;
    bass.name = "Bass";
    bass.banks = {"Electric", "Synth Bass"};
    // Counted from 0, so "Synth Bass" is selected.
    bass.currentBank = 1;
    bass.performances = {
        {"Main", {Loaded(data, "qv.synth", 3), Loaded(data, "qv.comp")}},
        {"Break", {Loaded(data, "qv.comp", 0, {{0, 0.5}})}},
    };
    data.tracks.push_back(std::move(bass));

    // No banks or performances: the track says so.
    CHostTrack drums;
    drums.name = "Drums";
    drums.features = {{"TkBank", 0}, {"TkPerf", 0}};
    // With no performances, Chain() returns this chain. The empty last position counts towards its
    // length of three.
    drums.chain = {Loaded(data, "qv.comp", 2), Loaded(data, "qv.meter"), std::nullopt};
    data.tracks.push_back(std::move(drums));
    return data;
}
