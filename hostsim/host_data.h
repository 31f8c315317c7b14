// The host's own state, as plain data: engine texts, tempo, tracks with banks, performances and plug-in
// chains, the plug-ins in them, the plug-ins the host can load, and its answers to feature questions.
// Texts are held as the host keeps them, in its 8-bit code page (Windows-1252); they may be longer than a
// text field, and the host shortens them when it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Answers to QueryFeature by token; a token that is not there is not answered here.
using CFeatureMap = std::map<std::string, int64_t, std::less<>>;

// One stretch of a parameter's value range and how the host shows a value in it.
struct CDisplaySegment {
    double below = 1.0;  // the stretch covers the values below this one; the last covers the rest
    std::string text;    // a fixed text, or, when empty, `format` applied to the scaled value
    std::string format;  // one floating-point conversion, e.g. "%.1f"
    double min = 0.0;    // the value 0..1 scaled to min..max, linearly or on a logarithmic curve
    double max = 1.0;
    bool logarithmic = false;
    std::optional<std::string> label;  // replaces the parameter's label in this stretch

    bool operator==(const CDisplaySegment&) const = default;
};

struct CHostParameter {
    std::string name;
    std::string label;
    double value = 0.0;
    std::vector<CDisplaySegment> display;  // ordered by upTo; empty: the value as "%.3f"

    bool operator==(const CHostParameter&) const = default;
};

// A plug-in the host knows: its entry in the list of loadable plug-ins and everything a loaded instance
// starts with. A loaded instance is a copy that then changes (program, parameter values).
struct CHostPlugIn {
    std::string key;
    uint32_t id = 0;   // four-character code, first character in the most significant byte
    std::string name;  // the name the list of loadable plug-ins shows
    std::string title;
    std::string inputName;
    int32_t version = 0;
    bool loadable = true;  // listed among the loadable plug-ins
    CFeatureMap features;  // answers for this plug-in, e.g. "PlgUnload"
    std::vector<std::string> programs;
    int32_t currentProgram = 0;
    std::vector<CHostParameter> parameters;

    bool operator==(const CHostPlugIn&) const = default;
};

// A chain of plug-in positions; an empty position holds nothing.
using CPlugInChain = std::vector<std::optional<CHostPlugIn>>;

struct CHostPerformance {
    std::string name;
    CPlugInChain chain;

    bool operator==(const CHostPerformance&) const = default;
};

struct CHostTrack {
    std::string name;
    CFeatureMap features;  // answers for the track itself, over the engine's
    std::vector<std::string> banks;
    int32_t currentBank = 0;
    // Each performance has its own chain; a track without performances has the one chain below.
    std::vector<CHostPerformance> performances;
    int32_t currentPerformance = 0;
    CPlugInChain chain;

    CPlugInChain& Chain() {
        return performances.empty() ? chain
                                    : performances[static_cast<std::size_t>(currentPerformance)].chain;
    }
    const CPlugInChain& Chain() const { return const_cast<CHostTrack*>(this)->Chain(); }

    bool operator==(const CHostTrack&) const = default;
};

struct CHostData {
    std::string productName;
    std::string productDescription;
    std::string serialNumber;
    std::string engineName;
    int32_t version = 0;  // (major << 16) + minor
    double tempo = 120.0;
    CFeatureMap features;              // answers for every track and plug-in unless they have their own
    std::vector<CHostPlugIn> plugIns;  // every plug-in the host knows, in list order
    std::vector<CHostTrack> tracks;

    // The plug-in the host knows by `key`; null when it knows none.
    const CHostPlugIn* FindPlugIn(std::string_view key) const;
    const CHostPlugIn* FindPlugIn(uint32_t id) const;
    // Entry `index` of the list of loadable plug-ins; null outside it.
    const CHostPlugIn* Loadable(int64_t index) const;
    int32_t LoadableCount() const;

    bool operator==(const CHostData&) const = default;
};

// Limits of the host: the longest chain a load may grow, and the tempo range it takes.
inline constexpr int32_t kMaxChainLength = 1024;
inline constexpr double kMinTempo = 0.1;
inline constexpr double kMaxTempo = 999.0;
