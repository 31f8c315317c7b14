// The host's version as devices show it: "major.minor" from (major << 16) + minor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string HostVersionText(int32_t version) {
    const auto bits = static_cast<uint32_t>(version);
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d", static_cast<int>(bits >> 16), static_cast<int>(bits & 0xFFFF));
    return text;
}
