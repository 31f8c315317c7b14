// The application profile through the system's profile API: the Windows profile (win.ini) by default, or
// the file set by SetProfilePath.
#include "platform/profile.h"

#include <windows.h>

#include <mutex>
#include <string_view>

namespace platform {

namespace {

std::mutex g_pathMutex;
std::string g_pathOverride;

// Given back for a missing key, so that it can be told from an empty value; no profile holds it.
constexpr char kMissing[] = "\x7f<missing>\x7f";

std::string DefaultPath() {
    char folder[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) {
        return "win.ini";
    }
    return std::string(folder, length) + "\\win.ini";
}

// Leading decimal number with an optional sign; 0 when there is none.
int ParseInt(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    bool negative = false;
    if (*text == '-' || *text == '+') {
        negative = *text++ == '-';
    }
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > 0x7FFFFFFFLL) {
            value = 0x7FFFFFFFLL;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

std::string ProfilePath() {
    std::lock_guard lock(g_pathMutex);
    return g_pathOverride.empty() ? DefaultPath() : g_pathOverride;
}

void SetProfilePath(const std::string& path) {
    std::lock_guard lock(g_pathMutex);
    g_pathOverride = path;
}

int ProfileGetInt(const char* section, const char* key, int defaultValue) {
    if (!section || !key) {
        return defaultValue;
    }
    std::string file;
    {
        std::lock_guard lock(g_pathMutex);
        file = g_pathOverride;
    }
    char value[64];
    if (file.empty()) {
        GetProfileStringA(section, key, kMissing, value, sizeof value);
    } else {
        GetPrivateProfileStringA(section, key, kMissing, value, sizeof value, file.c_str());
    }
    return std::string_view(value) == kMissing ? defaultValue : ParseInt(value);
}

}  // namespace platform
