// The application profile through the system's profile API: the Windows profile (win.ini) by default, or
// the file set by SetProfilePath.
#include "platform/profile.h"

#include <windows.h>

#include <string_view>

namespace platform {

namespace {

// Given back for a missing key, so that it can be told from an empty value; no profile holds it.
constexpr char kMissing[] = "\x7f<missing>\x7f";

}  // namespace

namespace profile_parts {

std::string DefaultPath() {
    char folder[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) {
        return "win.ini";
    }
    return std::string(folder, length) + "\\win.ini";
}

}  // namespace profile_parts

int ProfileGetInt(const char* section, const char* key, int defaultValue) {
    if (!section || !key) {
        return defaultValue;
    }
    const std::string file = profile_parts::PathOverride();
    char value[64];
    if (file.empty()) {
        GetProfileStringA(section, key, kMissing, value, sizeof value);
    } else {
        GetPrivateProfileStringA(section, key, kMissing, value, sizeof value, file.c_str());
    }
    return std::string_view(value) == kMissing ? defaultValue : profile_parts::ValueToInt(value);
}

}  // namespace platform
