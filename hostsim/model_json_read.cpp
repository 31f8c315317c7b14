// The host model read from its JSON file (model_json.h).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "host_codepage.h"
#include "json_fields.h"
#include "model_json.h"
#include "parameter_display.h"

namespace {

using namespace jsonfields;

CFeatureMap Features(const json& object, const std::string& path) {
    CFeatureMap features;
    const json* value = Find(object, "features");
    if (value == nullptr) {
        return features;
    }
    std::string here = Member(path, "features");
    RequireObject(*value, here);
    for (auto it = value->begin(); it != value->end(); ++it) {
        std::string where = Member(here, it.key().c_str());
        if (it.key().empty() || it.key().size() > 255) {
            Fail(where, "a feature token has 1 to 255 characters");
        }
        features[it.key()] = Integer(it.value(), where, kInt32Min, kInt32Max);
    }
    return features;
}

// "1.46" or a number (major << 16) + minor.
int32_t Version(const json& value, const std::string& path) {
    if (value.is_number_integer()) {
        return static_cast<int32_t>(Integer(value, path, 0, kInt32Max));
    }
    if (!value.is_string()) {
        Fail(path, std::string("expected \"MAJOR.MINOR\", found ") + TypeName(value));
    }
    const std::string& text = value.get_ref<const std::string&>();
    unsigned major = 0;
    unsigned minor = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%5u.%5u%c", &major, &minor, &end) != 2 || major > 0x7FFF ||
        minor > 0xFFFF || text.find_first_not_of("0123456789.") != std::string::npos) {
        Fail(path, "expected \"MAJOR.MINOR\" with MAJOR 0 to 32767 and MINOR 0 to 65535");
    }
    return static_cast<int32_t>((major << 16) | minor);
}

// Four characters, the first in the most significant byte, or the number itself.
uint32_t PlugInIdOf(const json& value, const std::string& path) {
    if (value.is_number_integer()) {
        return static_cast<uint32_t>(Integer(value, path, 0, 0xFFFFFFFFLL));
    }
    if (!value.is_string() || value.get_ref<const std::string&>().size() != 4) {
        Fail(path, "expected a code of four ASCII characters (e.g. \"QvEq\") or a number");
    }
    uint32_t id = 0;
    for (char c : value.get_ref<const std::string&>()) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            Fail(path, "expected a code of four ASCII characters (e.g. \"QvEq\") or a number");
        }
        id = (id << 8) | static_cast<unsigned char>(c);
    }
    return id;
}

CDisplaySegment Segment(const json& value, const std::string& path, bool last) {
    RequireObject(value, path);
    CheckFields(value, path, {"below", "text", "format", "min", "max", "curve", "label"});
    CDisplaySegment segment;
    const json* below = Find(value, "below");
    if (last && below != nullptr) {
        Fail(Member(path, "below"), "the last segment covers the rest of the range and takes no \"below\"");
    }
    if (!last && below == nullptr) {
        Fail(path, "every segment but the last needs \"below\"");
    }
    if (below != nullptr) {
        segment.below = Number(*below, Member(path, "below"), 0.0, 1.0);
    }
    const json* text = Find(value, "text");
    const json* format = Find(value, "format");
    if ((text == nullptr) == (format == nullptr)) {
        Fail(path, "a segment has either \"text\" or \"format\"");
    }
    if (text != nullptr) {
        if (Find(value, "min") || Find(value, "max") || Find(value, "curve")) {
            Fail(path, "\"min\", \"max\" and \"curve\" go with \"format\", not with \"text\"");
        }
        segment.text = Text(*text, Member(path, "text"));
    } else {
        segment.format = Text(*format, Member(path, "format"));
        std::string why;
        if (!IsDisplayFormat(segment.format, &why)) {
            Fail(Member(path, "format"), "not a display format: " + why);
        }
        constexpr double kHuge = 1e300;
        segment.min = Number(value, "min", path, -kHuge, kHuge, 0.0);
        segment.max = Number(value, "max", path, -kHuge, kHuge, 1.0);
        std::string curve = Text(value, "curve", path, "linear");
        if (curve == "log") {
            segment.logarithmic = true;
            if (!(segment.min > 0.0 && segment.max > 0.0)) {
                Fail(path, "a logarithmic curve needs \"min\" and \"max\" above 0");
            }
        } else if (curve != "linear") {
            Fail(Member(path, "curve"), "expected \"linear\" or \"log\"");
        }
    }
    if (const json* label = Find(value, "label")) {
        segment.label = Text(*label, Member(path, "label"));
    }
    return segment;
}

