#include "snapshot_command.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "chai/wire/encoder.h"
#include "chai/wire/protocol.h"
#include "link.h"
#include "plugin_plan.h"
#include "readable.h"
#include "snapshot.h"
#include "store.h"
#include "tree.h"
#include "udp_port.h"

namespace qvctl {

namespace {

using Clock = std::chrono::steady_clock;
using CPNS::Osc::Encode;
using CPNS::Osc::Entry;
using CPNS::Osc::MessageId;

CCtlError Failed(CCtlError::Kind kind, std::string text) {
    return CCtlError{kind, std::move(text)};
}

// What a recall with plug-ins did to the chains.
struct CChains {
    std::vector<std::string> loaded, unloaded, couldNot;

    void AddTo(nlohmann::json& report) const {
        report["loaded"] = loaded;
        report["unloaded"] = unloaded;
        report["couldNot"] = couldNot;
    }
    void Print(std::ostream& out) const {
        for (const std::string& p : unloaded) {
            out << "  unloaded " << p << "\n";
        }
        for (const std::string& p : loaded) {
            out << "  loaded " << p << "\n";
        }
        for (const std::string& p : couldNot) {
            out << "  " << p << "\n";
        }
    }
};

// ---- Through the bridge: one message to its plain OSC port, and its answer.

// A message of texts and an optional float (the wire codec writes no floats: the host's protocol has none).
std::vector<std::uint8_t> Message(const std::string& address, const std::vector<std::string>& texts,
                                  std::optional<float> number = std::nullopt) {
    std::vector<std::uint8_t> out;
    auto padded = [&](const std::string& text) {
        out.insert(out.end(), text.begin(), text.end());
        out.resize(out.size() + 4 - text.size() % 4, 0);
    };
    padded(address);
    padded("," + std::string(texts.size(), 's') + (number ? "f" : ""));
    for (const std::string& t : texts) {
        padded(t);
    }
    if (number) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &*number, sizeof bits);
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }
    return out;
}

class CBridgeLink {
  public:
    explicit CBridgeLink(const CPNS::Osc::CNetAddress& bridge) : m_bridge(bridge) {
        std::string error;
        m_port = CUdpPort::Connect(bridge, error);
        if (m_port == nullptr) {
            throw Failed(CCtlError::Kind::NoHost,
                         "cannot reach the bridge at " + bridge.ToString() + ": " + error);
        }
    }
    CBridgeLink(const CBridgeLink&) = delete;
    CBridgeLink& operator=(const CBridgeLink&) = delete;

    // Sends `request` and waits for the answer `answer` about `name` (its first argument), or the bridge's
    // error about the request's address.
    // Messages `also` about `name` that come before the answer go to `heard`.
    CReply Ask(const std::vector<std::uint8_t>& request, const std::string& requestAddress,
               const std::string& answer, const std::optional<std::string>& name,
               std::chrono::milliseconds wait, const std::string& also = {},
               const std::function<void(const CReply&)>& heard = nullptr) {
        std::string error;
        const CUdpPort::Result sent = m_port->Send(request, error);
        if (sent == CUdpPort::Result::Refused) {
            throw Failed(CCtlError::Kind::NoHost, "no bridge at " + m_bridge.ToString() + " (port closed)");
        }
        if (sent == CUdpPort::Result::Failed) {
            throw Failed(CCtlError::Kind::NoHost, "cannot send to the bridge: " + error);
        }
        auto end = Clock::now() + wait;
        std::vector<std::uint8_t> buffer;
        while (Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            const CUdpPort::Result got =
                m_port->Receive(std::max(left, std::chrono::milliseconds(1)), buffer, error);
            if (got == CUdpPort::Result::Refused) {
                throw Failed(CCtlError::Kind::NoHost,
                             "no bridge at " + m_bridge.ToString() + " (port closed)");
            }
            if (got != CUdpPort::Result::Done || buffer.empty()) {
                continue;
            }
            for (CReply& m : DecodeDatagram(buffer)) {
                if (m.address == "/bridge/error" && m.args.size() == 2 && m.args[0].s == requestAddress) {
                    throw Failed(CCtlError::Kind::HostError, m.args[1].s);
                }
                const bool about = !name || (!m.args.empty() && m.args[0].s == *name);
                if (m.address == answer && about) {
                    return m;
                }
                if (heard && m.address == also && about) {
                    heard(m);
                }
            }
        }
        throw Failed(CCtlError::Kind::NoHost, "no answer from the bridge at " + m_bridge.ToString());
    }

