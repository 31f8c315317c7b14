#include "commands.h"
#include "snapshot_command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <iostream>
#include <thread>

#include "address.h"
#include "name_lookup.h"
#include "output.h"
#include "readable.h"
#include "tree.h"

namespace qvctl {

namespace {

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
        if (!m_subscribed) {
            m_link.CountPushesFromNow();  // the host counts a new subscription's pushes from 0
        }
        m_link.Exchange([](std::int32_t tag) { return Encode(MessageId::Subscribe, {tag}); },
                        [](const CReply& r) { return r.HasAddress(MessageId::Subscribed); });
        m_subscribed = true;
    }
    // Best effort: the lease ends on its own when this is lost.
    void Unsubscribe() {
        m_subscribed = false;
        try {
            m_link.Send(Encode(MessageId::Unsubscribe, {0}));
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
    bool m_subscribed = false;
};

struct CTarget {
    CTree tree;
    std::int32_t dev = 0;
    CInput input;
    CControl control;
    std::int32_t index = 0;
    std::string path;
};

CTree Explore(CSession& session, bool controls);

std::vector<CInput*> AllInputs(CDevice& device) {
    std::vector<CInput*> inputs;
    for (CInput& in : device.inputs) {
        inputs.push_back(&in);
    }
    return inputs;
}

// What the readable paths depend on besides the controls: the values of the text controls (a caption names
// its plug-in).
void ReadCaptions(CSession& session, CTree& tree) {
    for (CDevice& d : tree.devices) {
        for (CInput& in : d.inputs) {
            for (CControl& c : in.controls) {
                if (c.kind == kText && !c.valueRead) {
                    c.SetValue(session.Explorer().Value(d.dev, in.number, c.kind, c.number, 0));
                }
            }
        }
    }
}

// The whole tree with what its readable paths depend on.
CTree ReadableSource(CSession& session) {
    CTree tree = Explore(session, true);
    ReadCaptions(session, tree);
    return tree;
}

// The device a readable path names, as "#N" for the paths of device names.
std::string DeviceOfReadable(CSession& session, const std::string& text) {
    const CTree tree = ReadableSource(session);
    const CReadableTree readable(tree);
    const qvnaming::CPlacedNode& node = readable.Find(text);
    if (node.kind != 0 || node.role == qvnaming::Role::Input) {
        throw CCtlError{
            CCtlError::Kind::Unknown,
            "\"" + text + "\" is " + (node.kind != 0 ? "a control" : "an input") + ", not a device"};
    }
    return "#" + std::to_string(node.dev);
}

// A control found in one input only of the device: DEVICE/CONTROL, for paths without the input.
std::optional<std::pair<CInput*, const CControl*>> ControlOfDevice(CSession& session, CDevice& device,
                                                                   const CSegment& control,
                                                                   std::int32_t wanted) {
    std::optional<std::pair<CInput*, const CControl*>> found;
    int count = 0;
    std::vector<CInput*> unexplored;
    for (CInput& input : device.inputs) {
        if (!input.explored) {
            unexplored.push_back(&input);
        }
    }
    if (!unexplored.empty()) {
        session.Explorer().Controls(device.dev, unexplored);
    }
    for (CInput& input : device.inputs) {
        try {
            const CControl& c = ResolveControl(input, control, wanted);
            if (wanted == 0 || c.kind == wanted) {
                found = std::pair<CInput*, const CControl*>(&input, &c);
                ++count;
            }
        } catch (const CCtlError&) {
        }
    }
    return count == 1 ? found : std::nullopt;
}

// Finds a control by its path: the device list, then only the inputs and controls on the way. A path that
// does not resolve as DEVICE/INPUT/CONTROL is tried as DEVICE/CONTROL before its error is given.
void CheckTarget(const CInput& input, const CControl& control, std::int32_t index, std::int32_t wanted);

// A control by its readable path, "/Keys/Synth/Parameters/Cutoff", with an optional "[I]" for index I (a
// bracket in a name is escaped, so one at the end is always an index).
CTarget ResolveReadable(CSession& session, const std::string& text, std::int32_t wanted) {
    std::string address = text;
    std::int32_t index = 0;
    if (const std::size_t open = address.rfind('['); address.back() == ']' && open != std::string::npos) {
        const char* first = address.data() + open + 1;
        const char* last = address.data() + address.size() - 1;
        auto [end, error] = std::from_chars(first, last, index);
        if (first == last || error != std::errc() || end != last || index < 0 || index > 65535) {
            throw CCtlError{CCtlError::Kind::Usage, "bad index in \"" + text + "\" (0 to 65535)"};
        }
        address.resize(open);
    }
    CTarget t;
    t.tree = ReadableSource(session);
    const CReadableTree readable(t.tree);
    const qvnaming::CPlacedNode& node = readable.Find(address);
    if (node.kind == 0) {
        throw CCtlError{CCtlError::Kind::Unknown, "\"" + address + "\" is a " +
                                                      qvnaming::RoleName(node.role) + ", not a control (ls " +
                                                      address + " shows what it holds)"};
    }
    const CDevice* device = t.tree.Find(node.dev);
    const CInput* input = nullptr;
    const CControl* control = nullptr;
    for (const CInput& in : device->inputs) {
        if (in.number == node.in) {
            input = &in;
        }
    }
    for (std::size_t k = 0; input != nullptr && k < input->controls.size(); ++k) {
        const CControl& c = input->controls[k];
        if (c.kind == node.kind && c.number == node.number) {
            control = &c;
        }
    }
    if (control == nullptr) {
        throw CCtlError{CCtlError::Kind::Unknown, "\"" + address + "\" went while it was read"};
    }
    CheckTarget(*input, *control, index, wanted);
    t.dev = device->dev;
    t.input = *input;
    t.control = *control;
    t.index = index;
    t.path = ControlPath(t.tree, device->dev, *input, *control) +
             (index > 0 ? "[" + std::to_string(index) + "]" : "");
    return t;
}

CTarget Resolve(CSession& session, const std::string& text, std::int32_t wanted) {
    if (IsReadable(text)) {
        return ResolveReadable(session, text, wanted);
    }
    CPath path = ParsePath(text);
    CTarget t;
    t.tree = session.Explorer().Devices();
    CDevice* device = nullptr;
    CInput* input = nullptr;
    const CControl* control = nullptr;
    bool inputMissing = false;
    try {
        device = t.tree.Find(ResolveDevice(t.tree, path.device).dev);
        session.Explorer().Inputs(*device);
        inputMissing = true;
        input = const_cast<CInput*>(&ResolveInput(*device, path.input));
        inputMissing = false;
        session.Explorer().Controls(device->dev, *input);
        control = &ResolveControl(*input, path.control, wanted);
    } catch (const CCtlError& e) {
        if (e.kind != CCtlError::Kind::Unknown) {
            throw;
        }
        std::vector<CSegment> shorter = path.device;
        shorter.push_back(path.input);
        const CDevice* other = nullptr;
        try {
            other = &ResolveDevice(t.tree, shorter);
        } catch (const CCtlError& deviceError) {
            // Where no input has the name, a device is what was more likely meant: its error lists those.
            if (inputMissing) {
                throw deviceError;
            }
            throw e;
        }
        CDevice& d = *t.tree.Find(other->dev);
        session.Explorer().Inputs(d);
        auto found = ControlOfDevice(session, d, path.control, wanted);
        if (!found) {
            // The device has it, of another kind than the command changes: that is what to say.
            if (auto other = ControlOfDevice(session, d, path.control, 0)) {
                CheckTarget(*other->first, *other->second, path.index, wanted);
            }
        }
        if (!found && inputMissing && d.inputs.size() == 1) {
            ResolveControl(d.inputs.front(), path.control, wanted);  // throws what that input has
        }
        if (!found && inputMissing) {
            // DEVICE/CONTROL was meant (the device is there): not that an input is missing.
            std::string inputs;
            for (const CInput& in : d.inputs) {
                inputs += (inputs.empty() ? "" : ", ") + ("\"" + in.name + "\"");
            }
            throw CCtlError{CCtlError::Kind::Unknown,
                            "device \"" + JoinPath(t.tree.DevicePath(d.dev)) + "\" has no control " +
                                (path.control.number ? "#" + std::to_string(*path.control.number)
                                                     : "\"" + path.control.name + "\"") +
                                " in any of its inputs (" +
                                (inputs.empty() ? "it has none" : "it has " + inputs) + ")"};
        }
        if (!found) {
            throw e;
        }
        device = &d;
        input = found->first;
        control = found->second;
    }
    CheckTarget(*input, *control, path.index, wanted);
    t.dev = device->dev;
    t.input = *input;
    t.control = *control;
    t.index = path.index;
    t.path = ControlPath(t.tree, device->dev, *input, *control) +
             (path.index > 0 ? "[" + std::to_string(path.index) + "]" : "");
    return t;
}

// The control is of the kind the command changes, and has the index.
void CheckTarget(const CInput& input, const CControl& control, std::int32_t index, std::int32_t wanted) {
    if (wanted != 0 && control.kind != wanted) {
        std::string settable;
        for (const CControl& c : input.controls) {
            if (c.kind == wanted) {
                settable += (settable.empty() ? "" : ", ") + ("\"" + c.name + "\"");
            }
        }
        throw CCtlError{CCtlError::Kind::Unknown,
                        "\"" + control.name + "\" is a " + KindName(control.kind) +
                            (control.kind == kText ? " (a caption)" : "") + ", not a " + KindName(wanted) +
                            (control.kind == kSelector ? " (use select)" : "") +
                            (control.kind == kModifier ? " (use set)" : "") +
                            (settable.empty() ? ""
                                              : "; input \"" + input.name + "\" has " + KindName(wanted) +
                                                    " " + settable)};
    }
    if (index > 0 && index >= control.indexCount) {
        throw CCtlError{CCtlError::Kind::Unknown,
                        "\"" + control.name + "\" has no index " + std::to_string(index)};
    }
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
        const std::string device = IsReadable(o.args[0]) ? DeviceOfReadable(session, o.args[0]) : o.args[0];
        const std::int32_t top = ResolveDevice(tree, ParseDevicePath(device)).dev;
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
        session.Explorer().Controls(dev, AllInputs(d));
        for (CInput& in : d.inputs) {
            if (!o.values) {
                continue;
            }
            for (CControl& c : in.controls) {
                c.SetValue(session.Explorer().Value(dev, in.number, c.kind, c.number, 0));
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

// What a selection does to the tree: a load adds a device, an unload takes one away, a performance switch
// replaces the track's plug-ins. Known by the selectors' names, as the host's devices publish them.
enum class CTreeChange { None, Load, Unload, Switch };

CTreeChange ChangeOf(const CControl& control) {
    if (control.kind != kSelector) {
        return CTreeChange::None;
    }
    if (control.name == "PlugIn") {
        return CTreeChange::Load;
    }
    if (control.name == "Unload PlugIn") {
        return CTreeChange::Unload;
    }
    if (control.name == "Performance") {
        return CTreeChange::Switch;
    }
    return CTreeChange::None;
}

CTree Explore(CSession& session, bool controls);

// The devices and their inputs, without controls: enough to name a device and what it holds.
CTree Outline(CSession& session) {
    return Explore(session, false);
}

// Waits for the echo of a change (the refresh of that control and index) and, when the change alters the
// tree, for its declaration too. Without an echo in time the value is read back.
struct CEcho {
    CValue value;
    bool echoed = false;
    bool declared = false;
};

CEcho AwaitEcho(const COptions& o, CSession& session, const CTarget& t, bool wantDeclaration) {
    const auto wait = std::max<std::chrono::milliseconds>(1000ms, o.replyTimeout * o.attempts);
    const auto deadline = Clock::now() + wait;
    CEcho echo;
    CReply push;
    while (Clock::now() < deadline && (!echo.echoed || (wantDeclaration && !echo.declared))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!session.Link().NextPush(push, left)) {
            break;
        }
        if (!WellFormedPush(push)) {
            continue;
        }
        if (push.HasAddress(MessageId::Declared)) {
            echo.declared = true;
        } else if (push.HasAddress(MessageId::RefreshText) && push.Int(F::Refresh::dev) == t.dev &&
                   push.Int(F::Refresh::in) == t.input.number &&
                   push.Int(F::Refresh::kind) == t.control.kind &&
                   push.Int(F::Refresh::number) == t.control.number &&
                   push.Int(F::Refresh::index) == t.index) {
            echo.value = RefreshValue(push);
            echo.echoed = true;
        }
    }
    session.Unsubscribe();
    if (!echo.echoed) {
        echo.value =
            session.Explorer().Value(t.dev, t.input.number, t.control.kind, t.control.number, t.index);
    }
    return echo;
}

// "Keys/PlugIn 1 ("EQ")": a device's path and the name of its first input (a plug-in's own name).
std::string DeviceLabel(const CTree& tree, const CDevice& d) {
    std::string label = JoinPath(tree.DevicePath(d.dev));
    if (!d.inputs.empty()) {
        label += " (" + Quoted(d.inputs.front().name) + ")";
    }
    return label;
}

nlohmann::json JsonDevices(const CTree& tree, const std::vector<const CDevice*>& devices) {
    nlohmann::json list = nlohmann::json::array();
    for (const CDevice* d : devices) {
        list.push_back({{"dev", d->dev},
                        {"path", JoinPath(tree.DevicePath(d->dev))},
                        {"name", d->inputs.empty() ? std::string() : d->inputs.front().name}});
    }
    return list;
}

struct CDeviceChanges {
    std::vector<const CDevice*> came;  // in the tree after
    std::vector<const CDevice*> went;  // in the tree before
};

// Devices by network id, which the endpoint never reuses while a device lives.
CDeviceChanges Compare(const CTree& before, const CTree& after) {
    CDeviceChanges changes;
    for (const CDevice& d : after.devices) {
        if (before.Find(d.dev) == nullptr) {
            changes.came.push_back(&d);
        }
    }
    for (const CDevice& d : before.devices) {
        if (after.Find(d.dev) == nullptr) {
            changes.went.push_back(&d);
        }
    }
    return changes;
}

// Sends the selection of `item` and reports what became of it: the echo, and for a load, an unload or a
// performance switch, the devices that came and went.
int Choose(const COptions& o, CSession& session, std::ostream& out, const CTarget& t, std::int32_t item,
           const std::string& itemText) {
    const CTreeChange change = ChangeOf(t.control);
    CTree before;
    if (change != CTreeChange::None && o.wait) {
        before = Outline(session);
    }
    if (o.wait) {
        session.Subscribe();
    }
    session.Link().Send(
        Encode(MessageId::Selector, {t.dev, t.input.number, t.control.number, t.index, item}));
    if (!o.wait) {
        return 0;
    }
    // The load selector always echoes its prompt; a refused load or unload brings no declaration.
    const bool wantDeclaration = change != CTreeChange::None && !(change == CTreeChange::Load && item == 0);
    CEcho echo = AwaitEcho(o, session, t, wantDeclaration);
    CDeviceChanges changes;
    CTree after;
    if (echo.declared) {
        after = Outline(session);
        changes = Compare(before, after);
    }
    if ((change == CTreeChange::Load && item != 0) || change == CTreeChange::Unload) {
        const bool load = change == CTreeChange::Load;
        const auto& devices = load ? changes.came : changes.went;
        const CTree& where = load ? after : before;
        if (devices.empty()) {
            throw CCtlError{CCtlError::Kind::HostError,
                            std::string(load ? "the load of " + Quoted(itemText) : "the unload") +
                                " was sent, but no device " + (load ? "came" : "went") +
                                " in time (the host may have refused it)"};
        }
        if (o.json) {
            out << nlohmann::json(
                       {{"path", t.path}, {load ? "loaded" : "unloaded", JsonDevices(where, devices)}})
                       .dump()
                << "\n";
        } else {
            for (const CDevice* d : devices) {
                out << (load ? "loaded " + Quoted(itemText) + " as " : std::string("unloaded ")) +
                           DeviceLabel(where, *d)
                    << "\n";
            }
        }
        return 0;
    }
    if (o.json) {
        nlohmann::json j = {{"path", t.path},
                            {"dev", t.dev},
                            {"in", t.input.number},
                            {"kind", KindName(t.control.kind)},
                            {"number", t.control.number},
                            {"index", t.index},
                            {"value", JsonValue(t.control.kind, echo.value)},
                            {"echo", echo.echoed}};
        if (echo.declared) {
            j["came"] = JsonDevices(after, changes.came);
            j["went"] = JsonDevices(before, changes.went);
        }
        out << j.dump() << "\n";
        return 0;
    }
    out << t.path << " = " << ReadableValue(t.control.kind, echo.value)
        << (echo.echoed ? "" : " (no echo; read back)") << "\n";
    for (const CDevice* d : changes.went) {
        out << "  went " << DeviceLabel(before, *d) << "\n";
    }
    for (const CDevice* d : changes.came) {
        out << "  came " << DeviceLabel(after, *d) << "\n";
    }
    return 0;
}

// The item a text names: its text or number; the items are read unless it is "#N".
std::int32_t ItemOf(CSession& session, CTarget& t, const std::string& text) {
    if (text.empty() || text[0] != '#') {
        session.Explorer().Items(t.dev, t.input.number, t.control, kMaxItemsSearched);
    }
    return ResolveItem(t.control, text);
}

std::string ItemText(const CControl& selector, std::int32_t item) {
    for (const CItem& i : selector.ItemList()) {
        if (i.value == item) {
            return i.text.value_or("");
        }
    }
    return "#" + std::to_string(item);
}

int Select(const COptions& o, CSession& session, std::ostream& out) {
    CTarget t = Resolve(session, o.args[0], kSelector);
    const std::int32_t item = ItemOf(session, t, o.args[1]);
    return Choose(o, session, out, t, item, ItemText(t.control, item));
}

int Set(const COptions& o, CSession& session, std::ostream& out) {
    CTarget t = Resolve(session, o.args[0], kModifier);
    CSetValue value = ParseSetValue(o.args[1], &t.control);
    if (o.wait) {
        session.Subscribe();
    }
    session.Link().Send(Encode(MessageId::Modifier, {t.dev, t.input.number, t.control.number, t.index,
                                                     value.value, value.relative ? 1 : 0}));
    if (o.wait) {
        CEcho echo = AwaitEcho(o, session, t, false);
        PrintValue(o, out, t, echo.value, echo.echoed ? "" : " (no echo; read back)", echo.echoed);
    }
    return 0;
}

// The next or previous item of a selector, skipping items without a text (a performance selector's item
// 0 stands for none).
// The next or previous value of a modifier that moves in steps, as the bank does: raw values ever farther
// from the current one (1, 2, 4, ...) until the echo shows another value. A value the device keeps changes
// nothing at the host, so the first step that shows is the neighbouring value, and the only change made.
int StepModifier(const COptions& o, CSession& session, std::ostream& out, CTarget t, int direction) {
    CValue current =
        session.Explorer().Value(t.dev, t.input.number, t.control.kind, t.control.number, t.index);
    if (!current.present) {
        throw CCtlError{CCtlError::Kind::HostError, t.path + " has no value (the device left it unanswered)"};
    }
    COptions waiting = o;
    waiting.wait = true;
    for (std::int32_t step = 1; step <= 65536; step *= 2) {
        const std::int32_t target = std::clamp(current.raw + direction * step, 0, 65535);
        if (target == current.raw) {
            break;
        }
        session.Subscribe();
        session.Link().Send(
            Encode(MessageId::Modifier, {t.dev, t.input.number, t.control.number, t.index, target, 0}));
        CEcho echo = AwaitEcho(waiting, session, t, false);
        if (echo.value.present && (echo.value.raw != current.raw || echo.value.text != current.text)) {
            PrintValue(o, out, t, echo.value, echo.echoed ? "" : " (no echo; read back)", echo.echoed);
            return 0;
        }
        if (target == 0 || target == 65535) {
            break;
        }
    }
    throw CCtlError{CCtlError::Kind::Unknown,
                    t.path + " has no value " + (direction > 0 ? "after " : "before ") +
                        Quoted(current.text) + (direction > 0 ? " (the last)" : " (the first)")};
}

int Step(const COptions& o, CSession& session, std::ostream& out, int direction) {
    CTarget t;
    try {
        t = Resolve(session, o.args[0], kSelector);
    } catch (const CCtlError& e) {
        if (e.kind != CCtlError::Kind::Unknown) {
            throw;
        }
        try {
            t = Resolve(session, o.args[0], kModifier);
        } catch (const CCtlError&) {
            throw e;
        }
        return StepModifier(o, session, out, t, direction);
    }
    CValue current =
        session.Explorer().Value(t.dev, t.input.number, t.control.kind, t.control.number, t.index);
    if (!current.present) {
        throw CCtlError{CCtlError::Kind::HostError, t.path + " has no value (the device left it unanswered)"};
    }
    session.Explorer().Items(t.dev, t.input.number, t.control, kMaxItemsSearched);
    std::optional<std::int32_t> chosen;
    for (std::int32_t item = current.raw + direction; item >= 0 && item <= t.control.maxItem;
         item += direction) {
        if (!ItemText(t.control, item).empty()) {
            chosen = item;
            break;
        }
    }
    if (!chosen) {
        throw CCtlError{CCtlError::Kind::Unknown,
                        t.path + " has no item " + (direction > 0 ? "after" : "before") + " item " +
                            std::to_string(current.raw) + " " + Quoted(current.text) +
                            (direction > 0 ? " (the last)" : " (the first)")};
    }
    return Choose(o, session, out, t, *chosen, ItemText(t.control, *chosen));
}

// The selector of a device found by its name in any of its inputs ("PlugIn" of a track, "Unload PlugIn" of
// a plug-in).
CTarget DeviceSelector(CSession& session, const std::string& devicePath, const char* name, const char* what) {
    CTarget t;
    t.tree = session.Explorer().Devices();
    const std::string path = IsReadable(devicePath) ? DeviceOfReadable(session, devicePath) : devicePath;
    CDevice& device = *t.tree.Find(ResolveDevice(t.tree, ParseDevicePath(path)).dev);
    session.Explorer().Inputs(device);
    CSegment segment;
    segment.name = name;
    auto found = ControlOfDevice(session, device, segment, kSelector);
    if (!found) {
        throw CCtlError{CCtlError::Kind::Unknown, "\"" + JoinPath(t.tree.DevicePath(device.dev)) + "\" " +
                                                      what + " (it has no \"" + name + "\" selector)"};
    }
    t.dev = device.dev;
    t.input = *found->first;
    t.control = *found->second;
    t.path = ControlPath(t.tree, device.dev, t.input, t.control);
    return t;
}

int Load(const COptions& o, CSession& session, std::ostream& out) {
    CTarget t = DeviceSelector(session, o.args[0], "PlugIn", "is not a track that loads plug-ins");
    const std::int32_t item = ItemOf(session, t, o.args[1]);
    if (item == 0) {
        throw CCtlError{CCtlError::Kind::Unknown, "item 0 of " + t.path + " is the prompt, not a plug-in"};
    }
    return Choose(o, session, out, t, item, ItemText(t.control, item));
}

int Unload(const COptions& o, CSession& session, std::ostream& out) {
    CTarget t = DeviceSelector(session, o.args[0], "Unload PlugIn", "is not a plug-in that can be unloaded");
    return Choose(o, session, out, t, 0, "");
}

// Whether an error says that a device (or its input) went while it was being explored.
bool Vanished(const CCtlError& e) {
    return e.kind == CCtlError::Kind::HostError && (e.hostCode == 3 || e.hostCode == 4);
}

// The devices, their inputs and, with `controls`, the controls of every input. A device that goes while it
// is explored (the tree changes under a watcher) is left out.
CTree Explore(CSession& session, bool controls) {
    CTree tree = session.Explorer().Devices();
    std::vector<std::int32_t> gone;
    for (CDevice& d : tree.devices) {
        try {
            session.Explorer().Inputs(d);
            if (controls) {
                session.Explorer().Controls(d.dev, AllInputs(d));
            }
        } catch (const CCtlError& e) {
            if (!Vanished(e)) {
                throw;
            }
            gone.push_back(d.dev);
        }
    }
    std::erase_if(tree.devices,
                  [&](const CDevice& d) { return std::find(gone.begin(), gone.end(), d.dev) != gone.end(); });
    return tree;
}

// The names of everything, for the pushes.
CTree Names(CSession& session) {
    return Explore(session, true);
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
            const CDeviceChanges changes = Compare(*previous, tree);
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

// Every path the tree has: devices, inputs and controls.
std::vector<std::string> AllPaths(const CTree& tree) {
    std::vector<std::string> paths;
    for (const CDevice& d : tree.devices) {
        std::vector<std::string> names = tree.DevicePath(d.dev);
        if (!names.empty()) {
            paths.push_back(JoinPath(names));
        }
        for (const CInput& in : d.inputs) {
            names.push_back(in.name);
            paths.push_back(JoinPath(names));
            for (const CControl& c : in.controls) {
                paths.push_back(ControlPath(tree, d.dev, in, c));
            }
            names.pop_back();
        }
    }
    return paths;
}

// The path of names of a readable node: "" for the root.
std::string PathOfNode(const CTree& tree, const qvnaming::CPlacedNode& node) {
    std::vector<std::string> names = tree.DevicePath(node.dev);
    const bool device = node.role == qvnaming::Role::Host || node.role == qvnaming::Role::Track ||
                        node.role == qvnaming::Role::PlugIn;
    for (const CInput& in : device ? std::vector<CInput>() : tree.Find(node.dev)->inputs) {
        if (in.number != node.in) {
            continue;
        }
        if (node.kind == 0) {
            names.push_back(in.name);
            break;
        }
        for (const CControl& c : in.controls) {
            if (c.kind == node.kind && c.number == node.number) {
                return ControlPath(tree, node.dev, in, c);
            }
        }
    }
    return JoinPath(names);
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

// A readable path in JSON: null where there is none.
nlohmann::json JsonAddress(const std::string& address) {
    return address.empty() ? nlohmann::json() : nlohmann::json(address);
}

// A readable path at the end of a line for people; it holds no blank, so two set it apart.
std::string Beside(const std::string& address) {
    return address.empty() ? "" : "  " + address;
}

// One control of find or ls: a line for people, or its JSON entry (returned either way).
nlohmann::json ControlEntry(const COptions& o, std::ostream& out, const std::string& path,
                            const std::string& address, const CControl& c) {
    nlohmann::json entry = {{"path", path},
                            {"readable", JsonAddress(address)},
                            {"kind", KindName(c.kind)},
                            {"value", JsonValue(c.kind, c.Value())}};
    if (!o.json) {
        out << path << " (" << KindName(c.kind) << ")";
        if (c.hasValue) {
            out << " = " << ReadableValue(c.kind, c.Value());
        }
        out << Beside(address) << "\n";
    }
    return entry;
}

// Every control whose path or display text holds the text, with its value; "paths" lists every path.
int Find(const COptions& o, CSession& session, std::ostream& out) {
    CTree tree = Names(session);
    if (o.pathsOnly) {
        for (const std::string& path : AllPaths(tree)) {
            out << path << "\n";
        }
        return 0;
    }
    const std::string& text = o.args[0];
    auto holds = [&](const std::optional<std::string>& where) {
        if (!where || text.size() > where->size()) {
            return false;
        }
        for (std::size_t k = 0; k + text.size() <= where->size(); ++k) {
            if (qvclient::SameIgnoringCase(where->substr(k, text.size()), text)) {
                return true;
            }
        }
        return false;
    };
    ReadCaptions(session, tree);
    const CReadableTree readable(tree);
    nlohmann::json found = nlohmann::json::array();
    for (CDevice& d : tree.devices) {
        for (CInput& in : d.inputs) {
            for (CControl& c : in.controls) {
                if (!c.valueRead) {
                    c.SetValue(session.Explorer().Value(d.dev, in.number, c.kind, c.number, 0));
                }
                const std::string path = ControlPath(tree, d.dev, in, c);
                const std::string address = readable.OfControl(d.dev, in.number, c.kind, c.number);
                if (!holds(path) && !holds(address) && !holds(c.text) && !holds(c.text2)) {
                    continue;
                }
                found.push_back(ControlEntry(o, out, path, address, c));
            }
        }
    }
    if (found.empty()) {
        throw CCtlError{CCtlError::Kind::Unknown, "no control's path or value holds \"" + text + "\""};
    }
    if (o.json) {
        out << found.dump(2) << "\n";
    }
    return 0;
}

// One level: a device's inputs and the devices below it, or an input's controls with their values.
int Ls(const COptions& o, CSession& session, std::ostream& out) {
    // Every control is read: a control's readable path depends on the whole tree (titles, repeated names).
    CTree tree = ReadableSource(session);
    const CReadableTree readable(tree);
    const CDevice* device = nullptr;
    std::optional<CSegment> inputSegment;
    const bool byReadable = !o.args.empty() && IsReadable(o.args[0]);
    const std::vector<CSegment> segments =
        o.args.empty() || byReadable ? std::vector<CSegment>() : ParseDevicePath(o.args[0]);
    if (byReadable) {
        const qvnaming::CPlacedNode& node = readable.Find(o.args[0]);
        if (node.kind != 0) {
            throw CCtlError{CCtlError::Kind::Unknown, "\"" + o.args[0] + "\" is a " +
                                                          qvnaming::RoleName(node.role) +
                                                          ", not a device or an input (get reads it)"};
        }
        device = tree.Find(node.dev);
        if (node.role == qvnaming::Role::Input) {
            inputSegment = CSegment{"", node.in, 0};
        }
    } else {
        try {
            device = &ResolveDevice(tree, segments);
        } catch (const CCtlError& e) {
            if (e.kind != CCtlError::Kind::Unknown || segments.empty()) {
                throw;
            }
            try {
                device = &ResolveDevice(tree, std::vector<CSegment>(segments.begin(), segments.end() - 1));
            } catch (const CCtlError&) {
                throw e;
            }
            inputSegment = segments.back();
        }
    }
    CDevice& d = *tree.Find(device->dev);
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::string> names = tree.DevicePath(d.dev);
    if (inputSegment) {
        CInput& in = const_cast<CInput&>(ResolveInput(d, *inputSegment));
        for (CControl& c : in.controls) {
            if (!c.valueRead) {
                c.SetValue(session.Explorer().Value(d.dev, in.number, c.kind, c.number, 0));
            }
            list.push_back(ControlEntry(o, out, ControlPath(tree, d.dev, in, c),
                                        readable.OfControl(d.dev, in.number, c.kind, c.number), c));
        }
    } else {
        for (const CInput& in : d.inputs) {
            names.push_back(in.name);
            const std::string path = JoinPath(names);
            names.pop_back();
            const std::string address = readable.OfInput(d.dev, in.number);
            if (o.json) {
                list.push_back({{"path", path}, {"readable", JsonAddress(address)}, {"kind", "input"}});
            } else {
                out << path << " (input)\n";
            }
        }
        for (const CDevice* child : tree.Children(d.dev)) {
            CDevice& c = *tree.Find(child->dev);
            const std::string address = readable.OfDevice(c.dev);
            if (o.json) {
                list.push_back({{"path", JoinPath(tree.DevicePath(c.dev))},
                                {"readable", JsonAddress(address)},
                                {"kind", "device"},
                                {"name", c.inputs.empty() ? std::string() : c.inputs.front().name}});
            } else {
                out << DeviceLabel(tree, c) << " (device)\n";
            }
        }
    }
    if (o.json) {
        out << list.dump(2) << "\n";
    }
    return 0;
}

void Signal(CSession& session, std::int32_t value) {
    session.Link().Send(Encode(MessageId::Signal, {kSignalLearning, value}));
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

}  // namespace

int RunCommand(const COptions& o, std::ostream& out, const std::atomic<bool>& stop) {
    switch (o.command) {
        case Command::None:
            throw CCtlError{CCtlError::Kind::Usage, Usage()};
        case Command::Help:
            out << Manual();
            return 0;
        case Command::Version:
            out << Version();
            return 0;
        case Command::Completion:
            out << BashCompletion();
            return 0;
        case Command::Snapshot:
            return RunSnapshot(o, out);
        default:
            break;
    }
    CSession session(o);
    switch (o.command) {
        case Command::Ls:
            return Ls(o, session, out);
        case Command::Find:
            return Find(o, session, out);
        case Command::Next:
            return Step(o, session, out, 1);
        case Command::Prev:
            return Step(o, session, out, -1);
        case Command::Load:
            return Load(o, session, out);
        case Command::Unload:
            return Unload(o, session, out);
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
        default:
            break;
    }
    return 0;
}

}  // namespace qvctl