CHostParameter Parameter(const json& value, const std::string& path) {
    RequireObject(value, path);
    CheckFields(value, path, {"name", "label", "value", "display", "steps"});
    CHostParameter parameter;
    const json* name = Find(value, "name");
    if (name == nullptr) {
        Fail(path, "a parameter needs \"name\"");
    }
    parameter.name = Text(*name, Member(path, "name"));
    parameter.label = Text(value, "label", path, "");
    parameter.value = Number(value, "value", path, 0.0, 1.0, 0.0);
    const json* display = Find(value, "display");
    const json* steps = Find(value, "steps");
    if (display != nullptr && steps != nullptr) {
        Fail(path, "a parameter has \"display\" or \"steps\", not both");
    }
    if (steps != nullptr) {
        std::vector<std::string> texts = Texts(value, "steps", path);
        if (texts.empty()) {
            Fail(Member(path, "steps"), "expected at least one step");
        }
        parameter.display = StepDisplay(texts);
    } else if (display != nullptr) {
        std::string here = Member(path, "display");
        if (display->is_object()) {
            parameter.display.push_back(Segment(*display, here, true));
        } else {
            RequireArray(*display, here);
            if (display->empty()) {
                Fail(here, "expected at least one segment");
            }
            for (std::size_t i = 0; i < display->size(); ++i) {
                parameter.display.push_back(
                    Segment((*display)[i], Element(here, i), i + 1 == display->size()));
                if (i > 0 && i + 1 < display->size() &&
                    !(parameter.display[i].below > parameter.display[i - 1].below)) {
                    Fail(Member(Element(here, i), "below"), "the segments' \"below\" must increase");
                }
            }
        }
    }
    return parameter;
}

CHostPlugIn PlugIn(const json& value, const std::string& path) {
    RequireObject(value, path);
    CheckFields(value, path,
                {"key", "id", "name", "title", "inputName", "version", "loadable", "features", "programs",
                 "currentProgram", "parameters"});
    CHostPlugIn plugIn;
    const json* key = Find(value, "key");
    if (key == nullptr) {
        Fail(path, "a plug-in needs \"key\"");
    }
    plugIn.key = Text(*key, Member(path, "key"));
    if (plugIn.key.empty() || plugIn.key == "-" || plugIn.key.size() > 255 ||
        plugIn.key.find_first_of(" \t\r\n") != std::string::npos) {
        Fail(Member(path, "key"), "a key has 1 to 255 characters, no blanks, and is not \"-\"");
    }
    if (const json* id = Find(value, "id")) {
        plugIn.id = PlugInIdOf(*id, Member(path, "id"));
    }
    plugIn.name = Text(value, "name", path, plugIn.key);
    plugIn.title = Text(value, "title", path, plugIn.name);
    plugIn.inputName = Text(value, "inputName", path, plugIn.title);
    if (const json* version = Find(value, "version")) {
        plugIn.version =
            static_cast<int32_t>(Integer(*version, Member(path, "version"), kInt32Min, kInt32Max));
    }
    if (const json* loadable = Find(value, "loadable")) {
        if (!loadable->is_boolean()) {
            Fail(Member(path, "loadable"),
                 std::string("expected true or false, found ") + TypeName(*loadable));
        }
        plugIn.loadable = loadable->get<bool>();
    }
    plugIn.features = Features(value, path);
    plugIn.programs = Texts(value, "programs", path);
    plugIn.currentProgram = IndexInto(value, "currentProgram", path, plugIn.programs.size(), "programs");
    if (const json* parameters = Find(value, "parameters")) {
        std::string here = Member(path, "parameters");
        RequireArray(*parameters, here);
        for (std::size_t i = 0; i < parameters->size(); ++i) {
            plugIn.parameters.push_back(Parameter((*parameters)[i], Element(here, i)));
        }
    }
    return plugIn;
}

