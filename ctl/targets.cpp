#include "targets.h"

#include <algorithm>
#include <charconv>

#include "output.h"
#include "readable.h"

namespace qvctl::cmd {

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

namespace {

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

}  // namespace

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

nlohmann::json JsonTargetValue(const CTarget& t, const CValue& value) {
    return {{"path", t.path},
            {"dev", t.dev},
            {"in", t.input.number},
            {"kind", KindName(t.control.kind)},
            {"number", t.control.number},
            {"index", t.index},
            {"value", JsonValue(t.control.kind, value)}};
}

void PrintValue(const COptions& o, std::ostream& out, const CTarget& t, const CValue& value, const char* note,
                std::optional<bool> echoed) {
    if (o.json) {
        nlohmann::json j = JsonTargetValue(t, value);
        if (echoed) {
            j["echo"] = *echoed;
        }
        out << j.dump() << "\n";
    } else {
        out << t.path << " = " << ReadableValue(t.control.kind, value) << note << "\n";
    }
}

CTree Outline(CSession& session) {
    return Explore(session, false);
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
    tree.Reindex();
    return tree;
}

// The names of everything, for the pushes.
CTree Names(CSession& session) {
    return Explore(session, true);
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

}  // namespace qvctl::cmd
