#include "commands.h"

#include <thread>

#include "address.h"
#include "output.h"
#include "tree.h"

namespace qvctl {

namespace {

using Clock = std::chrono::steady_clock;
using CPNS::Osc::COscWriter;
using namespace std::chrono_literals;

constexpr std::int32_t kLearnSignal = 0x3030;
constexpr std::int32_t kLearnAnnouncement = 0x2031;
// The lease of a subscription is 60 s; renewed well before it ends.
constexpr auto kLeaseRenewal = 20s;
// Global learning ends 2 s after the last signal; renewed twice as often.
constexpr auto kLearnRenewal = 1s;
// Selector items read to find one by its text.
constexpr std::int32_t kMaxItemsSearched = 4096;

class CSession {
  public:
    explicit CSession(const COptions& o) : m_options(o), m_link(Settings(o)), m_explorer(m_link) {
        if (!o.token.empty()) {
            m_link.Authenticate(o.token);
        }
    }

    CLink& Link() { return m_link; }
    CExplorer& Explorer() { return m_explorer; }

    void Subscribe() {
        m_link.Exchange([](std::int32_t tag) { return COscWriter("/chai/subscribe").Int(tag).Finish(); },
                        [](const CReply& r) { return r.address == "/chai/subscribed"; });
    }
    // Best effort: the lease ends on its own when this is lost.
    void Unsubscribe() {
        try {
            m_link.Send(COscWriter("/chai/unsubscribe").Int(0).Finish());
        } catch (const CCtlError&) {
        }
    }

  private:
    static CLinkSettings Settings(const COptions& o) {
        CLinkSettings s;
        s.host = o.host;
        s.replyTimeout = o.replyTimeout;
        s.attempts = o.attempts;
        return s;
    }