  private:
    CPNS::Osc::CNetAddress m_bridge;
    std::unique_ptr<CUdpPort> m_port;
};

int ThroughBridge(const COptions& o, std::ostream& out) {
    CBridgeLink bridge(*o.bridge);
    const std::string& what = o.args[0];
    const std::string address = "/bridge/snapshot/" + what;
    const std::chrono::milliseconds wait = o.replyTimeout * o.attempts;
    if (what == "list") {
        CReply r = bridge.Ask(Message(address, {}), address, address, std::nullopt, wait);
        nlohmann::json names = nlohmann::json::array();
        for (const auto& a : r.args) {
            if (o.json) {
                names.push_back(a.s);
            } else {
                out << a.s << "\n";
            }
        }
        if (o.json) {
            out << nlohmann::json{{"snapshots", names}}.dump() << "\n";
        }
        return 0;
    }
    const std::string& name = o.args[1];
    if (what == "save") {
        std::vector<std::string> args{name};
        if (o.args.size() > 2) {
            args.push_back(o.args[2]);
        }
        CReply r = bridge.Ask(Message(address, args), address, "/bridge/snapshot/saved", name, wait);
        std::int32_t count = r.Int(1);
        if (o.json) {
            out << nlohmann::json{{"name", name}, {"controls", count}}.dump() << "\n";
        } else {
            out << "saved \"" << name << "\": " << count << " controls\n";
        }
        return 0;
    }
    if (what == "delete") {
        bridge.Ask(Message(address, {name}), address, "/bridge/snapshot/deleted", name, wait);
        if (o.json) {
            out << nlohmann::json{{"name", name}, {"deleted", true}}.dump() << "\n";
        } else {
            out << "deleted \"" << name << "\"\n";
        }
        return 0;
    }
    // A recall answers when it is done: the fade, and the echoes after it.
    auto recallWait =
        wait + std::chrono::milliseconds(static_cast<long>(o.fade * 1000)) + std::chrono::seconds(60);
    std::vector<std::string> args{name};
    if (o.withPlugIns) {
        args.push_back("--with-plugins");
    }
    CChains chains;
    CReply r = bridge.Ask(Message(address, args, o.fade > 0 ? std::optional<float>(o.fade) : std::nullopt),
                          address, "/bridge/snapshot/recalled", name, recallWait, "/bridge/snapshot/plugins",
                          [&](const CReply& m) {
                              for (std::size_t k = 1; k < m.args.size(); ++k) {
                                  const std::string& line = m.args[k].s;
                                  if (line.starts_with("loaded ")) {
                                      chains.loaded.push_back(line.substr(7));
                                  } else if (line.starts_with("unloaded ")) {
                                      chains.unloaded.push_back(line.substr(9));
                                  } else {
                                      chains.couldNot.push_back(line);
                                  }
                              }
                          });
    nlohmann::json report = {{"name", name},          {"restored", r.Int(1)}, {"skipped", r.Int(2)},
                             {"unreached", r.Int(3)}, {"stopped", r.Int(4)},  {"cancelled", r.Int(5) != 0}};
    if (o.json) {
        if (o.withPlugIns) {
            chains.AddTo(report);
        }
        out << report.dump() << "\n";
    } else {
        out << "recalled \"" << name << "\": " << r.Int(1) << " restored, " << r.Int(2) << " already so, "
            << r.Int(3) << " not reached"
            << (r.Int(4) > 0 ? ", " + std::to_string(r.Int(4)) + " touched" : "")
            << (r.Int(5) != 0 ? " (cancelled by another recall)" : "") << "\n";
        chains.Print(out);
    }
    return r.Int(3) > 0 || !chains.couldNot.empty() ? 1 : 0;
}

