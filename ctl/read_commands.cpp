/*
 * Answers the commands that read from the host: a tree of devices, one value, a text search and a
 * listing of one level. Each command but Get builds a CTree through the session, reads values into
 * it where they are wanted, and prints from that tree as JSON or as lines. Find and Ls share
 * ControlEntry, which writes a line for people at once, while JSON entries are gathered and dumped
 * as a single array at the end. Captions have to be in the tree before a CReadableTree is made
 * from it, because that lays out its addresses on construction. Failures leave as CCtlError.
 */
#include "command_families.h"

#include <algorithm>
#include <iostream>

#include "address.h"
#include "name_lookup.h"
#include "output.h"
#include "readable.h"
#include "targets.h"

namespace qvctl::cmd {

// First picks the device numbers to show, then reads inputs, controls and, with o.values, values
// for those devices alone, so a subtree costs fewer exchanges than the whole tree.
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
            // Climbs from each device towards the root and keeps it if the climb meets `top`. With
            // 5 under 3 under 1 and top 1, device 5 goes 5, 3, 1 and is shown. The limit of 64
            // steps ends the climb should parents form a ring.
            for (std::int32_t up = d.dev, hops = 0; up != 0 && hops < 64; ++hops) {
                if (up == top) {
                    shown.push_back(d.dev);
                    break;
                }
                const CDevice* parent = tree.Find(up);
                // A parent that is not in the tree, or a device that is its own parent, gives 0,
                // which ends the climb.
                up = parent != nullptr && parent->parent != up ? parent->parent : 0;
            }
        }
    }
    for (std::int32_t dev : shown) {
        // A reference, so that what is read below lands in the tree that gets printed. Find cannot
        // return null here: each number in `shown` came from tree.devices.
        CDevice& d = *tree.Find(dev);
        // Inputs come before controls: the controls are asked for over AllInputs(d), and the loop
        // below walks d.inputs.
        session.Explorer().Inputs(d);
        session.Explorer().Controls(dev, AllInputs(d));
        for (CInput& in : d.inputs) {
            if (!o.values) {
                continue;
            }
            for (CControl& c : in.controls) {
                c.SetValue(session.Explorer().Value(dev, in.number, c.kind, c.number, 0));
                // Items are read along with values only; without o.values the input was skipped
                // above, whatever o.items says.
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

// Resolves the path to one control and index, then reads it once. A value the device left
// unanswered is thrown as an error, so nothing is printed for it.
int Get(const COptions& o, CSession& session, std::ostream& out) {
    CTarget t = Resolve(session, o.args[0], 0);
    CValue value = session.Explorer().Value(t.dev, t.input.number, t.control.kind, t.control.number, t.index);
    if (!value.present) {
        throw CCtlError{CCtlError::Kind::HostError, t.path + " has no value (the device left it unanswered)"};
    }
    PrintValue(o, out, t, value, "", std::nullopt);
    return 0;
}

namespace {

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
    // Built in both modes, since Find tells from the number of entries whether anything matched,
    // even when only lines are printed.
    nlohmann::json entry = {{"path", path},
                            {"readable", JsonAddress(address)},
                            {"kind", KindName(c.kind)},
                            {"value", JsonValue(c.kind, c.Value())}};
    if (!o.json) {
        out << path << " (" << KindName(c.kind) << ")";
        // A control without a value gets no " = " in its line, while its JSON entry still has the
        // "value" key.
        if (c.hasValue) {
            out << " = " << ReadableValue(c.kind, c.Value());
        }
        out << Beside(address) << "\n";
    }
    return entry;
}

}  // namespace

// Every control whose path or display text holds the text, with its value; "paths" lists every path.
int Find(const COptions& o, CSession& session, std::ostream& out) {
    CTree tree = Names(session);
    // Leaves before o.args[0] is read, as this form uses no search text, and before captions and
    // values are asked for.
    if (o.pathsOnly) {
        for (const std::string& path : AllPaths(tree)) {
            out << path << "\n";
        }
        return 0;
    }
    const std::string& text = o.args[0];
    // Tries each position of `where` as the start of the text, ignoring case: "off" in "Cutoff" is
    // compared at positions 0 to 3 and matches at 3. An absent text matches nothing.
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
    // Must come before the layout on the next line, which decides from the values read which text
    // controls are captions.
    ReadCaptions(session, tree);
    const CReadableTree readable(tree);
    nlohmann::json found = nlohmann::json::array();
    for (CDevice& d : tree.devices) {
        for (CInput& in : d.inputs) {
            for (CControl& c : in.controls) {
                // A value that was read already is kept, which saves an exchange with the host.
                if (!c.valueRead) {
                    c.SetValue(session.Explorer().Value(d.dev, in.number, c.kind, c.number, 0));
                }
                const std::string path = ControlPath(tree, d.dev, in, c);
                const std::string address = readable.OfControl(d.dev, in.number, c.kind, c.number);
                // The display texts are searched too, so the value has to be read before this
                // test, even for a control whose path turns out to match.
                if (!holds(path) && !holds(address) && !holds(c.text) && !holds(c.text2)) {
                    continue;
                }
                found.push_back(ControlEntry(o, out, path, address, c));
            }
        }
    }
    // No match is an error in JSON mode as well; an empty array is not printed.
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
        // A kind other than 0 marks a control, which has no level below it to list.
        if (node.kind != 0) {
            throw CCtlError{CCtlError::Kind::Unknown, "\"" + o.args[0] + "\" is a " +
                                                          qvnaming::RoleName(node.role) +
                                                          ", not a device or an input (get reads it)"};
        }
        device = tree.Find(node.dev);
        if (node.role == qvnaming::Role::Input) {
            // The address has already settled which input is meant, so the segment carries its
            // number and no name.
            inputSegment = CSegment{"", node.in, 0};
        }
    } else {
        try {
            // The whole path is first tried as a device. If that is unknown, the last segment is
            // taken as an input of the device named by the rest: "Keys/Main" lists a device Main
            // under Keys if there is one, else the input Main of Keys.
            device = &ResolveDevice(tree, segments);
        } catch (const CCtlError& e) {
            // Other kinds of error are passed on unchanged. The check for empty segments also
            // keeps end() - 1 below valid.
            if (e.kind != CCtlError::Kind::Unknown || segments.empty()) {
                throw;
            }
            try {
                device = &ResolveDevice(tree, std::vector<CSegment>(segments.begin(), segments.end() - 1));
            } catch (const CCtlError&) {
                // Reports the path as it was typed. A bare throw here would pass on the inner
                // error, which is about the shortened path.
                throw e;
            }
            inputSegment = segments.back();
        }
    }
    CDevice& d = *tree.Find(device->dev);
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::string> names = tree.DevicePath(d.dev);
    if (inputSegment) {
        // The cast lets SetValue store into the input; d itself is not const.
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
            // The input's name is added to the device's path for one JoinPath and taken off again,
            // so the next input starts from the device's path.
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
                // The name is that of the device's first input; the check keeps front() from being
                // called on an empty list.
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

}  // namespace qvctl::cmd
