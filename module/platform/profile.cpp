// What the profile does the same on every platform: the path set over the default, and how a value reads as
// a number.
#include "platform/profile.h"

#include <mutex>

namespace platform {

namespace {

std::mutex g_pathMutex;
std::string g_pathOverride;

}  // namespace

std::string ProfilePath() {
    std::string path = profile_parts::PathOverride();
    return path.empty() ? profile_parts::DefaultPath() : path;
}

void SetProfilePath(const std::string& path) {
    std::lock_guard lock(g_pathMutex);
    g_pathOverride = path;
}

namespace profile_parts {

std::string PathOverride() {
    std::lock_guard lock(g_pathMutex);
    return g_pathOverride;
}

int ValueToInt(const char* text) {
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

}  // namespace profile_parts

}  // namespace platform
