/*
 * Turns a JSON model into a CHostData and back. LoadModelFile checks and reads the file,
 * ParseModel parses it, and Model walks the tree through one reader for each kind of object. A
 * reader that meets a bad field throws a CFieldError, which ParseModel turns into one message with
 * the source, the field's path and the reason. Plug-ins are read before tracks because chains name
 * them by key. ModelToJson goes the other way and leaves out many values that the readers would
 * fill in themselves.
 */
#include "model_json.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host_codepage.h"
#include "parameter_display.h"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A bad field: where it is and what is wrong.
struct CFieldError {
    // Names the field from the top down, as in "tracks[0].chain[2].values", built by Member and
    // Element while the readers descend.
    std::string path;
    std::string what;
};

// Ends the reading at the first bad field. It is marked noreturn, so callers can use a pointer
// after the check that calls it. The empty path of the root is shown as "(top)".
[[noreturn]] void Fail(const std::string& path, std::string what) {
    throw CFieldError{path.empty() ? "(top)" : path, std::move(what)};
}

// Adds a field name to a path. The root has an empty path, so its fields get no leading dot:
// "tempo", but "engine.version".
std::string Member(const std::string& path, const char* name) {
    return path.empty() ? name : path + "." + name;
}

std::string Element(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

const char* TypeName(const json& value) {
    return value.type_name();
}

void RequireObject(const json& value, const std::string& path) {
    if (!value.is_object()) {
        Fail(path, std::string("expected an object, found ") + TypeName(value));
    }
}

void RequireArray(const json& value, const std::string& path) {
    if (!value.is_array()) {
        Fail(path, std::string("expected an array, found ") + TypeName(value));
    }
}

// Every field of the object must be one of `known`: a misspelt field is an error, not a silent default.
void CheckFields(const json& object, const std::string& path, std::initializer_list<const char*> known) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool found = false;
        for (const char* name : known) {
            found = found || it.key() == name;
        }
        if (!found) {
            Fail(Member(path, it.key().c_str()), "unknown field");
        }
    }
}

// Points into `object` and is valid as long as that is. An explicit null counts as present, so it
// reaches the type check of the field and is refused there, rather than taking the default.
const json* Find(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

// Checks a JSON text and returns it in the host's code page, the form in which CHostData holds its
// texts.
std::string Text(const json& value, const std::string& path) {
    if (!value.is_string()) {
        Fail(path, std::string("expected a text, found ") + TypeName(value));
    }
    const std::string& utf8 = value.get_ref<const std::string&>();
    // The records sent to the module end their texts at a zero, so a zero inside would hide what
    // follows it.
    if (utf8.find('\0') != std::string::npos) {
        Fail(path, "a text may not hold a zero character");
    }
    // Empty when a character has no place in the code page. Refusing it here keeps names from
    // being changed without notice.
    std::optional<std::string> text = Utf8ToHostText(utf8);
    if (!text) {
        Fail(path, "the text has a character that the host's code page (Windows-1252) lacks");
    }
    return *text;
}

// The optional form. The fallback is returned as it is, without conversion, so it must already be
// host text.
std::string Text(const json& object, const char* name, const std::string& path, const std::string& fallback) {
    const json* value = Find(object, name);
    return value != nullptr ? Text(*value, Member(path, name)) : fallback;
}

// Reads a number between `min` and `max`, both included. Whole numbers are accepted as well.
double Number(const json& value, const std::string& path, double min, double max) {
    if (!value.is_number()) {
        Fail(path, std::string("expected a number, found ") + TypeName(value));
    }
    double number = value.get<double>();
    // Written as a negated "inside" test, so a value that compares false with everything, such as
    // a NaN, is refused too.
    if (!(number >= min && number <= max)) {
        std::ostringstream what;
        what << "the number " << number << " is outside " << min << " to " << max;
        Fail(path, what.str());
    }
    return number;
}

double Number(const json& object, const char* name, const std::string& path, double min, double max,
              double fallback) {
    const json* value = Find(object, name);
    return value != nullptr ? Number(*value, Member(path, name), min, max) : fallback;
}

// Reads a whole number between `min` and `max`, both included. `max` must not be negative, as it
// is compared unsigned below. A number written as 3.0 is stored as floating point and so is
// refused as a fraction.
int64_t Integer(const json& value, const std::string& path, int64_t min, int64_t max) {
    if (!value.is_number_integer()) {
        Fail(path, std::string("expected a whole number, found ") +
                       (value.is_number() ? "a fraction" : TypeName(value)));
    }
    // Must come before the signed read: 18446744073709551615 taken as int64_t would become -1 and
    // could pass a range that allows negative numbers.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(max)) {
        Fail(path, "the number " + value.dump() + " is outside " + std::to_string(min) + " to " +
                       std::to_string(max));
    }
    int64_t number = value.get<int64_t>();
    if (number < min || number > max) {
        Fail(path, "the number " + std::to_string(number) + " is outside " + std::to_string(min) + " to " +
                       std::to_string(max));
    }
    return number;
}

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// An index into a list of `count` items: 0 when the list is empty and nothing was given.
int32_t IndexInto(const json& object, const char* name, const std::string& path, std::size_t count,
                  const char* what) {
    const json* value = Find(object, name);
    if (value == nullptr) {
        return 0;
    }
    // Without this check the upper limit below would be -1 and the message would name an
    // impossible range.
    if (count == 0) {
        Fail(Member(path, name), std::string("there are no ") + what + " to choose from");
    }
    // The index counts from zero: with three items, 0 to 2 are accepted.
    return static_cast<int32_t>(Integer(*value, Member(path, name), 0, static_cast<int64_t>(count) - 1));
}

