// The readable address space of every mirrored host: the layout of the naming library over the mirrors'
// complete devices, each control's value sub-addresses, and the bridge's own nodes. Laid out again whenever a
// host's tree changes, it says which nodes came, went or changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "mirror.h"
#include "values.h"

namespace qvbridge {

inline constexpr const char* kBridgeNode = "/bridge";
inline constexpr const char* kLearningNode = "/bridge/learning";
inline constexpr const char* kLearnNode = "/bridge/learn";

struct CNode {
    enum class Kind { Container, Control, Learning, Learn };
    std::string address;  // "/" for the top
    Kind kind = Kind::Container;
    std::string role;  // QV_ROLE
    std::size_t host = 0;
    std::int32_t dev = 0, in = 0, controlKind = 0, number = 0;  // controls
    Sub sub = Sub::Own;
    std::string description;
    std::vector<std::string> children;  // addresses, in order
};

using CControlKey = std::tuple<std::size_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>;

class CAddressSpace {
  public:
    struct CDiff {
        std::vector<std::string> added;    // new nodes whose parent is not new
        std::vector<std::string> removed;  // gone nodes whose parent is not gone
        std::vector<std::string> changed;  // nodes whose attributes other than the value changed
        bool Empty() const { return added.empty() && removed.empty() && changed.empty(); }
    };

    CAddressSpace();
    CDiff Rebuild(const std::vector<const CMirror*>& mirrors);

    const CNode* Find(const std::string& address) const;
    // A control's own address; nullptr when it is not laid out.
    const std::string* AddressOf(const CControlKey& key) const;
    std::size_t Size() const { return m_nodes.size(); }

  private:
    std::unordered_map<std::string, CNode> m_nodes;
    std::map<CControlKey, std::string> m_controls;
    std::unordered_map<std::string, std::string> m_signatures;
};

// The address of a node's parent ("/" for a top node).
std::string ParentOf(const std::string& address);

}  // namespace qvbridge
