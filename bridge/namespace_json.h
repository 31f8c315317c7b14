// The OSCQuery form of the address space: a node and its contents as JSON, with the current values from the
// mirrors, and the value of one node.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "address_space.h"

namespace qvbridge {

namespace midi {
class CMidiService;
}

// The bridge's own state that its nodes show.
struct CBridgeState {
    bool learning = false;
    std::string learn;     // the address of the last control announced while learning
    std::string snapshot;  // the snapshot recalled last
    const std::vector<std::string>* snapshots = nullptr;  // the snapshots' names, in order
    const midi::CMidiService* midi = nullptr;             // MIDI controllers, when the bridge serves them
};

struct CNamespaceView {
    const CAddressSpace& space;
    const std::vector<const CMirror*>& mirrors;
    const CBridgeState& state;
};

inline constexpr int kAllLevels = -1;

// What a write to a control's own address does: set a value; act each time (an impulse: unload); act on the
// item written, never on the current one (load); nothing (a control that takes no change).
enum class Action { Value, Trigger, Choice, None };
Action ActionOf(const CNode& node);

// The node's attributes, and with `contents` its children's, recursively. `depth` (>= 0) bounds how many
// levels below the node are given: a node whose children are left out has no CONTENTS and says in QV_CUT how
// many it has. kAllLevels gives the whole subtree, as standard clients expect. A control's value
// sub-addresses are its children only with `subs`. Runs on the bridge's thread.
// The same as text, appended to `out` as it is made (no tree is built): byte for byte NodeJson's dump(), with
// the members of `extra` (an object) after the node's own.
void WriteNodeJson(std::string& out, const CNamespaceView& view, const CNode& node, bool contents,
                   int depth = kAllLevels, bool subs = false, const nlohmann::ordered_json* extra = nullptr);
// The same text a slice at a time, so that a large host's tree goes out in pieces between which the bridge
// serves others: the text of the node as WriteNodeJson gives it (contents, to `depth`), written from the
// tree as it is at each slice. Where the tree changed between slices, the text shows it as it was when each
// part was written: nodes gone by then are left out, nodes that came into a part already written are not in.
class CNamespaceStream {
  public:
    CNamespaceStream(const CNamespaceView& view, std::string address, int depth, bool subs,
                     std::optional<nlohmann::ordered_json> extra = std::nullopt);
    ~CNamespaceStream();
    CNamespaceStream(const CNamespaceStream&) = delete;
    CNamespaceStream& operator=(const CNamespaceStream&) = delete;
    // The next slice, about `bytes` long (one node more at most), in place of what `out` held; false once
    // the whole text is written (this slice being the last).
    bool Next(std::string& out, std::size_t bytes);

  private:
    struct CState;
    CNamespaceView m_view;
    std::string m_address;
    int m_depth;
    bool m_subs;
    std::optional<nlohmann::ordered_json> m_extra;
    std::string m_buffer;
    std::unique_ptr<CState> m_state;
};

nlohmann::ordered_json NodeJson(const CNamespaceView& view, const CNode& node, bool contents,
                                int depth = kAllLevels, bool subs = false);
// The node's current value; nothing for containers, write-only nodes and controls without a value.
std::optional<CValue> NodeValue(const CNamespaceView& view, const CNode& node);
// The value as JSON.
nlohmann::ordered_json ValueJson(const CValue& value);

}  // namespace qvbridge
