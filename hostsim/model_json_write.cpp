// The host model written as its JSON file (model_json.h).
#include <nlohmann/json.hpp>

#include "host_codepage.h"
#include "model_json.h"
#include "parameter_display.h"

namespace {

using ordered_json = nlohmann::ordered_json;

std::string Utf8(const std::string& text) {
    return HostTextToUtf8(text);
}

ordered_json TextsJson(const std::vector<std::string>& texts) {
    ordered_json array = ordered_json::array();
    for (const std::string& text : texts) {
        array.push_back(Utf8(text));
    }
    return array;
}

ordered_json FeaturesJson(const CFeatureMap& features) {
    ordered_json object = ordered_json::object();
    for (const auto& [token, answer] : features) {
        object[token] = answer;
    }
    return object;
}

std::string IdText(uint32_t id) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto c = static_cast<char>((id >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) {
            return {};
        }
        text += c;
    }
    return text;
}

bool AreSteps(const std::vector<CDisplaySegment>& display) {
    if (display.empty()) {
        return false;
    }
    std::vector<std::string> texts;
    for (const CDisplaySegment& segment : display) {
        if (!segment.format.empty()) {
            return false;
        }
        texts.push_back(segment.text);
    }
    return StepDisplay(texts) == display;
}

ordered_json SegmentJson(const CDisplaySegment& segment, bool last) {
    ordered_json object;
    if (!last) {
        object["below"] = segment.below;
    }
    if (segment.format.empty()) {
        object["text"] = Utf8(segment.text);
    } else {
        object["format"] = Utf8(segment.format);
        object["min"] = segment.min;
        object["max"] = segment.max;
        if (segment.logarithmic) {
            object["curve"] = "log";
        }
    }
    if (segment.label) {
        object["label"] = Utf8(*segment.label);
    }
    return object;
}

ordered_json ParameterJson(const CHostParameter& parameter) {
    ordered_json object;
    object["name"] = Utf8(parameter.name);
    if (!parameter.label.empty()) {
        object["label"] = Utf8(parameter.label);
    }
    object["value"] = parameter.value;
    if (AreSteps(parameter.display)) {
        ordered_json steps = ordered_json::array();
        for (const CDisplaySegment& segment : parameter.display) {
            steps.push_back(Utf8(segment.text));
        }
        object["steps"] = steps;
    } else if (parameter.display.size() == 1) {
        object["display"] = SegmentJson(parameter.display[0], true);
    } else if (!parameter.display.empty()) {
        ordered_json segments = ordered_json::array();
        for (std::size_t i = 0; i < parameter.display.size(); ++i) {
            segments.push_back(SegmentJson(parameter.display[i], i + 1 == parameter.display.size()));
        }
        object["display"] = segments;
    }
    return object;
}

ordered_json PlugInJson(const CHostPlugIn& plugIn) {
    ordered_json object;
    object["key"] = Utf8(plugIn.key);
    std::string id = IdText(plugIn.id);
    if (!id.empty()) {
        object["id"] = id;
    } else if (plugIn.id != 0) {
        object["id"] = plugIn.id;
    }
    if (plugIn.name != plugIn.key) {
        object["name"] = Utf8(plugIn.name);
    }
    if (plugIn.title != plugIn.name) {
        object["title"] = Utf8(plugIn.title);
    }
    if (plugIn.inputName != plugIn.title) {
        object["inputName"] = Utf8(plugIn.inputName);
    }
    if (plugIn.version != 0) {
        object["version"] = plugIn.version;
    }
    if (!plugIn.loadable) {
        object["loadable"] = false;
    }
    if (!plugIn.features.empty()) {
        object["features"] = FeaturesJson(plugIn.features);
    }
    if (!plugIn.programs.empty()) {
        object["programs"] = TextsJson(plugIn.programs);
        if (plugIn.currentProgram != 0) {
            object["currentProgram"] = plugIn.currentProgram;
        }
    }
    if (!plugIn.parameters.empty()) {
        ordered_json parameters = ordered_json::array();
        for (const CHostParameter& parameter : plugIn.parameters) {
            parameters.push_back(ParameterJson(parameter));
        }
        object["parameters"] = parameters;
    }
    return object;
}

ordered_json ChainJson(const CPlugInChain& chain, const CHostData& data) {
    ordered_json array = ordered_json::array();
    for (const std::optional<CHostPlugIn>& slot : chain) {
        if (!slot) {
            array.push_back(nullptr);
            continue;
        }
        const CHostPlugIn* known = data.FindPlugIn(slot->key);
        if (known != nullptr && *known == *slot) {
            array.push_back(Utf8(slot->key));
            continue;
        }
        ordered_json object;
        object["plugIn"] = Utf8(slot->key);
        if (known == nullptr || slot->title != known->title) {
            object["title"] = Utf8(slot->title);
        }
        if (known == nullptr || slot->inputName != known->inputName) {
            object["inputName"] = Utf8(slot->inputName);
        }
        if (known == nullptr || slot->currentProgram != known->currentProgram) {
            object["program"] = slot->currentProgram;
        }
        ordered_json values = ordered_json::object();
        for (std::size_t i = 0; i < slot->parameters.size(); ++i) {
            const CHostParameter& parameter = slot->parameters[i];
            if (known == nullptr || i >= known->parameters.size() ||
                parameter.value != known->parameters[i].value) {
                values[Utf8(parameter.name)] = parameter.value;
            }
        }
        if (!values.empty()) {
            object["values"] = values;
        }
        array.push_back(object);
    }
    return array;
}

}  // namespace

std::string ModelToJson(const CHostData& data) {
    ordered_json root;
    ordered_json engine;
    engine["productName"] = Utf8(data.productName);
    engine["description"] = Utf8(data.productDescription);
    engine["serialNumber"] = Utf8(data.serialNumber);
    engine["engineName"] = Utf8(data.engineName);
    engine["version"] = std::to_string(static_cast<uint32_t>(data.version) >> 16) + "." +
                        std::to_string(static_cast<uint32_t>(data.version) & 0xFFFF);
    root["engine"] = engine;
    root["tempo"] = data.tempo;
    root["features"] = FeaturesJson(data.features);
    ordered_json plugIns = ordered_json::array();
    for (const CHostPlugIn& plugIn : data.plugIns) {
        plugIns.push_back(PlugInJson(plugIn));
    }
    root["plugIns"] = plugIns;
    ordered_json tracks = ordered_json::array();
    for (const CHostTrack& track : data.tracks) {
        ordered_json object;
        object["name"] = Utf8(track.name);
        if (!track.features.empty()) {
            object["features"] = FeaturesJson(track.features);
        }
        if (!track.banks.empty()) {
            object["banks"] = TextsJson(track.banks);
            if (track.currentBank != 0) {
                object["currentBank"] = track.currentBank;
            }
        }
        if (!track.performances.empty()) {
            ordered_json performances = ordered_json::array();
            for (const CHostPerformance& performance : track.performances) {
                ordered_json entry;
                entry["name"] = Utf8(performance.name);
                entry["chain"] = ChainJson(performance.chain, data);
                performances.push_back(entry);
            }
            object["performances"] = performances;
            if (track.currentPerformance != 0) {
                object["currentPerformance"] = track.currentPerformance;
            }
        } else {
            object["chain"] = ChainJson(track.chain, data);
        }
        tracks.push_back(object);
    }
    root["tracks"] = tracks;
    return root.dump(2) + "\n";
}