// Reads an optional list of texts. A missing field and an empty array give the same empty list, so
// a caller that needs an entry must check for it.
std::vector<std::string> Texts(const json& object, const char* name, const std::string& path) {
    std::vector<std::string> texts;
    const json* value = Find(object, name);
    if (value == nullptr) {
        return texts;
    }
    std::string here = Member(path, name);
    RequireArray(*value, here);
    for (std::size_t i = 0; i < value->size(); ++i) {
        texts.push_back(Text((*value)[i], Element(here, i)));
    }
    return texts;
}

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
        // The length is counted in UTF-8 bytes, because the token is kept as it stands in the JSON
        // and not converted; FeaturesJson writes it back the same way.
        if (it.key().empty() || it.key().size() > 255) {
            Fail(where, "a feature token has 1 to 255 characters");
        }
        features[it.key()] = Integer(it.value(), where, kInt32Min, kInt32Max);
    }
    return features;
}

// "1.46" or a number (major << 16) + minor.
int32_t Version(const json& value, const std::string& path) {
    // An unquoted 1.46 is a fraction, not an integer, and falls through to the error below;
    // versions in that form need quotes.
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
    // Five digits at most cannot overflow an unsigned. The %c catches anything after the minor
    // number: "1.46" converts two items, "1.46x" three. The search for other characters refuses
    // the signs and blanks that %u would accept.
    if (std::sscanf(text.c_str(), "%5u.%5u%c", &major, &minor, &end) != 2 || major > 0x7FFF ||
        minor > 0xFFFF || text.find_first_not_of("0123456789.") != std::string::npos) {
        Fail(path, "expected \"MAJOR.MINOR\" with MAJOR 0 to 32767 and MINOR 0 to 65535");
    }
    // "1.46" becomes (1 << 16) | 46 = 65582. The limit on the major number keeps the result from
    // going negative.
    return static_cast<int32_t>((major << 16) | minor);
}

