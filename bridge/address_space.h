// The readable address space of every mirrored host: the layout of the naming library over the mirrors'
// complete devices, each control's value sub-addresses, and the bridge's own nodes. Laid out again whenever a
// host's tree changes, it says which nodes came, went or changed. The nodes are kept from one layout to the
// next and only what differs is made again, so that a layout of a large tree costs little more than the
// naming library's pass over it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "mirror.h"
#include "values.h"

namespace qvbridge {

inline constexpr const char* kBridgeNode = "/bridge";
inline constexpr const char* kLearningNode = "/bridge/learning";
inline constexpr const char* kLearnNode = "/bridge/learn";
inline constexpr const char* kSnapshotCurrentNode = "/bridge/snapshot/current";
inline constexpr const char* kSnapshotSelectNode = "/bridge/snapshot/select";

struct CNode {
    enum class Kind { Container, Control, Learning, Learn, Snapshot, Midi };
    std::string address;  // "/" for the top
    Kind kind = Kind::Container;
    std::string role;  // QV_ROLE
    std::size_t host = 0;
    std::int32_t dev = 0, in = 0, controlKind = 0, number = 0;  // controls
    Sub sub = Sub::Own;
    std::string description;
    std::vector<std::string> children;  // addresses, in order
    // The layout's own bookkeeping: what PATH_CHANGED compares besides the role and description (a control's
    // type and items), and the layouts that last placed and first made the node.
    std::string shape;
    std::uint64_t seen = 0, born = 0;
};

using CControlKey = std::tuple<std::size_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>;
// A device as the layout follows it from one layout to the next: host, dev and title (a host may give a
// device number again to another plug-in).
using CDeviceKey = std::tuple<std::size_t, std::int32_t, std::string>;

class CAddressSpace {
  public:
    struct CDiff {
        std::vector<std::string> added;    // new nodes whose parent is not new
        std::vector<std::string> removed;  // gone nodes whose parent is not gone
        std::vector<std::string> changed;  // nodes whose attributes other than the value changed
        // Devices (tracks, plug-ins) that moved, old address first, in an order that can be applied in turn
        // (each new address is free when its turn comes); what is below them moved with them.
        std::vector<std::pair<std::string, std::string>> renamed;
        bool Empty() const { return added.empty() && removed.empty() && changed.empty() && renamed.empty(); }
    };

    CAddressSpace();
    // Loop thread; takes each mirror's lock in turn, for a moment at a time.
    // `snapshots`: the names of the saved snapshots, each a node under /bridge/snapshot.
    CDiff Rebuild(const std::vector<const CMirror*>& mirrors, const std::vector<std::string>& snapshots = {});

    const CNode* Find(const std::string& address) const;
    // The addresses an OSC address pattern matches, in the tree's order, at most `limit` (past it, limit + 1).
    std::vector<std::string> Match(std::string_view pattern, std::size_t limit) const;
    // A control's own address; nullptr when it is not laid out.
    const std::string* AddressOf(const CControlKey& key) const;
    std::size_t Size() const { return m_nodes.size(); }
    // Lays out the MIDI nodes (/bridge/midi) from the next layout on.
    void ServeMidi(bool on) { m_serveMidi = on; }

  private:
    // Puts `want` at its address under `parent` (nullptr for the top), in place of what is there; says
    // what changed or came in `diff`.
    CNode* Put(CNode&& want, CNode* parent, CDiff& diff);
    // The snapshot nodes under /bridge: the commands, and each snapshot with its recall trigger.
    void PlaceSnapshots(const std::vector<std::string>& snapshots, CNode* bridgeNode,
                        std::vector<CNode*>& placed, CDiff& diff);
    // Forgets the control that the node at `address` named, unless another took the key since.
    void Unname(const CNode& node);
    // Finds the devices that moved since the last layout and says so in `diff` in place of their removal
    // and addition.
    void FindRenames(std::map<CDeviceKey, std::string>&& devices, CDiff& diff);

    std::unordered_map<std::string, CNode> m_nodes;
    std::map<CControlKey, std::string> m_controls;
    std::vector<CNode*> m_placed;  // the last layout's devices, inputs and controls (not the sub-addresses)
    std::uint64_t m_pass = 0;      // layouts made
    bool m_serveMidi = false;
    std::vector<std::string> m_unplaced;          // during a layout: sub-addresses that may have gone
    std::vector<std::string> m_hostSegments;      // each host's top segment once it had one (several hosts)
    std::map<CDeviceKey, std::string> m_devices;  // each track and plug-in's address
};

// The address of a node's parent ("/" for a top node).
std::string ParentOf(const std::string& address);

}  // namespace qvbridge