// ---- On its own: the tree read from the host, sets sent to it.

struct CPlaced {
    std::int32_t dev = 0, in = 0, kind = 0, number = 0;
    const CControl* control = nullptr;
    std::string role;
};

struct CReadTree {
    CTree tree;
    std::map<std::string, CPlaced> controls;            // by readable address
    std::map<std::string, std::string> plugIns;         // address -> title
    std::map<std::string, std::int32_t> tracks;         // address -> device
    std::map<std::string, std::int32_t> plugInDevices;  // address -> device
};

CReadTree ReadTree(CLink& link, const COptions& o) {
    CExplorer ex(link);
    CReadTree r;
    r.tree = ex.Devices();
    for (CDevice& d : r.tree.devices) {
        ex.Inputs(d);
        std::vector<CInput*> inputs;
        for (CInput& in : d.inputs) {
            inputs.push_back(&in);
        }
        ex.Controls(d.dev, inputs);
        for (CInput& in : d.inputs) {
            for (CControl& c : in.controls) {
                c.SetValue(ex.Value(d.dev, in.number, c.kind, c.number, 0));
                if (c.kind == kSelector) {
                    ex.Items(d.dev, in.number, c, std::max(o.items, 1024));
                }
            }
        }
    }
    CReadableTree readable(r.tree);
    for (const CDevice& d : r.tree.devices) {
        std::string at = readable.OfDevice(d.dev);
        if (!at.empty() && readable.Find(at).role == qvnaming::Role::PlugIn) {
            r.plugIns[at] = readable.Find(at).description;
            r.plugInDevices[at] = d.dev;
        }
        if (!at.empty() && readable.Find(at).role == qvnaming::Role::Track) {
            r.tracks[at] = d.dev;
        }
        for (const CInput& in : d.inputs) {
            for (const CControl& c : in.controls) {
                std::string address = readable.OfControl(d.dev, in.number, c.kind, c.number);
                if (!address.empty()) {
                    r.controls[address] = {d.dev,  in.number,
                                           c.kind, c.number,
                                           &c,     qvnaming::RoleName(readable.Find(address).role)};
                }
            }
        }
    }
    return r;
}

std::string ItemTextOf(const CControl& c, std::int32_t item) {
    for (const CItem& i : c.ItemList()) {
        if (i.item == item) {
            return i.text.value_or("");
        }
    }
    return {};
}

bool Under(const std::string& address, const std::string& subtree) {
    return subtree == "/" || address == subtree ||
           (address.starts_with(subtree) && address[subtree.size()] == '/');
}

std::unique_ptr<CLink> Connect(const COptions& o) {
    CLinkSettings s;
    s.host = o.host;
    s.replyTimeout = o.replyTimeout;
    s.attempts = o.attempts;
    auto link = std::make_unique<CLink>(s);
    if (!o.token.empty()) {
        link->Authenticate(o.token);
    }
    return link;
}

