// The OSCQuery form of the address space: a node and its contents as JSON, with the current values from the
// mirrors, and the value of one node.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "address_space.h"

namespace qvbridge {

// The bridge's own state that its nodes show.
struct CBridgeState {
    bool learning = false;
    std::string learn;  // the address of the last control announced while learning
};

struct CNamespaceView {
    const CAddressSpace& space;
    const std::vector<const CMirror*>& mirrors;
    const CBridgeState& state;
};

// The node's attributes, and with `contents` its children's, recursively.
nlohmann::ordered_json NodeJson(const CNamespaceView& view, const CNode& node, bool contents);
// The node's current value; nothing for containers, write-only nodes and controls without a value.
std::optional<CValue> NodeValue(const CNamespaceView& view, const CNode& node);
// The value as JSON.
nlohmann::ordered_json ValueJson(const CValue& value);

}  // namespace qvbridge