// Four characters, the first in the most significant byte, or the number itself.
uint32_t PlugInIdOf(const json& value, const std::string& path) {
    if (value.is_number_integer()) {
        return static_cast<uint32_t>(Integer(value, path, 0, 0xFFFFFFFFLL));
    }
    // size() counts bytes, so two ASCII characters and one of two bytes also pass here; the loop
    // below refuses those.
    if (!value.is_string() || value.get_ref<const std::string&>().size() != 4) {
        Fail(path, "expected a code of four ASCII characters (e.g. \"QvEq\") or a number");
    }
    uint32_t id = 0;
    for (char c : value.get_ref<const std::string&>()) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            Fail(path, "expected a code of four ASCII characters (e.g. \"QvEq\") or a number");
        }
        // Shifts the earlier characters up by a byte, so "QvEq" gives 0x51764571. The cast to
        // unsigned char keeps a character from spreading its sign into the upper bytes.
        id = (id << 8) | static_cast<unsigned char>(c);
    }
    return id;
}

// Reads one part of a parameter's display: a fixed text, or a format with a range and a curve.
// `last` tells whether it closes the display, which decides whether "below" is forbidden or
// required.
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
    // True when both are missing and when both are given, so one comparison refuses the two wrong
    // cases.
    if ((text == nullptr) == (format == nullptr)) {
        Fail(path, "a segment has either \"text\" or \"format\"");
    }
    if (text != nullptr) {
        // Refused rather than ignored, so a model cannot carry settings that would have no effect.
        if (Find(value, "min") || Find(value, "max") || Find(value, "curve")) {
            Fail(path, "\"min\", \"max\" and \"curve\" go with \"format\", not with \"text\"");
        }
        segment.text = Text(*text, Member(path, "text"));
    } else {
        segment.format = Text(*format, Member(path, "format"));
        std::string why;
        // Checked while loading, so that a bad format is reported with its path and the reason
        // instead of showing up when a value is displayed.
        if (!IsDisplayFormat(segment.format, &why)) {
            Fail(Member(path, "format"), "not a display format: " + why);
        }
        // Keeps max - min finite: with these limits it is at most 2e300, while two limits near the
        // largest double could overflow.
        constexpr double kHuge = 1e300;
        // Nothing requires "min" to be below "max", so a range may run downwards.
        segment.min = Number(value, "min", path, -kHuge, kHuge, 0.0);
        segment.max = Number(value, "max", path, -kHuge, kHuge, 1.0);
        std::string curve = Text(value, "curve", path, "linear");
        if (curve == "log") {
            segment.logarithmic = true;
            // A logarithm needs positive limits. As "min" defaults to 0, a segment with "curve":
            // "log" has to give its own.
            if (!(segment.min > 0.0 && segment.max > 0.0)) {
                Fail(path, "a logarithmic curve needs \"min\" and \"max\" above 0");
            }
        } else if (curve != "linear") {
            Fail(Member(path, "curve"), "expected \"linear\" or \"log\"");
        }
    }
    // The label stays unset when the field is missing, which differs from an empty text:
    // SegmentJson writes an empty label that was set and omits an unset one.
    if (const json* label = Find(value, "label")) {
        segment.label = Text(*label, Member(path, "label"));
    }
    return segment;
}

// Splits the range evenly among the texts. Four texts get the upper bounds 0.25, 0.5, 0.75 and
// 1.0. AreSteps calls this too, so a change to the arithmetic applies to reading and writing
// alike.
std::vector<CDisplaySegment> Steps(const std::vector<std::string>& texts) {
    std::vector<CDisplaySegment> segments;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        CDisplaySegment segment;
        segment.text = texts[i];
        // The last bound is set to 1.0 directly, so the end of the range does not depend on a
        // division.
        segment.below =
            i + 1 == texts.size() ? 1.0 : static_cast<double>(i + 1) / static_cast<double>(texts.size());
        segments.push_back(std::move(segment));
    }
    return segments;
}

// Reads a parameter. Its value lies between 0 and 1 and defaults to 0; what the user sees comes
// from "display" or "steps", and with neither the display list stays empty.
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
        // An empty array would otherwise look like a parameter that has no display at all.
        if (texts.empty()) {
            Fail(Member(path, "steps"), "expected at least one step");
        }
        parameter.display = Steps(texts);
    } else if (display != nullptr) {
        std::string here = Member(path, "display");
        // A single object is short for an array of one. It is read as the last segment, so it may
        // not have "below".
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
                // Compares a segment with the one before it, leaving out the last, which has no
                // "below" to check. With three segments, just the second is compared with the
                // first. Equal bounds are refused, since the later segment would cover nothing.
                if (i > 0 && i + 1 < display->size() &&
                    !(parameter.display[i].below > parameter.display[i - 1].below)) {
                    Fail(Member(Element(here, i), "below"), "the segments' \"below\" must increase");
                }
            }
        }
    }
    return parameter;
}

