// Snapshots of a large host through quorvantis-bridge, each figure against a baseline of the same run: the
// save and the recall of 32,768 parameters against the mirror's own read of that host, and a crossfade's
// change rate and the lateness of its steps against the host's 20 ms merge window.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "big_model.h"
#include "bridge.h"
#include "capture.h"
#include "child.h"
#include "loop_bridge.h"
#include "model_json.h"
#include "service.h"
#include "stats.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qvbench::Percentile;

// Turns a steady_clock duration into fractional seconds. Where a counter is in milliseconds the
// caller multiplies by 1e3, so 0.25 s is stored as 250.
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// quorvantis-host with a large model as its own program, and the bridge in front of it on a loop thread, with
// a snapshot folder of its own.
class CRig {
  public:
    // Writes the model to disk, starts the host on it and learns the host's port. A host that
    // never gets ready does not throw here: the reason goes into m_error and the port stays 0, so
    // a caller must look at Error() before it starts the bridge.
    CRig(int tracks, int plugIns, int parameters) {
        // The process id keeps two runs at the same time out of each other's folder. Rigs within
        // one process share the path, so whatever an earlier one left is removed first.
        m_dir = fs::temp_directory_path() / ("qv-snapshot-bench-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // The temporary stream is closed at the end of this statement, so the model is flushed to
        // the file before the host is started on it.
        std::ofstream(m_dir / "model.json") << ModelToJson(BigModel(tracks, plugIns, parameters));
        // Port 0 lets the system pick a free port, which is why the real one has to be read back
        // from the host's output below.
        m_host = std::make_unique<qvtest::CChild>(std::vector<std::string>{
            QV_HOST, "--model", (m_dir / "model.json").string(), "--osc", "127.0.0.1:0", "--trace-mask",
            "none", "--quiet-notices", QV_MODULE_PATH});
        if (!m_host->ReadUntil("ready for commands", 60s)) {
            m_error = "quorvantis-host did not start: " + m_host->Output();
            return;
        }
        std::size_t at = m_host->Output().find("\nosc: listening on ");
        m_hostPort = static_cast<std::uint16_t>(
            std::atoi(m_host->Output().c_str() + m_host->Output().find(':', at + 20) + 1));
    }
    // The bridge goes first, while its host still runs, then the host, and the folder last because
    // both were given paths in it. The error_code form keeps a failed removal from throwing out of
    // the destructor.
    ~CRig() {
        StopBridge();
        if (m_host) {
            m_host->Stop(SIGTERM);
        }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    const std::string& Error() const { return m_error; }

    // Blocks until the loop has run f, so f may capture the caller's locals by reference. It needs
    // a started bridge, and calling it from the loop itself would wait forever for a task that
    // cannot begin.
    template <typename F>
    auto OnLoop(F f) {
        return m_loop.OnLoop(std::move(f));
    }
    // Holds only between StartBridge and StopBridge. Each start builds a new bridge, so a
    // reference must not be kept across a restart.
    qvbridge::CBridge& Bridge() { return m_loop.Bridge(); }

    // Starts the bridge; how long it took to read the host whole (the mirror's own read).
    std::optional<Clock::duration> StartBridge(const std::string& last) {
        qvbridge::COptions options;
        std::string error;
        if (!qvbridge::ParseOptions({"--host", "127.0.0.1:" + std::to_string(m_hostPort), "--no-dns-sd",
                                     "--snapshots", (m_dir / "snapshots").string()},
                                    options, error)) {
            return std::nullopt;
        }
        // The clock starts before the bridge does, so the figure covers connecting as well as
        // reading.
        auto start = Clock::now();
        if (!m_loop.Start(options, error)) {
            return std::nullopt;
        }
        while (Clock::now() - start < 300s) {
            // The check runs on the loop, where the mirror is not changing under it. It asks for
            // the last parameter as well as a settled bridge, so that a bridge with only part of
            // the host does not count as done. Polling each millisecond makes the figure about
            // that coarse.
            if (OnLoop([&] { return Bridge().Settled() && Bridge().Space().Find(last) != nullptr; })) {
                return Clock::now() - start;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    void StopBridge() { m_loop.Stop(); }

    // A recall from the bridge's loop; its report once it ended.
    std::optional<qvbridge::CRecallReport> Recall(const std::string& name, double fade) {
        // The report is set on the loop's thread when the recall ends, while this thread waits on
        // the future. The wait must stay outside OnLoop: inside it, the loop would be blocked and
        // the recall could not proceed.
        std::promise<qvbridge::CRecallReport> done;
        auto report = done.get_future();
        std::string error = OnLoop([&] {
            std::string why;
            Bridge().Snapshots().Recall(
                name, fade, false, [&done](const qvbridge::CRecallReport& r) { done.set_value(r); }, why);
            return why;
        });
        // When the recall gave a reason for refusing, the first test is enough and the wait is
        // skipped.
        if (!error.empty() || report.wait_for(300s) != std::future_status::ready) {
            return std::nullopt;
        }
        return report.get();
    }

  private:
    fs::path m_dir;
    std::string m_error;
    std::unique_ptr<qvtest::CChild> m_host;
    std::uint16_t m_hostPort = 0;
    qvbench::CLoopBridge m_loop;
};

// The readable address of the big model's last parameter: read once the bridge has the host whole.
std::string LastParameter(std::int64_t tracks, std::int64_t plugIns, std::int64_t parameters) {
    // Tracks and parameters count from 0 but the plug-in suffix counts from 1, and a single
    // plug-in has none. 16, 8, 256 gives /Track_15/Big_Synth.8/Parameters/Param_255, and 1, 1, 256
    // gives /Track_0/Big_Synth/Parameters/Param_255.
    return "/Track_" + std::to_string(tracks - 1) + "/Big_Synth" +
           (plugIns > 1 ? "." + std::to_string(plugIns) : "") + "/Parameters/Param_" +
           std::to_string(parameters - 1);
}

// A snapshot beside `from` whose every parameter stands elsewhere: recalling it moves them all.
bool WriteMoved(const qvsnap::CSnapshotStore& store, const std::string& from, const std::string& to) {
    qvsnap::CSnapshot s;
    std::string error;
    if (!store.Load(from, s, error)) {
        return false;
    }
    // Saving under the new name leaves the snapshot it was loaded from as it is.
    s.name = to;
    for (qvsnap::CSavedControl& c : s.controls) {
        if (c.role == "parameter") {
            // The shift wraps within the 16-bit range: 10000 becomes 30000, and 50000 becomes
            // 70000 - 65536 = 4464. No value maps to itself, so none of the parameters is already
            // in place at the recall.
            c.raw = (c.raw + 20000) % 65536;
        }
    }
    return store.Save(s, error);
}

// Args: tracks, plug-ins, parameters (16 x 8 x 256: 32,768 parameters).
void SnapshotOfALargeHost(benchmark::State& state) {
    CRig rig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
             static_cast<int>(state.range(2)));
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    std::vector<double> mirror, save, recallMoved, recallBack, captureMs, textMs;
    std::size_t controls = 0, restored = 0, unreached = 0;
    for (auto _ : state) {
        auto read = rig.StartBridge(LastParameter(state.range(0), state.range(1), state.range(2)));
        if (!read) {
            state.SkipWithError("the bridge did not read the host in time");
            return;
        }
        mirror.push_back(Seconds(*read));
        // The clock is read inside the task, so the hand-off to the loop and back is not part of
        // the save's time.
        auto [took, count] = rig.OnLoop([&] {
            auto start = Clock::now();
            std::size_t n = 0;
            std::string error;
            rig.Bridge().Snapshots().Save("Everything", "/", n, error);
            return std::pair{Clock::now() - start, n};
        });
        controls = count;
        save.push_back(Seconds(took) * 1e3);
        if (!WriteMoved(rig.Bridge().Snapshots().Store(), "Everything", "Moved")) {
            state.SkipWithError("could not write the moved snapshot");
            return;
        }
        // The save's parts: reading the mirror, and the file's text.
        auto [capture, text] = rig.OnLoop([&] {
            // Repeats the two steps into a snapshot of its own and writes no file, so each part
            // can be set beside the whole save.
            qvsnap::CSnapshot s;
            std::string error;
            auto start = Clock::now();
            qvbridge::Capture(rig.Bridge().Space(), rig.Bridge().View().mirrors, "/", s, error);
            auto captured = Clock::now();
            std::string json = qvsnap::ToJson(s);
            return std::pair{captured - start, Clock::now() - captured};
        });
        captureMs.push_back(Seconds(capture) * 1e3);
        textMs.push_back(Seconds(text) * 1e3);
        // The order matters: the host stands at "Everything" after the save, so "Moved" shifts
        // each parameter, and only then has the way back something to move. It also leaves the
        // host where it began.
        auto moved = rig.Recall("Moved", 0);
        auto back = rig.Recall("Everything", 0);
        if (!moved || !back) {
            state.SkipWithError("a recall did not end");
            return;
        }
        recallMoved.push_back(moved->seconds);
        recallBack.push_back(back->seconds);
        restored = back->restored;
        unreached = moved->unreached + back->unreached;
        // Stopping here makes the next StartBridge read the host from nothing again.
        rig.StopBridge();
    }
    state.counters["controls"] = static_cast<double>(controls);
    state.counters["mirror_read_s"] = Percentile(mirror, 0.5);
    state.counters["save_ms"] = Percentile(save, 0.5);
    state.counters["save_capture_ms"] = Percentile(captureMs, 0.5);
    state.counters["save_text_ms"] = Percentile(textMs, 0.5);
    state.counters["recall_s"] = Percentile(recallMoved, 0.5);
    state.counters["recall_back_s"] = Percentile(recallBack, 0.5);
    // Below 1 the recall is quicker than reading the host: 2 s against a read of 4 s gives 0.5.
    state.counters["recall_to_mirror_read"] = Percentile(recallMoved, 0.5) / Percentile(mirror, 0.5);
    state.counters["restored"] = static_cast<double>(restored);
    state.counters["unreached"] = static_cast<double>(unreached);
}
// Real time is used because the work happens on the loop's thread and in the host's process, which
// this thread's CPU time would miss.
BENCHMARK(SnapshotOfALargeHost)
    ->Args({16, 8, 256})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: parameters faded (one track's plug-ins of 256 parameters each), the fade in tenths of a second.
void CrossfadeRateAndLateness(benchmark::State& state) {
    // Whole division, so the first argument has to be a multiple of 256: 2048 gives 8 plug-ins.
    const int plugIns = static_cast<int>(state.range(0) / 256);
    const double fade = static_cast<double>(state.range(1)) / 10.0;
    CRig rig(1, plugIns, 256);
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    if (!rig.StartBridge(LastParameter(1, plugIns, 256))) {
        state.SkipWithError("the bridge did not read the host in time");
        return;
    }
    std::size_t count = 0;
    std::string error;
    // Saves the host as it stands as "A". WriteMoved then derives "B" from that file, so the two
    // differ in each parameter.
    rig.OnLoop([&] { return rig.Bridge().Snapshots().Save("A", "/Track_0", count, error); });
    WriteMoved(rig.Bridge().Snapshots().Store(), "A", "B");
    std::vector<double> rate, late, ticks, took;
    // The host stands at "A" after the save, so the first fade goes to "B" and they alternate from
    // there. Recalling the same one twice would leave the second fade no distance to cover.
    bool toB = true;
    for (auto _ : state) {
        auto r = rig.Recall(toB ? "B" : "A", fade);
        toB = !toB;
        if (!r) {
            state.SkipWithError("the fade did not end");
            return;
        }
        // Sets per faded control per second of fade: the merge window allows 50.
        rate.push_back(static_cast<double>(r->sends) /
                       static_cast<double>(std::max<std::size_t>(r->restored, 1)) / fade);
        late.push_back(r->lateMs);
        ticks.push_back(static_cast<double>(r->ticks));
        took.push_back(r->seconds);
    }
    state.counters["faded"] = static_cast<double>(state.range(0));
    // With 256 controls faded over 2 s, 25,600 sends give 25,600 / 256 / 2 = 50, which is the
    // limit reported beside it.
    state.counters["changes_per_control_per_s"] = Percentile(rate, 0.5);
    state.counters["merge_window_limit_per_s"] = 50;
    // The worst of the fades is taken here rather than the median, since one late step is what
    // would be heard.
    state.counters["worst_step_late_ms"] = Percentile(late, 1.0);
    // A step 10 ms late gives 0.5, half of the 20 ms window.
    state.counters["late_to_merge_window"] = Percentile(late, 1.0) / 20.0;
    state.counters["ticks"] = Percentile(ticks, 0.5);
    state.counters["fade_took_s"] = Percentile(took, 0.5);
    state.counters["fade_s"] = fade;
}
// The second argument is in tenths, so both runs fade over 2.0 s, and only the number of controls
// differs.
BENCHMARK(CrossfadeRateAndLateness)
    ->Args({256, 20})
    ->Args({2048, 20})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
