// The bridge's MIDI nodes in the address space: /bridge/midi with learn (write a path to learn it; reads the
// path being learnt), forget (write a path) and mappings (the map file's text, read-only).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "address_space.h"
#include "namespace_json.h"
#include "values.h"

namespace qvbridge::midi {

inline constexpr const char* kMidiNode = "/bridge/midi";
inline constexpr const char* kMidiLearnNode = "/bridge/midi/learn";
inline constexpr const char* kMidiForgetNode = "/bridge/midi/forget";
inline constexpr const char* kMidiMappingsNode = "/bridge/midi/mappings";

// The container first, then its children.
std::vector<CNode> Nodes();
// OSCQuery attributes and the value of a MIDI node.
void NodeAttributes(nlohmann::ordered_json& j, const CNamespaceView& view, const CNode& node);
std::optional<CValue> NodeValueOf(const CNamespaceView& view, const CNode& node);

}  // namespace qvbridge::midi
