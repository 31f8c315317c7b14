// The bridge's readable paths ("/Keys/Synth/Parameters/Cutoff") of the tree quorvantis-ctl reads, placed by
// the bridge's own naming library so that both programs give every control the same address.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "readable_path.h"
#include "tree.h"

namespace qvctl {

class CReadableTree {
  public:
    // The tree's devices with their inputs and controls; a text control counts as a caption (the title that
    // names a plug-in) when its value was read and the device left it unanswered.
    explicit CReadableTree(const CTree& tree);

    // The node at a readable address: exactly, else without regard to case when only one matches. Throws
    // CCtlError (Unknown) naming close addresses when there is none.
    const qvnaming::CPlacedNode& Find(const std::string& address) const;
    // The readable address of a device; of an input, "" where its controls stand under its device (a track's
    // or plug-in's first input).
    std::string OfDevice(std::int32_t dev) const;
    std::string OfInput(std::int32_t dev, std::int32_t in) const;
    // The readable address of a control, "" when it has none (a caption).
    std::string OfControl(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number) const;

  private:
    std::vector<qvnaming::CPlacedNode> m_nodes;
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>, std::string> m_controls;
    std::map<std::tuple<std::int32_t, bool, std::int32_t>, std::string> m_holders;  // (dev, an input, in)
};

// Whether a PATH is a readable one rather than one of device names.
inline bool IsReadable(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

}  // namespace qvctl
