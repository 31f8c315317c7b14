// Both sides at once: the host's user and a remote controller change tempo, banks, performances, programs
// and parameters, and load and unload a plug-in, from two threads at random for a few seconds. Once the
// traffic has stopped and the module has been quiet for a while, the last value the controller was sent for
// every control still on the network, and the value it reads now, is the host's.
//
// QV_SOAK_SEED repeats a run; QV_SOAK_SECONDS sets its length (3 by default).
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "e2e_fixture.h"
#include "stage_model.h"

namespace e2e {
namespace {

uint64_t SeedOf() {
    if (const char* text = std::getenv("QV_SOAK_SEED")) {
        return std::strtoull(text, nullptr, 0);
    }
    return std::random_device{}();
}

std::chrono::milliseconds Length() {
    if (const char* text = std::getenv("QV_SOAK_SECONDS")) {
        return std::chrono::milliseconds(static_cast<int64_t>(std::atof(text) * 1000.0));
    }
    return 3s;
}

// A control as the controller names it; selectors are refreshed under an index of the module's choosing,
// so the index is not part of it.
using Key = std::tuple<int, int, int, int>;  // dev, input, kind, control

struct CTarget {
    int dev = 0;
    int input = 0;
    int kind = 0;
    int control = 0;
    int track = 0;
    int position = -1;  // -1: the engine or a track
    int index = -1;     // parameter index, -1 for the other controls
};

// Every control of the tree that carries a host value, as the controller finds it now. Strict: the tree
// must match the host's state (once all is quiet); otherwise what does not match is left out.
std::vector<CTarget> Targets(CRig& rig, const CHostData& host, bool strict = true) {
    std::vector<CTarget> targets;
    const int engine = rig.Dev(0);
    targets.push_back({engine, rig.Input(engine, "Engine"), kModifier, 0xFFFD, -1, -1, -1});
    for (int t = 0; t < static_cast<int>(host.tracks.size()); ++t) {
        const int dev = rig.Dev(TrackSub(t));
        const int input = rig.Input(dev, host.tracks[t].name);
        targets.push_back({dev, input, kModifier, 0xFFFD, t, -1, -1});
        if (!host.tracks[t].performances.empty()) {
            targets.push_back({dev, input, kSelector, 0xFFFD, t, -1, -1});
        }
        for (int sub : rig.ChildSubs(TrackSub(t))) {
            const int p = (sub & 0xFF) - 1;
            const int plugIn = rig.Dev(sub);
            std::vector<CMessage> inputs = rig.Inputs(plugIn);
            if (inputs.empty()) {
                continue;
            }
            const CPlugInChain& chain = host.tracks[t].Chain();
            const std::optional<CHostPlugIn> slot =
                p < static_cast<int>(chain.size()) ? chain[p] : std::optional<CHostPlugIn>();
            if (!slot) {
                EXPECT_FALSE(strict) << "a plug-in device for the empty position " << p << " of track " << t;
                continue;
            }
            if (!slot->programs.empty()) {
                targets.push_back({plugIn, inputs[0].input, kSelector, 0xFFFD, t, p, -1});
            }
            for (int i = 0; inputs.size() > 1 && i < static_cast<int>(slot->parameters.size()); ++i) {
                targets.push_back({plugIn, inputs[1].input, kModifier, 0xFFFD - i, t, p, i});
            }
        }
    }
    return targets;
}

// The raw value or item and the text the host's state calls for at a target.
std::pair<int, std::string> Expected(const CTarget& target, const CHostData& host) {
    if (target.track < 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", host.tempo);
        return {TempoRaw(host.tempo), text};
    }
    const CHostTrack& track = host.tracks.at(target.track);
    if (target.position < 0) {
        if (target.kind == kModifier) {
            return {BankRaw(track.currentBank, static_cast<int>(track.banks.size())),
                    track.banks.at(track.currentBank)};
        }
        return {track.currentPerformance + 1, track.performances.at(track.currentPerformance).name};
    }
    const std::optional<CHostPlugIn>& slot = track.Chain().at(target.position);
    if (!slot) {
        ADD_FAILURE() << "a plug-in device for the empty position " << target.position << " of track "
                      << target.track;
        return {-1, ""};
    }
    const CHostPlugIn& plugIn = *slot;
    if (target.index < 0) {
        return {plugIn.currentProgram, plugIn.programs.at(plugIn.currentProgram)};
    }
    const CHostParameter& parameter = plugIn.parameters.at(target.index);
    return {ParameterRaw(parameter.value), ParameterText(parameter)};
}

class Soak : public testing::TestWithParam<CReportMode> {};

TEST_P(Soak, BothSidesAtRandomEndWithTheHostsValues) {
    const uint64_t seed = SeedOf();
    SCOPED_TRACE("QV_SOAK_SEED=" + std::to_string(seed));
    CRig rig(StageModel(), GetParam());
    rig.m_host.Transcript().SetRecording(false);  // a few seconds of requests would not fit
    ASSERT_TRUE(rig.Start());
    const CHostData initial = rig.HostState();
    std::vector<CTarget> targets = Targets(rig, initial);
    ASSERT_GT(targets.size(), 10u);

    // The remote side speaks through a controller of its own; the subscribed one only watches.
    CController remote;
    std::atomic<bool> stop{false};
    std::atomic<int> hostChanges{0};
    std::atomic<int> remoteChanges{0};

    std::thread host([&] {
        std::mt19937_64 rng(seed);
        while (!stop.load()) {
            const int what = static_cast<int>(rng() % 100);
            const int track = static_cast<int>(rng() % initial.tracks.size());
            const int position = static_cast<int>(rng() % 2);
            const char* error = rig.Act([&](CNoticeBatch& n) -> const char* {
                if (what < 55) {
                    std::uniform_real_distribution<double> value(0.0, 1.0);
                    return rig.m_model.SetParameter(track, position, static_cast<int>(rng() % 3), value(rng),
                                                    n);
                }
                if (what < 70) {
                    std::uniform_real_distribution<double> bpm(20.0, 250.0);
                    return rig.m_model.SetTempo(bpm(rng), n);
                }
                if (what < 82) {
                    return rig.m_model.SelectBank(track, static_cast<int>(rng() % 5), n);
                }
                if (what < 91) {
                    return rig.m_model.SelectProgram(track, position, static_cast<int>(rng() % 3), n);
                }
                if (what < 95) {
                    // Loaded over whatever is there: an unload and a load notice.
                    return rig.m_model.LoadPlugIn(kDrums, (rng() & 1) != 0 ? "synth" : "delay", 1, n);
                }
                return rig.m_model.SelectPerformance(kKeys, static_cast<int>(rng() % 2), n);
            });
            if (error == nullptr) {
                ++hostChanges;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
        }
    });

    std::thread network([&] {
        std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
        std::vector<CTarget> mine = targets;
        while (!stop.load()) {
            const CTarget& target = mine[rng() % mine.size()];
            const int what = static_cast<int>(rng() % 100);
            if (what < 3) {
                // A performance switch from this side; the tree it leaves is found again.
                remote.SendSelector(rig.Dev(TrackSub(kKeys)), targets[2].input, 0xFFFD, 0,
                                    1 + static_cast<int>(rng() % 2));
                mine = Targets(rig, rig.HostState(), false);
            } else if (what < 5) {
                // Unloads the plug-in at the second position of the drums, when this side knows one.
                for (const CTarget& t : mine) {
                    if (t.track == kDrums && t.position == 1 && t.kind == kSelector) {
                        remote.SendSelector(t.dev, t.input, 0xFFFC, 0, 0);
                        break;
                    }
                }
                mine = Targets(rig, rig.HostState(), false);
            } else if (target.kind == kModifier) {
                const bool relative = what < 40;
                const int value =
                    relative ? static_cast<int>(rng() % 8001) - 4000 : static_cast<int>(rng() % 65536);
                remote.SendModifier(target.dev, target.input, target.control, 0, value, relative);
            } else {
                remote.SendSelector(target.dev, target.input, target.control, 0,
                                    1 + static_cast<int>(rng() % 2));
            }
            ++remoteChanges;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
        }
    });

    std::this_thread::sleep_for(Length());
    stop.store(true);
    host.join();
    network.join();

    // Quiet: nothing queued anywhere, and nothing pushed for a few hundred milliseconds.
    rig.Settle();
    std::map<Key, CMessage> last;
    std::size_t pushes = 0;
    while (std::optional<CMessage> m = rig.m_controller.Wait(400ms)) {
        ++pushes;
        if (m->type == Type::Refresh) {
            last[{m->dev, m->input, m->kind, m->control}] = *m;
        }
    }
    RecordProperty("host_changes", hostChanges.load());
    RecordProperty("remote_changes", remoteChanges.load());
    RecordProperty("pushes", static_cast<int>(pushes));
    EXPECT_GT(hostChanges.load(), 100);
    EXPECT_GT(remoteChanges.load(), 100);

    const CHostData state = rig.HostState();
    std::vector<CTarget> now = Targets(rig, state);
    ASSERT_EQ(now.size(), Targets(rig, state).size());
    int compared = 0;
    for (const CTarget& target : now) {
        const auto [raw, text] = Expected(target, state);
        std::ostringstream where;
        where << "dev " << target.dev << " input " << target.input << " kind " << target.kind << " control "
              << std::hex << target.control << std::dec << " (track " << target.track << ", position "
              << target.position << ", parameter " << target.index << ")";
        auto seen = last.find({target.dev, target.input, target.kind, target.control});
        if (seen != last.end()) {
            ++compared;
            EXPECT_EQ(seen->second.value, raw) << "last push, " << where.str();
            EXPECT_EQ(seen->second.text, text) << "last push, " << where.str();
        }
        CMessage read = rig.Value(target.dev, target.input, target.kind, target.control);
        EXPECT_EQ(read.type, Type::ValueReply) << where.str();
        EXPECT_EQ(read.value, raw) << "read, " << where.str();
        EXPECT_EQ(read.text, text) << "read, " << where.str();
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(rig.Unload(), 1);
}

// Counts what a transport's kind of controller is given: the terminal replies per tag, and pushes.
class CCountingSink : public CPNS::Remote::CMessageSink {
  public:
    void Deliver(std::uint64_t, const CMessage& m) override {
        std::lock_guard lock(m_mutex);
        if (m.tag != 0 && m.IsTerminal()) {
            ++m_terminal[m.tag];
        } else if (m.tag == 0 && m.type != Type::Error) {
            ++m_pushes;
        }
    }
    std::map<int, int> Terminal() {
        std::lock_guard lock(m_mutex);
        return m_terminal;
    }
    int Pushes() {
        std::lock_guard lock(m_mutex);
        return m_pushes;
    }

  private:
    std::mutex m_mutex;
    std::map<int, int> m_terminal;
    int m_pushes = 0;
};

// Several controllers of the transport's kind, each on its own thread (their requests and changes run there
// when the library lock is free, else on the network thread), while the host's user changes values and loads
// plug-ins over the ones there. Every request gets exactly one terminal reply, the subscribed ones hear the
// changes, and once quiet the module reads the host's values.
TEST_P(Soak, ControllersRunningOnTheirOwnThreadsBesideHostNoticesAndLoads) {
    const uint64_t seed = SeedOf();
    SCOPED_TRACE("QV_SOAK_SEED=" + std::to_string(seed));
    CRig rig(StageModel(), GetParam());
    rig.m_host.Transcript().SetRecording(false);
    ASSERT_TRUE(rig.Start());
    const CHostData initial = rig.HostState();
    const std::vector<CTarget> targets = Targets(rig, initial);
    ASSERT_GT(targets.size(), 10u);

    std::atomic<bool> stop{false};
    std::thread host([&] {
        std::mt19937_64 rng(seed);
        for (int k = 0; !stop.load() && k < 100000; ++k) {
            const int what = static_cast<int>(rng() % 100);
            rig.Act([&](CNoticeBatch& n) -> const char* {
                if (what < 85) {
                    std::uniform_real_distribution<double> value(0.0, 1.0);
                    return rig.m_model.SetParameter(static_cast<int>(rng() % initial.tracks.size()),
                                                    static_cast<int>(rng() % 2), static_cast<int>(rng() % 3),
                                                    value(rng), n);
                }
                return rig.m_model.LoadPlugIn(kDrums, (rng() & 1) != 0 ? "synth" : "delay", 1, n);
            });
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
        }
    });

    constexpr int kControllers = 4;
    std::vector<std::shared_ptr<CCountingSink>> sinks;
    std::vector<int> asked(kControllers, 0);
    std::vector<std::thread> controllers;
    for (int c = 0; c < kControllers; ++c) {
        sinks.push_back(std::make_shared<CCountingSink>());
    }
    for (int c = 0; c < kControllers; ++c) {
        controllers.emplace_back([&, c] {
            std::mt19937_64 rng(seed + static_cast<uint64_t>(c) + 1);
            CController remote(sinks[c], static_cast<std::uint64_t>(c));
            if (c % 2 == 0) {
                remote.Subscribe(remote.NewTag());
                ++asked[c];
            }
            // Replies to what is still queued when the controller goes reach its sink all the same.
            for (int k = 0; !stop.load() && k < 100000; ++k) {
                const CTarget& target = targets[rng() % targets.size()];
                const int what = static_cast<int>(rng() % 100);
                if (what < 50) {
                    remote.RequestValue(remote.NewTag(), target.dev, target.input, target.kind,
                                        target.control, 0);
                    ++asked[c];
                } else if (what < 55) {
                    remote.ListDevices(remote.NewTag());
                    ++asked[c];
                } else if (target.kind == kModifier) {
                    remote.SendModifier(target.dev, target.input, target.control, 0,
                                        static_cast<int>(rng() % 65536), false);
                } else {
                    remote.SendSelector(target.dev, target.input, target.control, 0,
                                        1 + static_cast<int>(rng() % 2));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            }
        });
    }

    std::this_thread::sleep_for(Length());
    stop.store(true);
    host.join();
    for (auto& t : controllers) {
        t.join();
    }
    rig.Settle();
    for (int c = 0; c < kControllers; ++c) {
        std::map<int, int> terminal = sinks[c]->Terminal();
        EXPECT_EQ(static_cast<int>(terminal.size()), asked[c]) << "controller " << c;
        for (const auto& [tag, count] : terminal) {
            EXPECT_EQ(count, 1) << "controller " << c << " tag " << tag;
        }
        if (c % 2 == 0) {
            EXPECT_GT(sinks[c]->Pushes(), 0) << "controller " << c;
        }
    }

    const CHostData state = rig.HostState();
    for (const CTarget& target : Targets(rig, state)) {
        const auto [raw, text] = Expected(target, state);
        CMessage read = rig.Value(target.dev, target.input, target.kind, target.control);
        EXPECT_EQ(read.value, raw) << "dev " << target.dev << " control " << std::hex << target.control;
        EXPECT_EQ(read.text, text);
    }
    EXPECT_EQ(rig.Unload(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, Soak, testing::Values(CReportMode::Posted, CReportMode::Immediate), ModeName);

}  // namespace
}  // namespace e2e