int Save(const COptions& o, const qvsnap::CSnapshotStore& store, std::ostream& out) {
    qvsnap::CSnapshot s;
    s.name = o.args[1];
    if (std::string why = qvsnap::CheckName(s.name); !why.empty()) {
        throw Failed(CCtlError::Kind::Usage, why);
    }
    s.subtree = o.args.size() > 2 ? o.args[2] : "/";
    if (s.subtree.size() > 1 && s.subtree.back() == '/') {
        s.subtree.pop_back();
    }
    auto link = Connect(o);
    CReadTree tree = ReadTree(*link, o);
    for (const auto& [address, title] : tree.plugIns) {
        if (Under(address, s.subtree)) {
            qvsnap::CSavedPlugIn p;
            p.path = address;
            p.title = title;
            s.plugIns.push_back(std::move(p));
        }
    }
    for (const auto& [address, p] : tree.controls) {
        if (!Under(address, s.subtree) || !qvsnap::SavedRole(p.role) || !p.control->hasValue) {
            continue;
        }
        qvsnap::CSavedControl c;
        c.path = address;
        c.role = p.role;
        c.raw = p.control->raw;
        if (p.kind == kModifier) {
            c.kind = qvsnap::Kind::Modifier;
            c.text = p.control->Display();
        } else if (p.kind == kSelector) {
            c.kind = qvsnap::Kind::Selector;
            c.text = ItemTextOf(*p.control, c.raw);
        } else {
            c.kind = qvsnap::Kind::Text;
            c.raw = 0;
            c.text = p.control->text.value_or("");
        }
        s.controls.push_back(std::move(c));
    }
    if (s.controls.empty()) {
        throw Failed(CCtlError::Kind::Unknown, "nothing to save under " + s.subtree);
    }
    CReadableTree readable(tree.tree);
    for (const CDevice& d : tree.tree.devices) {
        for (qvsnap::CSavedPlugIn& p : s.plugIns) {
            if (readable.OfDevice(d.dev) == p.path) {
                p.device = d.name;
                p.position = (d.sub & 0xFF) - 1;  // the module numbers a plug-in's device by its place
            }
        }
    }
    s.saved = qvsnap::UtcNow();
    std::string error;
    // On its own quorvantis-ctl sees no loads: the items a file of this name knew (written by hand, or by the
    // bridge) stay with the plug-ins that still stand as they stood.
    if (std::vector<qvsnap::CSavedPlugIn> before; store.LoadPlugIns(s.name, before, error)) {
        qvsnap::CarryLoadItems(s, before);
    }
    error.clear();
    if (!store.Save(s, error)) {
        throw Failed(CCtlError::Kind::HostError, error);
    }
    if (o.json) {
        out << nlohmann::json{{"name", s.name}, {"subtree", s.subtree}, {"controls", s.controls.size()}}
                   .dump()
            << "\n";
    } else {
        out << "saved \"" << s.name << "\": " << s.controls.size() << " controls\n";
    }
    return 0;
}

// The value a saved control asks of the control as it is now; nothing when it cannot be reached.
std::optional<std::int32_t> Wanted(const qvsnap::CSavedControl& saved, const CPlaced& now) {
    std::int32_t kind = saved.kind == qvsnap::Kind::Modifier   ? kModifier
                        : saved.kind == qvsnap::Kind::Selector ? kSelector
                                                               : kText;
    if (now.kind != kind) {
        return std::nullopt;
    }
    if (kind != kSelector || saved.text.empty() || ItemTextOf(*now.control, saved.raw) == saved.text) {
        return saved.raw;
    }
    for (const CItem& i : now.control->ItemList()) {
        if (i.text && *i.text == saved.text) {
            return i.item;
        }
    }
    return std::nullopt;
}

bool Equal(const qvsnap::CSavedControl& saved, const CPlaced& now, std::int32_t want) {
    if (!now.control->hasValue) {
        return false;
    }
    return saved.kind == qvsnap::Kind::Text ? now.control->text.value_or("") == saved.text
                                            : now.control->raw == want;
}

void SendSelector(CLink& link, const CPlaced& p, std::int32_t item) {
    link.Send(Encode(Entry(MessageId::Selector), {p.dev, p.in, p.number, 0, item}));
}

// The plug-in devices under each track device, as the host lists them now.
std::map<std::int32_t, std::set<std::int32_t>> DevicesByTrack(CLink& link) {
    CExplorer ex(link);
    std::map<std::int32_t, std::set<std::int32_t>> out;
    for (const CDevice& d : ex.Devices().devices) {
        out[d.parent].insert(d.dev);
    }
    return out;
}