    const COptions& m_options;
    CLink m_link;
    CExplorer m_explorer;
};

struct CTarget {
    CTree tree;
    std::int32_t dev = 0;
    CInput input;
    CControl control;
    std::int32_t index = 0;
    std::string path;
};

// Finds a control by its path: the device list, then only the inputs and controls on the way.
CTarget Resolve(CSession& session, const std::string& text, std::int32_t wanted) {
    CPath path = ParsePath(text);
    CTarget t;
    t.tree = session.Explorer().Devices();
    CDevice& device = *t.tree.Find(ResolveDevice(t.tree, path.device).dev);
    session.Explorer().Inputs(device);
    CInput& input = const_cast<CInput&>(ResolveInput(device, path.input));
    session.Explorer().Controls(device.dev, input);
    const CControl& control = ResolveControl(input, path.control, wanted);
    if (wanted != 0 && control.kind != wanted) {
        throw CCtlError{CCtlError::Kind::Unknown, "\"" + control.name + "\" is a " + KindName(control.kind) +
                                                      ", not a " + KindName(wanted) +
                                                      (control.kind == kSelector ? " (use select)" : "")};
    }
    if (path.index > 0 && path.index >= control.indexCount) {
        throw CCtlError{CCtlError::Kind::Unknown,
                        "\"" + control.name + "\" has no index " + std::to_string(path.index)};
    }
    t.dev = device.dev;
    t.input = input;
    t.control = control;
    t.index = path.index;
    t.path = ControlPath(t.tree, device.dev, input, control) +
             (path.index > 0 ? "[" + std::to_string(path.index) + "]" : "");
    return t;
}

void PrintValue(const COptions& o, std::ostream& out, const CTarget& t, const CValue& value, const char* note,
                std::optional<bool> echoed) {
    if (o.json) {
        nlohmann::json j = {{"path", t.path},
                            {"dev", t.dev},
                            {"in", t.input.number},
                            {"kind", KindName(t.control.kind)},
                            {"number", t.control.number},
                            {"index", t.index},
                            {"value", JsonValue(t.control.kind, value)}};
        if (echoed) {
            j["echo"] = *echoed;
        }
        out << j.dump() << "\n";
    } else {
        out << t.path << " = " << ReadableValue(t.control.kind, value) << note << "\n";
    }
}

int Tree(const COptions& o, CSession& session, std::ostream& out) {
    CTree tree = session.Explorer().Devices();
    std::vector<std::int32_t> shown;
    if (o.args.empty()) {
        for (const CDevice& d : tree.devices) {
            shown.push_back(d.dev);
        }
    } else {
        // The device and everything below it, in list order (parents before children).
        const std::int32_t top = ResolveDevice(tree, ParseDevicePath(o.args[0])).dev;
        for (const CDevice& d : tree.devices) {
            for (std::int32_t up = d.dev, hops = 0; up != 0 && hops < 64; ++hops) {
                if (up == top) {
                    shown.push_back(d.dev);
                    break;
                }
                const CDevice* parent = tree.Find(up);
                up = parent != nullptr && parent->parent != up ? parent->parent : 0;
            }
        }
    }
    for (std::int32_t dev : shown) {
        CDevice& d = *tree.Find(dev);
        session.Explorer().Inputs(d);
        for (CInput& in : d.inputs) {
            session.Explorer().Controls(dev, in);
            if (!o.values) {
                continue;
            }
            for (CControl& c : in.controls) {
                c.value = session.Explorer().Value(dev, in.number, c.kind, c.number, 0);
                if (c.kind == kSelector && o.items > 0) {
                    session.Explorer().Items(dev, in.number, c, o.items);
                }
            }
        }
    }
    if (o.json) {
        out << JsonTree(tree, shown).dump(2) << "\n";
    } else {
        out << ReadableTree(tree, shown);
    }
    return 0;
}

int Get(const COptions& o, CSession& session, std::ostream& out) {
    CTarget t = Resolve(session, o.args[0], 0);
    CValue value = session.Explorer().Value(t.dev, t.input.number, t.control.kind, t.control.number, t.index);
    if (!value.present) {
        throw CCtlError{CCtlError::Kind::HostError, t.path + " has no value (the device left it unanswered)"};
    }
    PrintValue(o, out, t, value, "", std::nullopt);
    return 0;
}

// Waits for the echo of a change: the refresh of that control and index. Then, or when none comes in
// time, prints the value.
void AwaitEcho(const COptions& o, CSession& session, std::ostream& out, const CTarget& t) {
    const auto wait = std::max<std::chrono::milliseconds>(1000ms, o.replyTimeout * o.attempts);
    const auto deadline = Clock::now() + wait;
    CReply push;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!session.Link().NextPush(push, left)) {
            break;
        }
        if (push.address == "/chai/refresh" && WellFormedPush(push) && push.Int(0) == t.dev &&
            push.Int(1) == t.input.number && push.Int(2) == t.control.kind &&
            push.Int(3) == t.control.number && push.Int(4) == t.index) {
            CValue v;
            v.present = true;
            if (t.control.kind == kText) {
                v.text = push.Text(5);
            } else {
                v.raw = push.Int(5);
                v.text = push.Text(6);
                if (t.control.kind == kModifier) {
                    v.text2 = push.Text(7);
                }
            }
            session.Unsubscribe();
            PrintValue(o, out, t, v, "", true);
            return;
        }
    }
    session.Unsubscribe();
    CValue v = session.Explorer().Value(t.dev, t.input.number, t.control.kind, t.control.number, t.index);
    PrintValue(o, out, t, v, " (no echo; read back)", false);
}

int Set(const COptions& o, CSession& session, std::ostream& out) {
    CSetValue value = ParseSetValue(o.args[1]);
    CTarget t = Resolve(session, o.args[0], kModifier);
    if (o.wait) {
        session.Subscribe();
    }
    session.Link().Send(COscWriter("/chai/modifier")
                            .Int(t.dev)
                            .Int(t.input.number)
                            .Int(t.control.number)
                            .Int(t.index)
                            .Int(value.value)
                            .Int(value.relative ? 1 : 0)
                            .Finish());
    if (o.wait) {
        AwaitEcho(o, session, out, t);
    }
    return 0;
}