std::optional<CHostPlugIn> ChainEntry(const json& value, const std::string& path, const CHostData& data) {
    if (value.is_null()) {
        return std::nullopt;
    }
    std::string keyPath = path;
    const json* key = &value;
    if (value.is_object()) {
        CheckFields(value, path, {"plugIn", "title", "inputName", "program", "values"});
        key = Find(value, "plugIn");
        if (key == nullptr) {
            Fail(path, "a chain position needs \"plugIn\", the key of a plug-in");
        }
        keyPath = Member(path, "plugIn");
    } else if (!value.is_string()) {
        Fail(path, std::string("expected null, a plug-in key or an object, found ") + TypeName(value));
    }
    std::string keyText = Text(*key, keyPath);
    const CHostPlugIn* known = data.FindPlugIn(keyText);
    if (known == nullptr) {
        Fail(keyPath, "no plug-in has the key \"" + HostTextToUtf8(keyText) + "\"");
    }
    CHostPlugIn plugIn = *known;
    if (!value.is_object()) {
        return plugIn;
    }
    plugIn.title = Text(value, "title", path, plugIn.title);
    plugIn.inputName = Text(value, "inputName", path, plugIn.inputName);
    if (Find(value, "program") != nullptr) {
        plugIn.currentProgram = IndexInto(value, "program", path, plugIn.programs.size(), "programs");
    }
    if (const json* values = Find(value, "values")) {
        std::string here = Member(path, "values");
        RequireObject(*values, here);
        for (auto it = values->begin(); it != values->end(); ++it) {
            std::string where = Member(here, it.key().c_str());
            std::optional<std::string> name = Utf8ToHostText(it.key());
            CHostParameter* parameter = nullptr;
            for (CHostParameter& candidate : plugIn.parameters) {
                if (name && candidate.name == *name) {
                    parameter = &candidate;
                    break;
                }
            }
            if (parameter == nullptr) {
                Fail(where, "the plug-in has no parameter of that name");
            }
            parameter->value = Number(it.value(), where, 0.0, 1.0);
        }
    }
    return plugIn;
}

CPlugInChain Chain(const json& value, const std::string& path, const CHostData& data) {
    RequireArray(value, path);
    if (value.size() > static_cast<std::size_t>(kMaxChainLength)) {
        Fail(path, "a chain has at most " + std::to_string(kMaxChainLength) + " positions");
    }
    CPlugInChain chain;
    for (std::size_t i = 0; i < value.size(); ++i) {
        chain.push_back(ChainEntry(value[i], Element(path, i), data));
    }
    return chain;
}

CHostTrack Track(const json& value, const std::string& path, const CHostData& data) {
    RequireObject(value, path);
    CheckFields(value, path,
                {"name", "features", "banks", "currentBank", "performances", "currentPerformance", "chain"});
    CHostTrack track;
    const json* name = Find(value, "name");
    if (name == nullptr) {
        Fail(path, "a track needs \"name\"");
    }
    track.name = Text(*name, Member(path, "name"));
    track.features = Features(value, path);
    track.banks = Texts(value, "banks", path);
    track.currentBank = IndexInto(value, "currentBank", path, track.banks.size(), "banks");
    const json* performances = Find(value, "performances");
    const json* chain = Find(value, "chain");
    if (performances != nullptr && chain != nullptr) {
        Fail(path, "a track has \"performances\", each with its own chain, or one \"chain\", not both");
    }
    if (performances != nullptr) {
        std::string here = Member(path, "performances");
        RequireArray(*performances, here);
        for (std::size_t i = 0; i < performances->size(); ++i) {
            const json& entry = (*performances)[i];
            std::string where = Element(here, i);
            RequireObject(entry, where);
            CheckFields(entry, where, {"name", "chain"});
            CHostPerformance performance;
            const json* performanceName = Find(entry, "name");
            if (performanceName == nullptr) {
                Fail(where, "a performance needs \"name\"");
            }
            performance.name = Text(*performanceName, Member(where, "name"));
            if (const json* performanceChain = Find(entry, "chain")) {
                performance.chain = Chain(*performanceChain, Member(where, "chain"), data);
            }
            track.performances.push_back(std::move(performance));
        }
    } else if (chain != nullptr) {
        track.chain = Chain(*chain, Member(path, "chain"), data);
    }
    track.currentPerformance =
        IndexInto(value, "currentPerformance", path, track.performances.size(), "performances");
    return track;
}