// Makes the chains under the snapshot's subtree the snapshot's: unloads, then loads one at a time (the host
// picks the place of a load), each waited for in the host's device list.
CChains MakeChains(CLink& link, const COptions& o, const qvsnap::CSnapshot& s) {
    const CReadTree tree = ReadTree(link, o);
    std::vector<qvsnap::CChainNow> chains;
    std::vector<std::int32_t> trackDevs;
    std::vector<const CPlaced*> loads;
    std::vector<std::vector<std::pair<std::int32_t, const CPlaced*>>> placed;  // device, unload control
    for (const auto& [track, dev] : tree.tracks) {
        const bool whole = Under(track, s.subtree);
        if (!whole && !Under(s.subtree, track)) {
            continue;
        }
        qvsnap::CChainNow chain;
        chain.track = track;
        chain.whole = whole;
        const CPlaced* load = nullptr;
        for (const auto& [address, p] : tree.controls) {
            if (p.role == "load" && qvsnap::ParentAddress(address) == track) {
                load = &p;
                chain.canLoad = true;
                chain.items.assign(static_cast<std::size_t>(std::max(p.control->maxItem, 0)) + 1, "");
                for (const CItem& i : p.control->ItemList()) {
                    if (i.item >= 0 && static_cast<std::size_t>(i.item) < chain.items.size()) {
                        chain.items[static_cast<std::size_t>(i.item)] = i.text.value_or("");
                    }
                }
            }
        }
        std::vector<std::pair<std::int32_t, const CPlaced*>> devices;
        for (const auto& [address, plugInDev] : tree.plugInDevices) {
            if (qvsnap::ParentAddress(address) != track) {
                continue;
            }
            qvsnap::CChainNow::CPlaced at;
            at.path = address;
            at.title = tree.plugIns.at(address);
            for (const CDevice& d : tree.tree.devices) {
                if (d.dev == plugInDev) {
                    at.position = (d.sub & 0xFF) - 1;  // the module numbers a plug-in's device by its place
                }
            }
            const CPlaced* unload = nullptr;
            for (const auto& [c, p] : tree.controls) {
                if (p.role == "unload" && qvsnap::ParentAddress(c) == address) {
                    unload = &p;
                }
            }
            at.canUnload = unload != nullptr;
            chain.plugIns.push_back(std::move(at));
            devices.emplace_back(plugInDev, unload);
        }
        chains.push_back(std::move(chain));
        trackDevs.push_back(dev);
        loads.push_back(load);
        placed.push_back(std::move(devices));
    }
    const qvsnap::CPlugInPlan plan = qvsnap::PlanPlugIns(s.plugIns, chains);
    CChains done;
    done.couldNot = plan.cannot;
    constexpr auto kWait = std::chrono::seconds(10);
    constexpr auto kLook = std::chrono::milliseconds(100);
    constexpr auto kResend = std::chrono::milliseconds(600);
    constexpr auto kLoadWait = std::chrono::seconds(4);
    constexpr int kLoadSends = 3;
    // An unload is a trigger: sent again while its plug-in stands (a lost datagram), it unloads it or finds it
    // gone.
    auto deadline = Clock::now() + kWait;
    std::vector<bool> gone(plan.unloads.size(), false);
    for (Clock::time_point sent{}; !plan.unloads.empty();) {
        if (Clock::now() - sent >= kResend) {
            for (std::size_t k = 0; k < plan.unloads.size(); ++k) {
                if (!gone[k]) {
                    SendSelector(link, *placed[plan.unloads[k].chain][plan.unloads[k].placed].second, 0);
                }
            }
            sent = Clock::now();
        }
        std::this_thread::sleep_for(kLook);
        auto now = DevicesByTrack(link);
        bool all = true;
        for (std::size_t k = 0; k < plan.unloads.size(); ++k) {
            const auto& u = plan.unloads[k];
            gone[k] = !now[trackDevs[u.chain]].contains(placed[u.chain][u.placed].first);
            all = all && gone[k];
        }
        if (all || Clock::now() > deadline) {
            break;
        }
    }
    for (std::size_t k = 0; k < plan.unloads.size(); ++k) {
        const std::string& path = chains[plan.unloads[k].chain].plugIns[plan.unloads[k].placed].path;
        if (gone[k]) {
            done.unloaded.push_back(path);
        } else {
            done.couldNot.push_back(path + ": not unloaded: the host did not unload it");
        }
    }
    for (const auto& l : plan.loads) {
        const qvsnap::CSavedPlugIn& saved = s.plugIns[l.saved];
        const std::int32_t track = trackDevs[l.chain];
        const std::set<std::int32_t> before = DevicesByTrack(link)[track];
        // The host's own list says whether it came: a load of which nothing came for long was lost on the way
        // and goes again, kLoadSends times in all (sooner, one that came late would load the plug-in twice).
        bool came = false;
        for (int sends = 0; !came && sends < kLoadSends; ++sends) {
            SendSelector(link, *loads[l.chain], l.item);
            for (auto until = Clock::now() + kLoadWait; !came && Clock::now() < until;) {
                std::this_thread::sleep_for(kLook);
                auto now = DevicesByTrack(link);
                for (std::int32_t dev : now[track]) {
                    came = came || !before.contains(dev);
                }
            }
        }
        if (came) {
            done.loaded.push_back(saved.path);
        } else {
            done.couldNot.push_back(saved.path + ": not loaded: the host loaded nothing for \"" + saved.load +
                                    "\"");
        }
    }
    return done;
}

