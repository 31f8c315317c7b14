// Sub-device numbers of the host's tracks and plug-ins. Only tracks and positions 0 to 254 have numbers of
// their own; any other would wrap onto the number of another device, so it is refused instead.
#pragma once

#include <cstdint>

inline constexpr int32_t kMaxNumbered = 254;

inline bool IsNumbered(int32_t trackOrPosition) {
    return trackOrPosition >= 0 && trackOrPosition <= kMaxNumbered;
}

inline uint16_t TrackDeviceNumber(int32_t track) {
    return static_cast<uint16_t>(((track + 1) << 8) & 0xFF00);
}

inline uint16_t PlugInDeviceNumber(int32_t track, int32_t position) {
    return static_cast<uint16_t>(TrackDeviceNumber(track) | ((position + 1) & 0xFF));
}
