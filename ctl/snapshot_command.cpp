#include "snapshot_command.h"

#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "chai/wire/encoder.h"
#include "chai/wire/protocol.h"
#include "link.h"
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
    CReply Ask(const std::vector<std::uint8_t>& request, const std::string& requestAddress,
               const std::string& answer, const std::optional<std::string>& name,
               std::chrono::milliseconds wait) {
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
                if (m.address == answer && (!name || (!m.args.empty() && m.args[0].s == *name))) {
                    return m;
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
    CReply r = bridge.Ask(Message(address, {name}, o.fade > 0 ? std::optional<float>(o.fade) : std::nullopt),
                          address, "/bridge/snapshot/recalled", name, recallWait);
    nlohmann::json report = {{"name", name},          {"restored", r.Int(1)}, {"skipped", r.Int(2)},
                             {"unreached", r.Int(3)}, {"stopped", r.Int(4)},  {"cancelled", r.Int(5) != 0}};
    if (o.json) {
        out << report.dump() << "\n";
    } else {
        out << "recalled \"" << name << "\": " << r.Int(1) << " restored, " << r.Int(2) << " already so, "
            << r.Int(3) << " not reached"
            << (r.Int(4) > 0 ? ", " + std::to_string(r.Int(4)) + " touched" : "")
            << (r.Int(5) != 0 ? " (cancelled by another recall)" : "") << "\n";
    }
    return r.Int(3) > 0 ? 1 : 0;
}

// ---- On its own: the tree read from the host, sets sent to it.

struct CPlaced {
    std::int32_t dev = 0, in = 0, kind = 0, number = 0;
    const CControl* control = nullptr;
    std::string role;
};

struct CReadTree {
    CTree tree;
    std::map<std::string, CPlaced> controls;     // by readable address
    std::map<std::string, std::string> plugIns;  // address -> title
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
            s.plugIns.push_back({address, title, ""});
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
            }
        }
    }
    s.saved = qvsnap::UtcNow();
    std::string error;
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
    for (int stage = 0; stage < 4; ++stage) {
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
        out << nlohmann::json{{"name", s.name},
                              {"restored", restored},
                              {"skipped", skipped},
                              {"unreached", unreached},
                              {"missing", missing}}
                   .dump()
            << "\n";
    } else {
        out << "recalled \"" << s.name << "\": " << restored << " restored, " << skipped << " already so, "
            << unreached << " not reached\n";
        for (const auto& m : missing) {
            out << "  not reached: " << m.get<std::string>() << "\n";
        }
    }
    return unreached > 0 ? 1 : 0;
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