// Reads an entry of the plug-in list. Only the key is required; the entry serves as the pattern
// that ChainEntry copies into chains.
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
    // The length is counted after the conversion to the code page, so it is in host characters,
    // and 255 is what a text field of a record can hold.
    if (plugIn.key.empty() || plugIn.key == "-" || plugIn.key.size() > 255 ||
        plugIn.key.find_first_of(" \t\r\n") != std::string::npos) {
        Fail(Member(path, "key"), "a key has 1 to 255 characters, no blanks, and is not \"-\"");
    }
    if (const json* id = Find(value, "id")) {
        plugIn.id = PlugInIdOf(*id, Member(path, "id"));
    }
    // Each name falls back to the one before it: key, name, title, inputName. A plug-in with just
    // a key shows that key everywhere. PlugInJson omits names by the same chain, so the two must
    // change together.
    plugIn.name = Text(value, "name", path, plugIn.key);
    plugIn.title = Text(value, "title", path, plugIn.name);
    plugIn.inputName = Text(value, "inputName", path, plugIn.title);
    if (const json* version = Find(value, "version")) {
        plugIn.version =
            static_cast<int32_t>(Integer(*version, Member(path, "version"), kInt32Min, kInt32Max));
    }
    if (const json* loadable = Find(value, "loadable")) {
        // get<bool>() would throw for another type as well, but the library's message would lack
        // the path of the field.
        if (!loadable->is_boolean()) {
            Fail(Member(path, "loadable"),
                 std::string("expected true or false, found ") + TypeName(*loadable));
        }
        plugIn.loadable = loadable->get<bool>();
    }
    plugIn.features = Features(value, path);
    plugIn.programs = Texts(value, "programs", path);
    // Needs the number of programs and so must follow the line that reads them.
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

// Reads a chain position in one of three forms: null for an empty position, a plug-in's key, or an
// object with the key and changes for this position. `data` must already hold the plug-ins.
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
    // In the object form the type of "plugIn" has not been checked yet; Text does it, with keyPath
    // pointing at the right field.
    std::string keyText = Text(*key, keyPath);
    const CHostPlugIn* known = data.FindPlugIn(keyText);
    if (known == nullptr) {
        Fail(keyPath, "no plug-in has the key \"" + HostTextToUtf8(keyText) + "\"");
    }
    // A copy, so that changes stay with this position: the same plug-in can stand twice in a chain
    // with different titles and values.
    CHostPlugIn plugIn = *known;
    if (!value.is_object()) {
        return plugIn;
    }
    // The defaults are those of the listed plug-in. Changing the title does not change the input
    // name here, unlike in PlugIn.
    plugIn.title = Text(value, "title", path, plugIn.title);
    plugIn.inputName = Text(value, "inputName", path, plugIn.inputName);
    // IndexInto gives 0 for a missing field, which would reset the program taken over from the
    // listed plug-in, so it is called just when the field exists.
    if (Find(value, "program") != nullptr) {
        plugIn.currentProgram = IndexInto(value, "program", path, plugIn.programs.size(), "programs");
    }
    if (const json* values = Find(value, "values")) {
        std::string here = Member(path, "values");
        RequireObject(*values, here);
        for (auto it = values->begin(); it != values->end(); ++it) {
            std::string where = Member(here, it.key().c_str());
            // The parameters' names are held in the host's code page, so the key is converted
            // before comparing. A key that cannot be converted matches nothing and is reported as
            // unknown.
            std::optional<std::string> name = Utf8ToHostText(it.key());
            CHostParameter* parameter = nullptr;
            for (CHostParameter& candidate : plugIn.parameters) {
                // When several parameters share a name, the first one is set.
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
    // Checked before reading, so an oversized chain is refused as a whole and not at some position
    // inside it.
    if (value.size() > static_cast<std::size_t>(kMaxChainLength)) {
        Fail(path, "a chain has at most " + std::to_string(kMaxChainLength) + " positions");
    }
    CPlugInChain chain;
    for (std::size_t i = 0; i < value.size(); ++i) {
        chain.push_back(ChainEntry(value[i], Element(path, i), data));
    }
    return chain;
}

// Reads a track, which holds its plug-ins either in one chain of its own or in a chain for each
// performance.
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
            // A performance without "chain" is valid and has an empty one.
            if (const json* performanceChain = Find(entry, "chain")) {
                performance.chain = Chain(*performanceChain, Member(where, "chain"), data);
            }
            track.performances.push_back(std::move(performance));
        }
    } else if (chain != nullptr) {
        track.chain = Chain(*chain, Member(path, "chain"), data);
    }
    // Comes after the performances, whose number is the limit. A track with a single "chain" has
    // none, so giving "currentPerformance" there is an error.
    track.currentPerformance =
        IndexInto(value, "currentPerformance", path, track.performances.size(), "performances");
    return track;
}