int Recall(const COptions& o, const qvsnap::CSnapshotStore& store, std::ostream& out) {
    if (o.fade > 0) {
        throw Failed(CCtlError::Kind::Usage, "a fade takes the bridge (--bridge ADDRESS:PORT)");
    }
    qvsnap::CSnapshot s;
    std::string error;
    if (!store.Load(o.args[1], s, error)) {
        throw Failed(error.starts_with("no snapshot") ? CCtlError::Kind::Unknown : CCtlError::Kind::HostError,
                     error);
    }
    auto link = Connect(o);
    enum class State { Waiting, Sent, Skipped, Missing };
    std::vector<State> state(s.controls.size(), State::Waiting);
    std::vector<std::string> gone;
    constexpr int kRounds = 5;
    CReadTree tree;
    CChains chains;
    for (int stage = 0; stage < 4; ++stage) {
        if (stage == 2 && o.withPlugIns) {
            // After the banks and performances (which change the chains), before the programs.
            chains = MakeChains(*link, o, s);
        }
        auto inStage = [&](const qvsnap::CSavedControl& c) {
            int st = qvsnap::SelectorStage(c.role);
            return (st < 0 ? 3 : st) == stage;
        };
        for (int round = 0; round < kRounds; ++round) {
            tree = ReadTree(*link, o);
            bool sent = false;
            for (std::size_t k = 0; k < s.controls.size(); ++k) {
                const qvsnap::CSavedControl& c = s.controls[k];
                if (!inStage(c) || state[k] == State::Missing || state[k] == State::Skipped) {
                    continue;
                }
                // Under a plug-in of the snapshot: only while that plug-in stands there.
                bool reachable = true;
                for (const qvsnap::CSavedPlugIn& p : s.plugIns) {
                    if (c.path.starts_with(p.path + "/")) {
                        auto at = tree.plugIns.find(p.path);
                        reachable = at != tree.plugIns.end() && at->second == p.title;
                    }
                }
                auto at = tree.controls.find(c.path);
                std::optional<std::int32_t> want =
                    reachable && at != tree.controls.end() ? Wanted(c, at->second) : std::nullopt;
                if (!want) {
                    state[k] = State::Missing;
                    continue;
                }
                if (Equal(c, at->second, *want)) {
                    if (state[k] == State::Waiting) {
                        state[k] = State::Skipped;
                    }
                    continue;
                }
                const CPlaced& p = at->second;
                if (p.kind == kModifier) {
                    link->Send(Encode(Entry(MessageId::Modifier), {p.dev, p.in, p.number, 0, *want, 0}));
                } else if (p.kind == kSelector) {
                    link->Send(Encode(Entry(MessageId::Selector), {p.dev, p.in, p.number, 0, *want}));
                } else {
                    link->Send(CPNS::Osc::COscWriter(Entry(MessageId::Text).address)
                                   .Int(p.dev)
                                   .Int(p.in)
                                   .Int(p.number)
                                   .Int(0)
                                   .String(c.text)
                                   .Finish());
                }
                state[k] = State::Sent;
                sent = true;
            }
            if (!sent) {
                break;
            }
            // The host echoes within its merge window; a chain that a performance rebuilt takes longer.
            std::this_thread::sleep_for(std::chrono::milliseconds(stage < 3 ? 300 : 100) * (round + 1));
        }
    }
    std::size_t restored = 0, skipped = 0, unreached = 0;
    nlohmann::json missing = nlohmann::json::array();
    for (std::size_t k = 0; k < s.controls.size(); ++k) {
        const qvsnap::CSavedControl& c = s.controls[k];
        auto at = tree.controls.find(c.path);
        std::optional<std::int32_t> want = at != tree.controls.end() ? Wanted(c, at->second) : std::nullopt;
        if (state[k] == State::Skipped) {
            ++skipped;
        } else if (state[k] == State::Sent && want && Equal(c, at->second, *want)) {
            ++restored;
        } else {
            ++unreached;
            missing.push_back(c.path);
        }
    }
    if (o.json) {
        nlohmann::json report{{"name", s.name},
                              {"restored", restored},
                              {"skipped", skipped},
                              {"unreached", unreached},
                              {"missing", missing}};
        if (o.withPlugIns) {
            chains.AddTo(report);
        }
        out << report.dump() << "\n";
    } else {
        out << "recalled \"" << s.name << "\": " << restored << " restored, " << skipped << " already so, "
            << unreached << " not reached\n";
        for (const auto& m : missing) {
            out << "  not reached: " << m.get<std::string>() << "\n";
        }
        chains.Print(out);
    }
    return unreached > 0 || !chains.couldNot.empty() ? 1 : 0;
}