int Select(const COptions& o, CSession& session, std::ostream& out) {
    CTarget t = Resolve(session, o.args[0], kSelector);
    const std::string& itemText = o.args[1];
    if (itemText.empty() || itemText[0] != '#') {
        session.Explorer().Items(t.dev, t.input.number, t.control, kMaxItemsSearched);
    }
    const std::int32_t item = ResolveItem(t.control, itemText);
    if (o.wait) {
        session.Subscribe();
    }
    session.Link().Send(COscWriter("/chai/selector")
                            .Int(t.dev)
                            .Int(t.input.number)
                            .Int(t.control.number)
                            .Int(t.index)
                            .Int(item)
                            .Finish());
    if (o.wait) {
        AwaitEcho(o, session, out, t);
    }
    return 0;
}

// The names of everything, for the pushes.
CTree Names(CSession& session) {
    CTree tree = session.Explorer().Devices();
    for (CDevice& d : tree.devices) {
        session.Explorer().Inputs(d);
        for (CInput& in : d.inputs) {
            session.Explorer().Controls(d.dev, in);
        }
    }
    return tree;
}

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

// Prints pushes until the count, the duration or a stop; `renew` runs every `period`, `keep` picks the
// pushes that are printed and counted.
void PushLoop(const COptions& o, CSession& session, std::ostream& out, const std::atomic<bool>& stop,
              std::chrono::milliseconds period, const std::function<void()>& renew,
              const std::function<bool(const CTree&, const CReply&)>& keep) {
    CTree tree = Names(session);
    const auto end = o.duration ? std::optional(Clock::now() + *o.duration) : std::nullopt;
    auto nextRenewal = Clock::now() + period;
    long printed = 0;
    CReply push;
    while (!stop.load() && (!o.count || printed < *o.count) && (!end || Clock::now() < *end)) {
        if (Clock::now() >= nextRenewal) {
            renew();
            nextRenewal = Clock::now() + period;
        }
        if (!session.Link().NextPush(push, 100ms) || !WellFormedPush(push)) {
            continue;
        }
        if (push.address == "/chai/declared") {
            tree = Names(session);  // new devices: their names
        }
        if (!keep(tree, push)) {
            continue;
        }
        if (o.json) {
            out << JsonPush(tree, push).dump() << "\n";
        } else {
            out << ReadablePush(tree, push) << "\n";
        }
        out.flush();
        ++printed;
    }
}

int Watch(const COptions& o, CSession& session, std::ostream& out, const std::atomic<bool>& stop) {
    std::vector<std::string> prefixes;
    for (const std::string& a : o.args) {
        prefixes.push_back(JoinPath(SplitPath(a)));
    }
    session.Subscribe();
    if (!o.json) {
        out << "watching " << o.host.ToString() << " (interrupt to stop)\n";
        out.flush();
    }
    PushLoop(
        o, session, out, stop, kLeaseRenewal, [&] { session.Subscribe(); },
        [&](const CTree& tree, const CReply& push) {
            return push.address == "/chai/declared" || UnderAny(PushPath(tree, push), prefixes);
        });
    session.Unsubscribe();
    return 0;
}

void Signal(CSession& session, std::int32_t value) {
    session.Link().Send(COscWriter("/chai/signal").Int(kLearnSignal).Int(value).Finish());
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
            o, session, out, stop, std::chrono::duration_cast<std::chrono::milliseconds>(kLearnRenewal),
            [&] {
                Signal(session, 1);
                if (Clock::now() - lastLease >= kLeaseRenewal) {
                    session.Subscribe();
                    lastLease = Clock::now();
                }
            },
            [](const CTree&, const CReply& push) {
                return push.address == "/chai/message" && push.Int(2) == kLearnAnnouncement;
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

}  // namespace

int RunCommand(const COptions& o, std::ostream& out, const std::atomic<bool>& stop) {
    if (o.command == Command::Help) {
        out << Usage();
        return 0;
    }
    CSession session(o);
    switch (o.command) {
        case Command::Tree:
            return Tree(o, session, out);
        case Command::Get:
            return Get(o, session, out);
        case Command::Set:
            return Set(o, session, out);
        case Command::Select:
            return Select(o, session, out);
        case Command::Watch:
            return Watch(o, session, out, stop);
        case Command::Learn:
            return Learn(o, session, out, stop);
        case Command::Help:
            break;
    }
    return 0;
}

}  // namespace qvctl