// Builds the whole model from the root object. The five sections are optional, so {} is a valid
// model without plug-ins or tracks.
CHostData Model(const json& root) {
    RequireObject(root, "");
    CheckFields(root, "", {"engine", "tempo", "features", "plugIns", "tracks"});
    CHostData data;
    if (const json* engine = Find(root, "engine")) {
        RequireObject(*engine, "engine");
        CheckFields(*engine, "engine",
                    {"productName", "description", "serialNumber", "engineName", "version"});
        // These texts become empty when "engine" exists but lacks them; without "engine" they keep
        // the defaults of CHostData.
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
    // Must precede the tracks: ChainEntry looks up keys in data.plugIns and refuses those it does
    // not find.
    if (const json* plugIns = Find(root, "plugIns")) {
        RequireArray(*plugIns, "plugIns");
        std::set<std::string> keys;
        for (std::size_t i = 0; i < plugIns->size(); ++i) {
            std::string where = Element("plugIns", i);
            data.plugIns.push_back(PlugIn((*plugIns)[i], where));
            // insert reports false for a key already in the set. Chains refer to plug-ins by key
            // alone, so a second one with the same key would make that choice ambiguous.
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

// ---- writing ------------------------------------------------------------------------------------------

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

// Turns an id back into four characters, highest byte first, or returns an empty text if a byte is
// not printable ASCII. 0x51764571 gives "QvEq", while 1 begins with a zero byte and gives nothing.
std::string IdText(uint32_t id) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto c = static_cast<char>((id >> shift) & 0xFF);
        // Bytes from 0x80 up fail on either kind of char: they are negative where char is signed
        // and above 0x7E where it is not.
        if (c < 0x20 || c > 0x7E) {
            return {};
        }
        text += c;
    }
    return text;
}

// Tells whether a display can be written as the short "steps" list. It rebuilds the segments from
// the texts and compares: two texts split at 0.5 qualify, the same two split at 0.3 do not.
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
    // The exact comparison of doubles works because Steps computes the bounds the same way for
    // reading and for this test.
    return Steps(texts) == display;
}

// Writes a segment in the form Segment reads. The last one gets no "below", which the reader would
// refuse there.
ordered_json SegmentJson(const CDisplaySegment& segment, bool last) {
    ordered_json object;
    if (!last) {
        object["below"] = segment.below;
    }
    // An empty format marks a text segment, even when its text is empty too.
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
    // Tried first, because a list of steps could also be written as segments; the shorter form
    // wins.
    if (AreSteps(parameter.display)) {
        ordered_json steps = ordered_json::array();
        for (const CDisplaySegment& segment : parameter.display) {
            steps.push_back(Utf8(segment.text));
        }
        object["steps"] = steps;
    } else if (parameter.display.size() == 1) {
        // A single segment is written as a plain object, the short form that Parameter reads as
        // the last segment.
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

// Writes a plug-in and leaves out what PlugIn derives or defaults, so a simple one shrinks to
// little more than its key.
ordered_json PlugInJson(const CHostPlugIn& plugIn) {
    ordered_json object;
    object["key"] = Utf8(plugIn.key);
    std::string id = IdText(plugIn.id);
    // Text where possible, else the number; an id of 0 is left out.
    if (!id.empty()) {
        object["id"] = id;
    } else if (plugIn.id != 0) {
        object["id"] = plugIn.id;
    }
    // The comparisons follow the reader's fallbacks: each name is left out when it equals the one
    // it would be copied from.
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
    // Written just when false; a plug-in without the field is taken as loadable.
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

// Writes a chain against the plug-in list: null for an empty position, the key alone for an
// unchanged copy, otherwise an object with the differences.
ordered_json ChainJson(const CPlugInChain& chain, const CHostData& data) {
    ordered_json array = ordered_json::array();
    for (const std::optional<CHostPlugIn>& slot : chain) {
        if (!slot) {
            array.push_back(nullptr);
            continue;
        }
        const CHostPlugIn* known = data.FindPlugIn(slot->key);
        // Compares the whole plug-in, so a position that differs in title, program or a value goes
        // on to the object form.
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
            // Parameters are matched by index, since the position began as a copy of the listed
            // plug-in. If one of five values was changed, "values" holds that one.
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

// Parses and checks a model text. On failure the result is empty and `error` holds one message
// that begins with `source`; on success `error` is left alone.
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
        // Exceptions stay inside this function, so callers deal with an empty result and a
        // message.
        return Model(root);
    } catch (const CFieldError& e) {
        // Gives, for example, "model.json: tracks[0].name: expected a text, found number".
        error = source + ": " + e.path + ": " + e.what;
    } catch (const json::exception& e) {
        // Catches errors of the JSON library that the readers' own checks did not turn into a
        // CFieldError; these come without a path.
        error = source + ": " + e.what();
    }
    return std::nullopt;
}

std::optional<CHostData> LoadModelFile(const std::string& path, std::string& error) {
    // A device or a pipe (/dev/zero, a FIFO) would be read without end; a directory is no model.
    std::error_code code;
    // The form with an error code does not throw for a bad path. It follows symbolic links, so a
    // link to a regular file is accepted.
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
    // The file exists but may still be unreadable, for instance for lack of permission.
    if (!file) {
        error = path + ": cannot open the file";
        return std::nullopt;
    }
    // Read at most one byte past the limit, so that a file that grows meanwhile is still refused.
    std::string contents(kMaxModelFileBytes + 1, '\0');
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    // A file shorter than the buffer sets the end and fail flags, which is the normal case here.
    // Only bad() tells of a real read error.
    if (file.bad()) {
        error = path + ": cannot read the file";
        return std::nullopt;
    }
    // gcount gives the bytes really read; the rest of the buffer is zeros that the parser would
    // refuse.
    contents.resize(static_cast<std::size_t>(file.gcount()));
    if (contents.size() > kMaxModelFileBytes) {
        error = path + ": the file is larger than " + std::to_string(kMaxModelFileBytes / (1024 * 1024)) +
                " MiB, the limit for a model";
        return std::nullopt;
    }
    return ParseModel(contents, path, error);
}

// Writes the model as indented JSON. The ordered type keeps the fields in the order they are set
// here instead of sorting them by name.
std::string ModelToJson(const CHostData& data) {
    ordered_json root;
    ordered_json engine;
    engine["productName"] = Utf8(data.productName);
    engine["description"] = Utf8(data.productDescription);
    engine["serialNumber"] = Utf8(data.serialNumber);
    engine["engineName"] = Utf8(data.engineName);
    // The cast to unsigned keeps a value with its top bit set from shifting into a negative major
    // number. 65582 is written as "1.46".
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
        // Writes either the performances or the track's own chain, as Track refuses a track with
        // both.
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
    // dump throws on a string that is not valid UTF-8, which is why host texts pass through Utf8
    // before they are stored.
    return root.dump(2) + "\n";
}
