#include "command_families.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <thread>

#include "address.h"
#include "name_lookup.h"
#include "output.h"
#include "readable.h"
#include "targets.h"

namespace qvctl::cmd {

using Clock = std::chrono::steady_clock;
using CPNS::Osc::Encode;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;
using namespace std::chrono_literals;

using CPNS::Osc::kMessageLearnAnnouncement;
using CPNS::Osc::kSignalLearning;
// The lease of a subscription is 60 s; renewed well before it ends.
constexpr auto kLeaseRenewal = 20s;
// Global learning ends 2 s after the last signal; renewed twice as often.
constexpr auto kLearnRenewal = 1s;

namespace {

bool UnderAny(const std::string& path, const std::vector<std::string>& prefixes) {
    if (prefixes.empty()) {
        return true;
    }
    for (const std::string& p : prefixes) {
        if (path == p ||
            (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// Pushes that the host counted but that did not arrive, given their number: the refreshes to print in
// their place (what changed meanwhile, read again), or none after a warning.
using CCatchUp = std::function<std::vector<CReply>(std::int64_t missed)>;

// Prints pushes until the count, the duration or a stop; `renew` runs every `period`, `keep` picks the
// pushes that are printed and counted. The host's counts of pushes show what was lost (`catchUp` makes up
// for it), and their silence a subscription that ended: it is made again at once.
void PushLoop(const COptions& o, CSession& session, std::ostream& out, const std::atomic<bool>& stop,
              CTree tree, std::chrono::milliseconds period, const std::function<void()>& renew,
              const std::function<bool(const CTree&, const CReply&)>& keep, const CCatchUp& catchUp = {}) {
    // Counts come once a second; this many seconds without one means the host no longer has us.
    constexpr auto kCountSilence = 4s;
    const auto end = o.duration ? std::optional(Clock::now() + *o.duration) : std::nullopt;
    auto nextRenewal = Clock::now() + period;
    auto lastResubscribe = Clock::now();
    long printed = 0;
    CReply push;
    std::deque<CReply> caughtUp;
    while (!stop.load() && (!o.count || printed < *o.count) && (!end || Clock::now() < *end)) {
        if (Clock::now() >= nextRenewal) {
            renew();
            nextRenewal = Clock::now() + period;
        }
        if (session.Link().SinceLastCount() > kCountSilence &&
            Clock::now() - lastResubscribe > kCountSilence) {
            session.Subscribe();  // opens a new session first when the host ended ours
            lastResubscribe = Clock::now();
        }
        if (auto missed = session.Link().MissedPushes(); missed && *missed > 0 && catchUp) {
            for (CReply& r : catchUp(*missed)) {
                caughtUp.push_back(std::move(r));
            }
        }
        if (!caughtUp.empty()) {
            push = std::move(caughtUp.front());
            caughtUp.pop_front();
        } else if (!session.Link().NextPush(push, 100ms) || !WellFormedPush(push)) {
            continue;
        }
        std::optional<CTree> previous;
        if (push.HasAddress(MessageId::Declared)) {
            previous = std::move(tree);
            tree = Names(session);  // new devices: their names
        }
        if (!keep(tree, push)) {
            continue;
        }
        if (previous) {
            // Which devices came and went, not only how many there are now.
            const qvclient::CDeviceChanges changes = qvclient::CompareDevices(*previous, tree);
            if (o.json) {
                nlohmann::json j = JsonPush(tree, push);
                j["came"] = JsonDevices(tree, changes.came);
                j["went"] = JsonDevices(*previous, changes.went);
                out << j.dump() << "\n";
            } else {
                std::string line = ReadablePush(tree, push);
                for (const CDevice* d : changes.came) {
                    line += "; came " + DeviceLabel(tree, *d);
                }
                for (const CDevice* d : changes.went) {
                    line += "; went " + DeviceLabel(*previous, *d);
                }
                out << line << "\n";
            }
        } else if (o.json) {
            out << JsonPush(tree, push).dump() << "\n";
        } else {
            out << ReadablePush(tree, push) << "\n";
        }
        out.flush();
        ++printed;
    }
}

// A control that watch shows, with the last value it showed.
struct CWatched {
    std::int32_t dev, in, kind, number;
    CValue value;
};
constexpr std::size_t kCatchUpLimit = 64;

bool SameValue(const CValue& a, const CValue& b) {
    return a.present == b.present && a.raw == b.raw && a.text == b.text && a.text2 == b.text2;
}

// The refresh the host would have pushed for the control's value.
CReply RefreshOf(const CWatched& w) {
    CPNS::Osc::COscWriter writer(CPNS::Osc::Entry(MessageId::RefreshText).address);
    writer.Int(w.dev).Int(w.in).Int(w.kind).Int(w.number).Int(0);
    if (w.kind == kModifier) {
        writer.Int(w.value.raw).Text(w.value.text).Text(w.value.text2);
    } else if (w.kind == kText) {
        writer.Text(w.value.text);
    } else {
        writer.Int(w.value.raw).Text(w.value.text);
    }
    writer.Int(0);
    std::vector<CReply> decoded = DecodeDatagram(writer.Finish());
    return decoded.empty() ? CReply{} : decoded.front();
}

void Signal(CSession& session, std::int32_t value) {
    session.Link().Send(Encode(MessageId::Signal, {kSignalLearning, value}));
}

}  // namespace

int Watch(const COptions& o, CSession& session, std::ostream& out, const std::atomic<bool>& stop) {
    CTree tree = Names(session);
    const std::vector<std::string> paths = AllPaths(tree);
    std::vector<std::string> prefixes;
    bool everything = false;
    std::optional<CReadableTree> readable;
    for (const std::string& a : o.args) {
        if (IsReadable(a)) {
            if (!readable) {
                ReadCaptions(session, tree);
                readable.emplace(tree);
            }
            const std::string prefix = PathOfNode(tree, readable->Find(a));
            everything = everything || prefix.empty();  // the root
            prefixes.push_back(prefix);
            continue;
        }
        // A prefix names something the host has (spelt as it does), or the watch would show nothing.
        const std::string wanted = JoinPath(SplitPath(a));
        auto exact = std::find(paths.begin(), paths.end(), wanted);
        auto loose = std::find_if(paths.begin(), paths.end(), [&](const std::string& p) {
            return qvclient::SameIgnoringCase(p, wanted);
        });
        if (exact == paths.end() && loose == paths.end()) {
            std::vector<std::string> close = CloseNames(wanted, paths);
            std::string hint;
            for (const std::string& c : close) {
                hint += (hint.empty() ? "; did you mean \"" : ", \"") + c + "\"";
            }
            throw CCtlError{CCtlError::Kind::Unknown,
                            "nothing is published at \"" + a + "\"" +
                                (hint.empty() ? " (find or ls show the paths)" : hint + "?")};
        }
        prefixes.push_back(exact != paths.end() ? *exact : *loose);
    }
    if (everything) {
        prefixes.clear();
    }
    // The controls watched with the last value seen of each, while few enough to be read again when the
    // host's count shows pushes lost.
    std::vector<CWatched> watched;
    for (const CDevice& d : tree.devices) {
        for (const CInput& in : d.inputs) {
            for (const CControl& c : in.controls) {
                if (watched.size() <= kCatchUpLimit && UnderAny(ControlPath(tree, d.dev, in, c), prefixes)) {
                    watched.push_back({d.dev, in.number, c.kind, c.number, {}});
                }
            }
        }
    }
    const bool canCatchUp = watched.size() <= kCatchUpLimit;
    session.Subscribe();
    if (canCatchUp) {
        for (CWatched& w : watched) {
            w.value = session.Explorer().Value(w.dev, w.in, w.kind, w.number, 0);
        }
    }
    if (!o.json) {
        out << "watching " << o.host.ToString() << " (interrupt to stop)\n";
        out.flush();
    }
    auto catchUp = [&](std::int64_t missed) {
        std::vector<CReply> changed;
        if (!canCatchUp) {
            std::cerr << "watch: " << missed
                      << " pushes from the host were lost on the way; what is shown may be stale (at most "
                      << kCatchUpLimit << " controls watched are read again after a loss)\n";
            return changed;
        }
        for (CWatched& w : watched) {
            CValue now = session.Explorer().Value(w.dev, w.in, w.kind, w.number, 0);
            if (!SameValue(now, w.value)) {
                w.value = now;
                changed.push_back(RefreshOf(w));
            }
        }
        std::cerr << "watch: " << missed << " pushes from the host were lost on the way; read "
                  << watched.size() << " controls again, " << changed.size() << " had changed\n";
        return changed;
    };
    PushLoop(
        o, session, out, stop, std::move(tree), kLeaseRenewal, [&] { session.Subscribe(); },
        [&](const CTree& tree, const CReply& push) {
            if (push.HasAddress(MessageId::RefreshText) && push.Int(F::Refresh::index) == 0) {
                for (CWatched& w : watched) {
                    if (w.dev == push.Int(F::Refresh::dev) && w.in == push.Int(F::Refresh::in) &&
                        w.kind == push.Int(F::Refresh::kind) && w.number == push.Int(F::Refresh::number)) {
                        w.value = RefreshValue(push);
                    }
                }
            }
            return push.HasAddress(MessageId::Declared) || UnderAny(PushPath(tree, push), prefixes);
        },
        catchUp);
    session.Unsubscribe();
    return 0;
}

int Learn(const COptions& o, CSession& session, std::ostream& out, const std::atomic<bool>& stop) {
    const bool on = o.args[0] == "on";
    if (!on || o.once) {
        session.Explorer().Devices();  // a signal has no answer: this shows the host is there
        Signal(session, on ? 1 : 0);
        if (o.json) {
            out << nlohmann::json({{"learning", on}, {"renewed", false}}).dump() << "\n";
        } else {
            out << (on ? "learning on (the host ends it 2 s after the last signal)\n" : "learning off\n");
        }
        return 0;
    }
    session.Subscribe();
    Signal(session, 1);
    if (!o.json) {
        out << "learning on, renewed every second; touch controls to see their announcements (interrupt to "
               "stop)\n";
        out.flush();
    }
    auto lastLease = Clock::now();
    try {
        PushLoop(
            o, session, out, stop, Names(session),
            std::chrono::duration_cast<std::chrono::milliseconds>(kLearnRenewal),
            [&] {
                Signal(session, 1);
                if (Clock::now() - lastLease >= kLeaseRenewal) {
                    session.Subscribe();
                    lastLease = Clock::now();
                }
            },
            [](const CTree&, const CReply& push) {
                return push.HasAddress(MessageId::InputMessage) &&
                       push.Int(F::InputMessage::code) == kMessageLearnAnnouncement;
            });
    } catch (...) {
        try {
            Signal(session, 0);
        } catch (const CCtlError&) {
        }
        throw;
    }
    Signal(session, 0);
    session.Unsubscribe();
    if (!o.json) {
        out << "learning off\n";
    }
    return 0;
}

}  // namespace qvctl::cmd
