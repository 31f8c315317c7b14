// What quorvantis-ctl's commands share: the control a path names (resolved by device names or by a readable
// path), the tree read as far as a command needs it, and how a value, a device and a path are shown.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "address.h"
#include "readable_path.h"
#include "session.h"
#include "tree.h"

namespace qvctl::cmd {

struct CTarget {
    CTree tree;
    std::int32_t dev = 0;
    CInput input;
    CControl control;
    std::int32_t index = 0;
    std::string path;
};

std::vector<CInput*> AllInputs(CDevice& device);
// What the readable paths depend on besides the controls: the values of the text controls (a caption names
// its plug-in).
void ReadCaptions(CSession& session, CTree& tree);
// The whole tree with what its readable paths depend on.
CTree ReadableSource(CSession& session);
// The device a readable path names, as "#N" for the paths of device names.
std::string DeviceOfReadable(CSession& session, const std::string& text);
// A control found in one input only of the device: DEVICE/CONTROL, for paths without the input.
std::optional<std::pair<CInput*, const CControl*>> ControlOfDevice(CSession& session, CDevice& device,
                                                                   const CSegment& control,
                                                                   std::int32_t wanted);
// Finds a control by its path (of device names, or readable): the device list, then only the inputs and
// controls on the way.
CTarget Resolve(CSession& session, const std::string& text, std::int32_t wanted);
// The control is of the kind the command changes, and has the index.
void CheckTarget(const CInput& input, const CControl& control, std::int32_t index, std::int32_t wanted);
// A control's value in JSON, with the control it is of.
nlohmann::json JsonTargetValue(const CTarget& t, const CValue& value);
void PrintValue(const COptions& o, std::ostream& out, const CTarget& t, const CValue& value, const char* note,
                std::optional<bool> echoed);

// Whether an error says that a device (or its input) went while it was being explored.
bool Vanished(const CCtlError& e);
// The devices, their inputs and, with `controls`, the controls of every input. A device that goes while it
// is explored (the tree changes under a watcher) is left out.
CTree Explore(CSession& session, bool controls);
// The devices and their inputs, without controls: enough to name a device and what it holds.
CTree Outline(CSession& session);
// The names of everything, for the pushes.
CTree Names(CSession& session);

// "Keys/PlugIn 1 ("EQ")": a device's path and the name of its first input (a plug-in's own name).
std::string DeviceLabel(const CTree& tree, const CDevice& d);
nlohmann::json JsonDevices(const CTree& tree, const std::vector<const CDevice*>& devices);
// Every path the tree has: devices, inputs and controls.
std::vector<std::string> AllPaths(const CTree& tree);
// The path of names of a readable node: "" for the root.
std::string PathOfNode(const CTree& tree, const qvnaming::CPlacedNode& node);

}  // namespace qvctl::cmd
