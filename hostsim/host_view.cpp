/*
 * Renders a CHostData as indented text: a line for the engine, then the tracks with their plug-in
 * chains, then the loadable plug-ins. DescribeModel walks the data and hands chains to
 * DescribeChain; both append through Line, and names pass through Quoted, which turns host text
 * into UTF-8. The functions read the data without locking, so the caller must keep it unchanged
 * meanwhile.
 */
#include "host_view.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "host_codepage.h"
#include "parameter_display.h"

namespace {

std::string Quoted(std::string_view hostText) {
    std::string quoted = "\"";
    quoted += HostTextToUtf8(hostText);
    quoted += '"';
    return quoted;
}

__attribute__((format(gnu_printf, 3, 4))) void Line(std::string& out, int indent, const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer text at 2047 characters, so an overlong name shortens its line and
    // cannot overrun the buffer.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out.append(static_cast<std::size_t>(indent), ' ');
    out += buffer;
    out += '\n';
}

// "1/3 "Organs"": the current item of a list, or "none".
std::string Current(int32_t current, const std::vector<std::string>& names) {
    // An empty list keeps a current index of 0, so it must be caught before the index is used
    // below.
    if (names.empty()) {
        return "none";
    }
    return std::to_string(current) + "/" + std::to_string(names.size()) + " " +
           Quoted(names[static_cast<std::size_t>(current)]);
}

void DescribeChain(std::string& out, const CPlugInChain& chain, int indent) {
    for (std::size_t p = 0; p < chain.size(); ++p) {
        // An empty position still gets its line, so the printed numbers stay the real chain
        // indices.
        if (!chain[p]) {
            Line(out, indent, "position %zu: empty", p);
            continue;
        }
        const CHostPlugIn& plugIn = *chain[p];
        Line(out, indent, "position %zu: %s (%s), program %s", p, Quoted(plugIn.title).c_str(),
             HostTextToUtf8(plugIn.key).c_str(), Current(plugIn.currentProgram, plugIn.programs).c_str());
        for (std::size_t i = 0; i < plugIn.parameters.size(); ++i) {
            const CHostParameter& parameter = plugIn.parameters[i];
            std::string_view label = DisplayLabel(parameter);
            // The raw value comes first, then the text made from it; the blank before the label is
            // left out when there is no label.
            Line(out, indent + 2, "parameter %zu %s = %.6g: %s%s%s", i, Quoted(parameter.name).c_str(),
                 parameter.value, Quoted(DisplayText(parameter)).c_str(), label.empty() ? "" : " ",
                 HostTextToUtf8(label).c_str());
        }
    }
}

}  // namespace

std::string DescribeModel(const CHostData& data) {
    std::string out;
    // The version holds the major number in its upper 16 bits and the minor in the lower:
    // 0x0001002E prints as 1.46.
    Line(out, 0, "engine %s version %d.%d, tempo %.2f BPM", Quoted(data.productName).c_str(),
         static_cast<int>(static_cast<uint32_t>(data.version) >> 16),
         static_cast<int>(static_cast<uint32_t>(data.version) & 0xFFFF), data.tempo);
    for (std::size_t t = 0; t < data.tracks.size(); ++t) {
        const CHostTrack& track = data.tracks[t];
        std::vector<std::string> performanceNames;
        for (const CHostPerformance& performance : track.performances) {
            performanceNames.push_back(performance.name);
        }
        Line(out, 0, "track %zu %s: bank %s, performance %s", t, Quoted(track.name).c_str(),
             Current(track.currentBank, track.banks).c_str(),
             Current(track.currentPerformance, performanceNames).c_str());
        DescribeChain(out, track.Chain(), 2);
    }
    // Counts loadable plug-ins alone, so the number is a place among those and not an index into
    // data.plugIns.
    int32_t index = 0;
    for (const CHostPlugIn& plugIn : data.plugIns) {
        if (plugIn.loadable) {
            Line(out, 0, "loadable %d: %s %s", index++, HostTextToUtf8(plugIn.key).c_str(),
                 Quoted(plugIn.name).c_str());
        }
    }
    return out;
}
