// The application profile as an INI file: [section] lines, key=value lines, ';' or '#' comments.
#include "platform/profile.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>

namespace platform {

namespace {

// Looks up an integer setting by scanning the INI file afresh on each call, so edits show at the
// next lookup. Trim strips blanks and line ends from lines, section names, keys and values before
// they are compared or converted.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

namespace profile_parts {

// A variable that is set but empty counts as unset; with neither usable the path is empty and
// ProfileGetInt returns its default.
std::string DefaultPath() {
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        base = config;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        return {};
    return base + "/Quorvantis/Quorvantis.ini";
}

}  // namespace profile_parts

int ProfileGetInt(const char* section, const char* key, int defaultValue) {
    if (!section || !key)
        return defaultValue;
    std::string path = ProfilePath();
    if (path.empty())
        return defaultValue;
    // If the file cannot be opened, the first getline fails and the default is returned.
    std::ifstream file(path);
    std::string line;
    bool inSection = false;
    while (std::getline(file, line)) {
        std::string text = Trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#')
            continue;
        if (text[0] == '[') {
            // For "[midi]" close is 5, so four characters from index 1 give "midi".
            size_t close = text.find(']');
            inSection = close != std::string::npos &&
                        strcasecmp(Trim(text.substr(1, close - 1)).c_str(), section) == 0;
            continue;
        }
        if (!inSection)
            continue;
        size_t equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        // The first match wins, and a value without digits yields 0 rather than the default.
        if (strcasecmp(Trim(text.substr(0, equals)).c_str(), key) == 0)
            return profile_parts::ValueToInt(Trim(text.substr(equals + 1)).c_str());
    }
    return defaultValue;
}

}  // namespace platform