int OnItsOwn(const COptions& o, std::ostream& out) {
    std::filesystem::path folder =
        o.snapshots.empty() ? qvsnap::DefaultFolder() : qvsnap::PathOf(o.snapshots);
    if (folder.empty()) {
        throw Failed(CCtlError::Kind::Usage, "no snapshot folder: give one with --snapshots DIR");
    }
    qvsnap::CSnapshotStore store(folder);
    const std::string& what = o.args[0];
    if (what == "list") {
        nlohmann::json list = nlohmann::json::array();
        for (const qvsnap::CListed& l : store.List()) {
            if (o.json) {
                list.push_back(l.error.empty() ? nlohmann::json{{"name", l.name},
                                                                {"subtree", l.subtree},
                                                                {"saved", l.saved},
                                                                {"controls", l.controls}}
                                               : nlohmann::json{{"name", l.name}, {"error", l.error}});
            } else if (l.error.empty()) {
                out << l.name << "  " << l.subtree << "  " << l.saved << "  " << l.controls << " controls\n";
            } else {
                out << l.name << "  (cannot be read: " << l.error << ")\n";
            }
        }
        if (o.json) {
            out << nlohmann::json{{"snapshots", list}}.dump() << "\n";
        }
        return 0;
    }
    if (what == "delete") {
        std::string error;
        if (!store.Remove(o.args[1], error)) {
            throw Failed(error.starts_with("no snapshot") ? CCtlError::Kind::Unknown : CCtlError::Kind::Usage,
                         error);
        }
        out << (o.json ? nlohmann::json{{"name", o.args[1]}, {"deleted", true}}.dump()
                       : "deleted \"" + o.args[1] + "\"")
            << "\n";
        return 0;
    }
    return what == "save" ? Save(o, store, out) : Recall(o, store, out);
}

}  // namespace

int RunSnapshot(const COptions& o, std::ostream& out) {
    return o.bridge ? ThroughBridge(o, out) : OnItsOwn(o, out);
}

}  // namespace qvctl
