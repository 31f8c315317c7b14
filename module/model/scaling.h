// The scales between host units and the raw 16-bit values of the network, one per kind of control. Values
// outside a scale's range go to its nearest end, so that a host answer out of contract never wraps around.
#pragma once

#include <cmath>
#include <cstdint>

namespace scaling {

inline constexpr double kRawMax = 65535.0;

// A double held within 0..65535 (NaN gives 0) and taken as a raw value.
inline uint16_t ClampToRaw(double raw) {
    if (!(raw > 0.0)) {
        return 0;
    }
    if (raw >= kRawMax) {
        return 0xFFFF;
    }
    return static_cast<uint16_t>(raw);
}

// Tempo: raw 0 is 1 BPM, raw 65535 is 281 BPM; toward the network truncated, from it to one decimal.
inline constexpr double kTempoLow = 1.0;
inline constexpr double kTempoSpan = 280.0;

inline uint16_t TempoToRaw(double bpm) {
    return ClampToRaw(std::trunc((bpm - kTempoLow) / kTempoSpan * kRawMax));
}

inline double RawToTempo(uint16_t raw) {
    // nearbyint in the default rounding mode: halves to even.
    return std::nearbyint((raw / kRawMax * kTempoSpan + kTempoLow) * 10.0) / 10.0;
}

// Banks: bank b of n spread over the whole raw range; a single bank (or none) reads 0.
inline uint16_t BankToRaw(int32_t bank, int32_t count) {
    if (count <= 1) {
        return 0;
    }
    return ClampToRaw(std::nearbyint(static_cast<double>(bank) / (count - 1) * kRawMax));
}

inline int32_t RawToBank(uint16_t raw, int32_t count) {
    if (count <= 1) {
        return 0;
    }
    const double bank = std::nearbyint(raw / kRawMax * (count - 1));
    return static_cast<uint16_t>(static_cast<int64_t>(bank));
}

// Plug-in parameters: 0..1 over the whole raw range, halves to even.
inline uint16_t ParameterToRaw(double value) {
    return ClampToRaw(std::nearbyint(value * kRawMax));
}

inline double RawToParameter(uint16_t raw) {
    return raw / kRawMax;
}

}  // namespace scaling
