// Readable, stable OSC addresses for a published host: one segment per name, escaped by one reversible rule,
// and the layout that places tracks, plug-ins, inputs and controls in one tree. quorvantis-bridge serves it;
// quorvantis-ctl can link it to name things the same way.
#pragma once

#include <chai/wire/protocol.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvnaming {

// A name as one address segment: a space becomes '_'; '_', '%', the characters OSC reserves (# * , / ? [ ] {
// }), control bytes, DEL and every byte from 0x80 become %XX; an empty name is "%".
std::string EscapeName(std::string_view name);
// The name back from a segment; empty when the segment is not one EscapeName makes.
std::optional<std::string> UnescapeSegment(std::string_view segment);

// Segments of an address: "/a/b" -> {"a", "b"}; "/" and "" -> {}. Empty segments ("//") are kept, so that
// such an address resolves to nothing.
std::vector<std::string> SplitAddress(std::string_view address);

// Hands out unique segments among the children of one node: the first taker of a segment keeps it, later ones
// get ".2", ".3", ... (growing past any that are taken).
class CSiblingNames {
  public:
    explicit CSiblingNames(std::set<std::string> reserved = {}) : m_used(std::move(reserved)) {}
    std::string Claim(const std::string& segment);
    const std::set<std::string>& Used() const { return m_used; }

  private:
    std::set<std::string> m_used;
};

enum class Role {
    Host,
    Track,
    PlugIn,
    Input,
    Tempo,
    Bank,
    Performance,
    Load,
    Position,
    Program,
    Unload,
    Parameter,
    Control,
};
const char* RoleName(Role role);

// The kinds of controls, as the protocol table has them.
inline constexpr std::int32_t kModifier = CPNS::Osc::kKindModifier;
inline constexpr std::int32_t kSelector = CPNS::Osc::kKindSelector;
inline constexpr std::int32_t kText = CPNS::Osc::kKindText;

// What the layout needs to know of a host's tree.
struct CLayoutControl {
    std::int32_t kind = 0;
    std::int32_t number = 0;
    std::string name;
    bool caption = false;  // a text control that carries no value
};
struct CLayoutInput {
    std::int32_t number = 0;
    std::string name;
    std::vector<CLayoutControl> controls;  // in the input's order
};
struct CLayoutDevice {
    std::int32_t dev = 0;
    std::int32_t parent = 0;  // 0 for a root
    std::string name;
    std::vector<CLayoutInput> inputs;  // in creation order
};
struct CLayoutHost {
    std::vector<CLayoutDevice> devices;  // parents before children, children in creation order
};

// One node of the readable tree: a device, an input (dev and in set, kind 0) or a control (kind set).
struct CPlacedNode {
    std::string address;  // "/Keys/Synth/Parameters/Cutoff"; "" for the top
    Role role = Role::Control;
    std::size_t host = 0;
    std::int32_t dev = 0;
    std::int32_t in = 0;
    std::int32_t kind = 0;
    std::int32_t number = 0;
    std::string description;  // a device's or input's caption texts, a control's name
};

// One device's own nodes at `address` ("" for the top): the device, its inputs and their controls, not its
// child devices; `depth` 0 is a root, 1 a track, 2 a plug-in. `names` holds the segments that the node's
// children may not take (the reserved top segments for a root at the top) and takes the ones placed here,
// so that the child devices, which come after, claim theirs from it. Parents come before their children.
void PlaceDevice(const CLayoutDevice& device, std::size_t host, const std::string& address, int depth,
                 CSiblingNames& names, std::vector<CPlacedNode>& out);
// The text a child device at `depth` is named by: a plug-in's title (the first caption of its first input
// with a name), when `title` gives one, else its device name.
const std::string& DeviceName(const std::string& name, const std::string* title, int depth);
// The title of a device, as DeviceName takes it; nullptr when it has none.
const std::string* Title(const CLayoutDevice& device);
// Each host's root segments, in its roots' order, from their names: {{""}} when one host with one root
// stands at the top. Keeps a host's `preferred` segment as Layout does.
std::vector<std::vector<std::string>> RootSegments(const std::vector<std::vector<std::string>>& rootNames,
                                                   const std::set<std::string>& reservedTop,
                                                   const std::vector<std::string>& preferred = {});

// Places every device, input and control of the hosts. With one host that has one root, the root's tracks
// stand at the top; otherwise each root stands under its own name. A device holds the controls of its first
// input, a node per further input and its child devices; a root holds all its inputs as nodes. A plug-in is
// named by its caption (its title), else by its device name. Top-level segments in `reservedTop` are never
// given to a host's node. Parents come before their children in the result.
// With several hosts, `preferred[h]` is the segment host h had before: it keeps it while its engine keeps its
// name, so that one host coming or going does not rename another.
std::vector<CPlacedNode> Layout(const std::vector<CLayoutHost>& hosts,
                                const std::set<std::string>& reservedTop,
                                const std::vector<std::string>& preferred = {});

}  // namespace qvnaming
