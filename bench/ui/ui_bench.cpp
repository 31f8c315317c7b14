// The web surface measured in headless Chromium: surface_measure.py drives the page against the bridge and
// the host simulator and prints each figure as a JSON line; each becomes a benchmark here, in manual time,
// with its baseline from the same run as a counter (the bridge's mirror time for a first render, the
// WebSocket frame's arrival in the page for a host change).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Makes s one word for the POSIX shell that popen starts: inside single quotes nothing is
// expanded. A quote within s closes the string, adds an escaped quote and opens it again, so it's
// becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs the script to its end and returns the figures it printed. The shell sees extra exactly as
// given, so the caller must already have quoted each argument in it.
std::vector<nlohmann::json> Measure(const std::string& extra) {
    std::string command = Quote(QV_PYTHON3) + " " + Quote(QV_MEASURE_SCRIPT) + " --host-bin " +
                          Quote(QV_HOST_BIN) + " --module " + Quote(QV_MODULE) + " --bridge-bin " +
                          Quote(QV_BRIDGE_BIN) + " --ui " + Quote(QV_UI_DIR) + " " + extra;
    std::vector<nlohmann::json> figures;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return figures;
    std::string line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        line += buffer;
        // fgets hands over at most 4095 characters, so a longer line arrives in pieces; they
        // collect here until the newline comes.
        if (line.empty() || line.back() != '\n')
            continue;
        // With exceptions turned off, text that is not JSON yields a discarded value, so stray
        // output is skipped instead of ending the run.
        auto figure = nlohmann::json::parse(line, nullptr, false);
        if (!figure.is_discarded() && figure.contains("name"))
            figures.push_back(figure);
        line.clear();
    }
    // pclose waits for the child and returns a wait status, not the bare exit code: on Linux, exit
    // code 1 shows as 256. Figures read before a failure are still returned.
    int status = pclose(pipe);
    if (status != 0)
        std::cerr << "ui_bench: surface_measure.py ended with status " << status << "\n";
    return figures;
}

// Gives 0.0 both for an unknown name and for a figure without "ms", so test the result before
// dividing by it.
double Ms(const std::map<std::string, nlohmann::json>& by, const std::string& name) {
    auto it = by.find(name);
    return it == by.end() ? 0.0 : it->second.value("ms", 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Arguments after "--" go to the script (e.g. -- --no-large, -- --changes 500).
    std::string extra;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            // Advances the outer loop's own i to argc, which ends both loops; a second "--"
            // therefore goes to the script.
            for (++i; i < argc; ++i)
                extra += Quote(argv[i]) + " ";
        }
    }
    auto figures = Measure(extra);
    if (figures.empty()) {
        std::cerr << "ui_bench: no figures (is Chromium with its driver and python3-selenium installed?)\n";
        return 1;
    }
    std::map<std::string, nlohmann::json> by;
    // When a name occurs twice, the later figure replaces the earlier.
    for (auto& f : figures)
        by[f["name"].get<std::string>()] = f;

    for (auto& [name, figure] : by) {
        benchmark::RegisterBenchmark(
            name.c_str(),
            [figure, name, &by](benchmark::State& state) {
                double ms = figure.value("ms", 0.0);
                // Manual time is in seconds: 250 ms is set as 0.25. With one iteration, that is
                // the time reported.
                for (auto _ : state)
                    state.SetIterationTime(ms / 1000.0);
                for (auto& [key, value] : figure.items()) {
                    if (key != "name" && key != "ms" && value.is_number())
                        state.counters[key] = value.get<double>();
                }
                if (name.starts_with("first_render/")) {
                    // Swaps the prefix and keeps the rest: first_render/demo is compared with
                    // mirror/demo.
                    double mirror = Ms(by, "mirror/" + name.substr(std::string("first_render/").size()));
                    if (mirror > 0)
                        state.counters["vs_mirror"] = ms / mirror;
                }
                if (name == "first_render/large" || name == "open_panel/large") {
                    auto demo = by.find("first_render/demo");
                    double base = demo == by.end() ? 0.0 : demo->second.value("heap_bytes", 0.0);
                    if (base > 0)
                        state.counters["heap_vs_demo"] = figure.value("heap_bytes", 0.0) / base;
                }
                if (name.starts_with("host_change_to_control/")) {
                    double frame = figure.value("frame_ms", 0.0);
                    if (frame > 0)
                        state.counters["vs_frame"] = ms / frame;
                    // Goes negative for a change faster than 20 ms: 35 gives 15, 12 gives -8.
                    state.counters["beyond_merge_window_ms"] = ms - 20.0;
                }
            })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