CHostData Model(const json& root) {
    RequireObject(root, "");
    CheckFields(root, "", {"engine", "tempo", "features", "plugIns", "tracks"});
    CHostData data;
    if (const json* engine = Find(root, "engine")) {
        RequireObject(*engine, "engine");
        CheckFields(*engine, "engine",
                    {"productName", "description", "serialNumber", "engineName", "version"});
        data.productName = Text(*engine, "productName", "engine", "");
        data.productDescription = Text(*engine, "description", "engine", "");
        data.serialNumber = Text(*engine, "serialNumber", "engine", "");
        data.engineName = Text(*engine, "engineName", "engine", "");
        if (const json* version = Find(*engine, "version")) {
            data.version = Version(*version, "engine.version");
        }
    }
    data.tempo = Number(root, "tempo", "", kMinTempo, kMaxTempo, 120.0);
    data.features = Features(root, "");
    if (const json* plugIns = Find(root, "plugIns")) {
        RequireArray(*plugIns, "plugIns");
        std::set<std::string> keys;
        for (std::size_t i = 0; i < plugIns->size(); ++i) {
            std::string where = Element("plugIns", i);
            data.plugIns.push_back(PlugIn((*plugIns)[i], where));
            if (!keys.insert(data.plugIns.back().key).second) {
                Fail(Member(where, "key"), "another plug-in has the same key");
            }
        }
    }
    if (const json* tracks = Find(root, "tracks")) {
        RequireArray(*tracks, "tracks");
        for (std::size_t i = 0; i < tracks->size(); ++i) {
            data.tracks.push_back(Track((*tracks)[i], Element("tracks", i), data));
        }
    }
    return data;
}

}  // namespace

std::optional<CHostData> ParseModel(std::string_view text, const std::string& source, std::string& error) {
    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 7: ..." without its bracket.
        std::string what = e.what();
        std::size_t bracket = what.find("] ");
        error = source + ": " + (bracket != std::string::npos ? what.substr(bracket + 2) : what);
        return std::nullopt;
    } catch (const json::exception& e) {
        // A number beyond a double ("tempo": 1e400) is refused by the parser as out of range.
        std::string what = e.what();
        std::size_t bracket = what.find("] ");
        error = source + ": " + (bracket != std::string::npos ? what.substr(bracket + 2) : what);
        return std::nullopt;
    }
    try {
        return Model(root);
    } catch (const CFieldError& e) {
        error = source + ": " + e.path + ": " + e.what;
    } catch (const json::exception& e) {
        error = source + ": " + e.what();
    }
    return std::nullopt;
}

std::optional<CHostData> LoadModelFile(const std::string& path, std::string& error) {
    // A device or a pipe (/dev/zero, a FIFO) would be read without end; a directory is no model.
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code || !std::filesystem::exists(status)) {
        error = path + ": cannot open the file";
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = path + ": not a regular file";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot open the file";
        return std::nullopt;
    }
    // Read at most one byte past the limit, so that a file that grows meanwhile is still refused.
    std::string contents(kMaxModelFileBytes + 1, '\0');
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (file.bad()) {
        error = path + ": cannot read the file";
        return std::nullopt;
    }
    contents.resize(static_cast<std::size_t>(file.gcount()));
    if (contents.size() > kMaxModelFileBytes) {
        error = path + ": the file is larger than " + std::to_string(kMaxModelFileBytes / (1024 * 1024)) +
                " MiB, the limit for a model";
        return std::nullopt;
    }
    return ParseModel(contents, path, error);
}
