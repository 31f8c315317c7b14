/*
 * Reads the JSON map into bindings and writes bindings back as JSON. Loading goes from LoadMapFile
 * through ParseMap to ParseEntry, which leaves the meaning of each value to ParseKey, ParseMode
 * and CheckBinding; each level puts its own context in front of the reason it got from below.
 * Saving builds the full text first and only then touches the disk.
 */
#include "midi_map_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qvbridge::midi {

namespace {

using Json = nlohmann::ordered_json;

// `out` should come in freshly made: keys absent from the entry leave its defaults as they are.
// After a failure it may be partly filled, so the caller drops it.
bool ParseEntry(const Json& entry, CBinding& out, std::string& why) {
    if (!entry.is_object()) {
        why = "an entry is an object {\"midi\": ..., \"path\": ...}";
        return false;
    }
    // Checked first so that a misspelt optional key such as "setp" is reported instead of being
    // silently ignored.
    for (const auto& [key, value] : entry.items()) {
        if (key != "midi" && key != "path" && key != "mode" && key != "pickup" && key != "step") {
            why = "unknown key \"" + key + "\" (midi, path, mode, pickup, step)";
            return false;
        }
    }
    // The test with contains has to come first: on a const object, operator[] must not be used
    // with a missing key.
    if (!entry.contains("midi") || !entry["midi"].is_string()) {
        why = "\"midi\" is missing or not a string";
        return false;
    }
    if (!entry.contains("path") || !entry["path"].is_string()) {
        why = "\"path\" is missing or not a string";
        return false;
    }
    auto key = ParseKey(entry["midi"].get<std::string>(), why);
    if (!key)
        return false;
    out.key = *key;
    out.path = entry["path"].get<std::string>();
    if (entry.contains("mode")) {
        const Json& mode = entry["mode"];
        // A mode that is not a string takes the same error path as an unknown name; dump() can
        // show either in the message.
        auto parsed = mode.is_string() ? ParseMode(mode.get<std::string>()) : std::nullopt;
        if (!parsed) {
            why = "unknown mode " + mode.dump() +
                  " (absolute, relative, relative-binary-offset, relative-signed-bit, toggle, trigger, next, "
                  "prev)";
            return false;
        }
        out.mode = *parsed;
    }
    if (entry.contains("pickup")) {
        if (!entry["pickup"].is_boolean()) {
            why = "\"pickup\" is true or false";
            return false;
        }
        out.pickup = entry["pickup"].get<bool>();
    }
    if (entry.contains("step")) {
        if (!entry["step"].is_number()) {
            why = "\"step\" is a number";
            return false;
        }
        out.step = entry["step"].get<double>();
    }
    // Runs last because its rules compare fields with each other, such as step against mode.
    why = CheckBinding(out);
    return why.empty();
}

}  // namespace

// All or nothing: bindings gather in a local list, and `out` is replaced only once each entry has
// passed.
bool ParseMap(const std::string& text, const std::string& name, std::vector<CBinding>& out,
              std::string& error) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
        error = name + ": not JSON: " + e.what();
        return false;
    }
    if (!doc.is_object()) {
        error = name + ": the file holds an object {\"mappings\": [...]}";
        return false;
    }
    for (const auto& [key, value] : doc.items()) {
        if (key != "mappings") {
            error = name + ": unknown key \"" + key + "\" (the file holds \"mappings\")";
            return false;
        }
    }
    if (!doc.contains("mappings") || !doc["mappings"].is_array()) {
        error = name + ": \"mappings\" is missing or not a list";
        return false;
    }
    std::vector<CBinding> bindings;
    // Maps each message to the index of the entry that first used it. The type is part of the key,
    // so "cc 1 7" and "cc14 1 7" do not clash.
    std::map<CMidiKey, std::size_t> seen;
    const Json& list = doc["mappings"];
    for (std::size_t k = 0; k < list.size(); ++k) {
        CBinding binding;
        std::string why;
        // Entries are counted from 1 for people, and the message is quoted when there is one to
        // quote.
        std::string which = name + ": entry " + std::to_string(k + 1);
        if (list[k].is_object() && list[k].contains("midi") && list[k]["midi"].is_string())
            which += " (\"" + list[k]["midi"].get<std::string>() + "\")";
        if (!ParseEntry(list[k], binding, why)) {
            error = which + ": " + why;
            return false;
        }
        // emplace keeps the earlier element and returns it. If entries 1 and 3 both say "cc 1 74",
        // the error is reported for entry 3 and names entry 1.
        auto [at, fresh] = seen.emplace(binding.key, k);
        if (!fresh) {
            error = which + ": entry " + std::to_string(at->second + 1) + " maps the same message";
            return false;
        }
        bindings.push_back(std::move(binding));
    }
    out = std::move(bindings);
    return true;
}

bool LoadMapFile(const std::string& path, std::vector<CBinding>& out, std::string& error) {
    std::error_code ec;
    // A new file is made only when exists() says no without an error. If the check itself fails,
    // control falls through to opening the file, and nothing is written.
    if (!std::filesystem::exists(path, ec) && !ec) {
        out.clear();
        if (!SaveMapFile(path, out, error)) {
            error = path + ": could not be created: " + error;
            return false;
        }
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    // An empty file arrives here as empty text and is reported as not JSON.
    return ParseMap(text.str(), path, out, error);
}

// Defaults are left out (absolute mode, no pickup, no step), and ParseEntry restores them on
// reading. The ordered JSON type keeps "midi" and "path" at the front of each entry.
std::string MapText(const std::vector<CBinding>& bindings) {
    Json list = Json::array();
    for (const CBinding& b : bindings) {
        Json entry = Json::object();
        entry["midi"] = FormatKey(b.key);
        entry["path"] = b.path;
        if (b.mode != Mode::Absolute)
            entry["mode"] = ModeName(b.mode);
        if (b.pickup)
            entry["pickup"] = true;
        if (b.step)
            entry["step"] = *b.step;
        list.push_back(std::move(entry));
    }
    Json doc = Json::object();
    doc["mappings"] = std::move(list);
    return doc.dump(2) + "\n";
}

bool SaveMapFile(const std::string& path, const std::vector<CBinding>& bindings, std::string& error) {
    std::string text = MapText(bindings);
    std::filesystem::path target(path);
    std::filesystem::path temporary = target;
    // The temporary file sits in the target's directory, so the rename stays within one file
    // system.
    temporary += ".tmp";
    std::FILE* file = std::fopen(temporary.string().c_str(), "wb");
    if (!file) {
        error = temporary.string() + ": " + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
#ifndef _WIN32
    // fflush only hands the data to the system; fsync pushes it to the disk before the rename
    // makes it the real file.
    written = written && ::fsync(fileno(file)) == 0;
#endif
    // fclose stands first in the expression so that it runs even after a failed write; its own
    // failure counts too, as buffered data may be lost there.
    written = std::fclose(file) == 0 && written;
    if (!written) {
        error = temporary.string() + ": could not be written";
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        // The message is taken before remove() reuses `ec`.
        error = path + ": " + ec.message();
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace qvbridge::midi
