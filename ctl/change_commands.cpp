#include "command_families.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "address.h"
#include "name_lookup.h"
#include "output.h"
#include "readable.h"
#include "roles.h"
#include "targets.h"

namespace qvctl::cmd {

using Clock = std::chrono::steady_clock;
using CPNS::Osc::Encode;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;
using namespace std::chrono_literals;

// Selector items read to find one by its text.
constexpr std::int32_t kMaxItemsSearched = 4096;

namespace {

// What a selection does to the tree: a load adds a device, an unload takes one away, a performance switch
// replaces the track's plug-ins. Known by the selector's role.
enum class CTreeChange { None, Load, Unload, Switch };

CTreeChange ChangeOf(const CTarget& t) {
    const CDevice* device = t.tree.Find(t.dev);
    if (device == nullptr) {
        return CTreeChange::None;
    }
    std::size_t input = 0;
    while (input < device->inputs.size() && device->inputs[input].number != t.input.number) {
        ++input;
    }
    switch (qvclient::RoleOf(t.tree.Depth(t.dev), input, t.control.kind, t.control.number)) {
        case qvnaming::Role::Load:
            return CTreeChange::Load;
        case qvnaming::Role::Unload:
            return CTreeChange::Unload;
        case qvnaming::Role::Performance:
            return CTreeChange::Switch;
        default:
            return CTreeChange::None;
    }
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

}  // namespace

// Sends the selection of `item` and reports what became of it: the echo, and for a load, an unload or a
// performance switch, the devices that came and went.
int Choose(const COptions& o, CSession& session, std::ostream& out, const CTarget& t, std::int32_t item,
           const std::string& itemText) {
    const CTreeChange change = ChangeOf(t);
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
    qvclient::CDeviceChanges changes;
    CTree after;
    if (echo.declared) {
        after = Outline(session);
        changes = qvclient::CompareDevices(before, after);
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
        nlohmann::json j = JsonTargetValue(t, echo.value);
        j["echo"] = echo.echoed;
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

}  // namespace qvctl::cmd
