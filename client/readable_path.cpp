/*
 * Turns names into address segments and back, and lays out hosts as one flat list of nodes with
 * unique addresses. Layout groups each host's devices by parent in a CPlacer, has RootSegments
 * settle the top segments, then starts Place once for each root. Place puts down a device's own
 * nodes through PlaceDevice and recurses into its children. A CSiblingNames goes along for the
 * children of each node: whoever claims a segment first gets it plain, so the order of placing
 * decides the addresses, and a change of that order renames nodes.
 */
#include "readable_path.h"

#include <map>

#include "roles.h"

namespace qvnaming {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Tells whether a byte may not stand as itself in a segment. Space (0x20) falls under the range
// test too, so both callers have to treat it apart.
bool Escaped(unsigned char c) {
    switch (c) {
        case '_':
        case '%':
        case '#':
        case '*':
        case ',':
        case '/':
        case '?':
        case '[':
        case ']':
        case '{':
        case '}':
            return true;
        default:
            return c < 0x21 || c >= 0x7F;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // lower case is not made by EscapeName, so it does not name anything
}

}  // namespace

// "A/B 1" becomes "A%2FB_1". The lone "%" for an empty name cannot be mistaken for an escape,
// which has two digits after it.
std::string EscapeName(std::string_view name) {
    if (name.empty()) {
        return "%";
    }
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        // Tested before Escaped, which is true for a space as well and would make it "%20" instead
        // of "_".
        if (c == ' ') {
            out += '_';
        } else if (Escaped(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Accepts just what EscapeName produces, so two different segments cannot mean the same name.
// "%2F" gives "/", while "%41" is refused because "A" stands as itself, and "%20" because a space
// is written "_".
std::optional<std::string> UnescapeSegment(std::string_view segment) {
    if (segment == "%") {
        return std::string();
    }
    if (segment.empty()) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(segment.size());
    for (std::size_t k = 0; k < segment.size(); ++k) {
        auto c = static_cast<unsigned char>(segment[k]);
        if (c == '_') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the segment: in "a%4" the "%" is at 1, and 1 + 2 reaches
            // the size 3, so it is refused.
            if (k + 2 >= segment.size()) {
                return std::nullopt;
            }
            int hi = HexValue(segment[k + 1]);
            int lo = HexValue(segment[k + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            auto byte = static_cast<unsigned char>(hi * 16 + lo);
            if (!Escaped(byte) || byte == ' ') {
                return std::nullopt;  // one spelling per name: what may stand as itself must
            }
            out += static_cast<char>(byte);
            k += 2;
        } else if (Escaped(c)) {
            // A reserved or non-printing byte standing raw, such as "#" or a space, which
            // EscapeName would have replaced.
            return std::nullopt;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The leading slash is optional, so "a/b" splits like "/a/b". A trailing slash leaves an empty
// last segment: "/a/" gives {"a", ""}.
std::vector<std::string> SplitAddress(std::string_view address) {
    std::vector<std::string> out;
    if (address.empty() || address == "/") {
        return out;
    }
    std::size_t pos = address[0] == '/' ? 1 : 0;
    while (true) {
        std::size_t slash = address.find('/', pos);
        out.emplace_back(
            address.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) {
            break;
        }
        pos = slash + 1;
    }
    return out;
}

// Three claims of "EQ" give "EQ", "EQ.2" and "EQ.3". If a sibling really named "EQ.2" claimed
// first, the second "EQ" becomes "EQ.3" instead. The set's insert both tests and takes the
// segment, so a result is reserved as soon as it is returned.
std::string CSiblingNames::Claim(const std::string& segment) {
    if (m_used.insert(segment).second) {
        return segment;
    }
    for (int n = 2;; ++n) {
        std::string candidate = segment + "." + std::to_string(n);
        if (m_used.insert(candidate).second) {
            return candidate;
        }
    }
}

// Control leaves the switch for the shared return at the end, which also serves a value outside
// the enum. Without a default case, a compiler that checks enum switches can report a role added
// without a name.
const char* RoleName(Role role) {
    switch (role) {
        case Role::Host:
            return "host";
        case Role::Track:
            return "track";
        case Role::PlugIn:
            return "plugin";
        case Role::Input:
            return "input";
        case Role::Tempo:
            return "tempo";
        case Role::Bank:
            return "bank";
        case Role::Performance:
            return "performance";
        case Role::Load:
            return "load";
        case Role::Position:
            return "position";
        case Role::Program:
            return "program";
        case Role::Unload:
            return "unload";
        case Role::Parameter:
            return "parameter";
        case Role::Control:
            break;
    }
    return "control";
}

namespace {

// What a control stands for, from where it is: the depth of its device (0 the engine, 1 a track, 2 a plug-in)
// and which input of the device holds it.
Role ControlRole(int depth, std::size_t inputIndex, const CLayoutControl& c) {
    return qvclient::RoleOf(depth, inputIndex, c.kind, c.number);
}

std::string Captions(const CLayoutInput& input) {
    std::string text;
    for (const CLayoutControl& c : input.controls) {
        if (c.caption) {
            text += (text.empty() ? "" : ", ") + c.name;
        }
    }
    return text;
}

}  // namespace

// The pointer leads into the device's own control, so it holds as long as the device lives and its
// controls are not changed. Later inputs are not looked at, even when the first has no caption.
const std::string* Title(const CLayoutDevice& device) {
    if (!device.inputs.empty()) {
        for (const CLayoutControl& c : device.inputs[0].controls) {
            if (c.caption && !c.name.empty()) {
                return &c.name;
            }
        }
    }
    return nullptr;
}

// Returns a reference to one of its arguments, so the string passed must outlive the use of the
// result. Roots and tracks (depth 0 and 1) keep their device name even when they have a title.
const std::string& DeviceName(const std::string& name, const std::string* title, int depth) {
    return depth >= 2 && title != nullptr ? *title : name;
}

namespace {

CPlacedNode Node(const std::string& address, Role role, std::size_t host, std::int32_t dev, std::int32_t in,
                 std::int32_t kind, std::int32_t number) {
    CPlacedNode n;
    n.address = address;
    n.role = role;
    n.host = host;
    n.dev = dev;
    n.in = in;
    n.kind = kind;
    n.number = number;
    return n;
}

void PlaceControls(const CLayoutDevice& device, const CLayoutInput& input, std::size_t inputIndex,
                   std::size_t host, const std::string& address, int depth, CSiblingNames& names,
                   std::vector<CPlacedNode>& out) {
    // Captions are passed over before Claim, so they take no segment: a caption "Cutoff" does not
    // push a control "Cutoff" to "Cutoff.2". The captions' text reaches the tree through the
    // description of their device or input.
    for (const CLayoutControl& c : input.controls) {
        if (c.caption) {
            continue;
        }
        CPlacedNode n =
            Node(address + "/" + names.Claim(EscapeName(c.name)), ControlRole(depth, inputIndex, c), host,
                 device.dev, input.number, c.kind, c.number);
        n.description = c.name;
        out.push_back(std::move(n));
    }
}

// Places the devices of one host. It keeps pointers to the host's devices and a reference to the
// result list, so both must outlive it and the device list must not change meanwhile.
class CPlacer {
  public:
    CPlacer(const CLayoutHost& host, std::size_t index, std::vector<CPlacedNode>& out)
        : m_index(index), m_out(out) {
        for (const CLayoutDevice& d : host.devices) {
            m_children[d.parent].push_back(&d);
        }
    }

    std::vector<const CLayoutDevice*> Roots() const {
        // A device whose parent number is neither 0 nor that of a placed device is not reached
        // from here and gets no node.
        auto it = m_children.find(0);
        return it == m_children.end() ? std::vector<const CLayoutDevice*>{} : it->second;
    }

    // The device at `address`, already claimed by its parent; `names` holds what its node's children may not
    // take (the reserved top segments for a root at the top).
    void Place(const CLayoutDevice& device, const std::string& address, int depth, CSiblingNames names) {
        if (!m_placed.insert(device.dev).second || depth > 16) {
            return;  // a parent loop, or a tree deeper than any host makes
        }
        // The device's own inputs and controls claim before its child devices. A plug-in named
        // "Volume" on a track with a control "Volume" therefore becomes "Volume.2", and the
        // control keeps the plain segment.
        PlaceDevice(device, m_index, address, depth, names, m_out);
        auto it = m_children.find(device.dev);
        if (it == m_children.end()) {
            return;
        }
        for (const CLayoutDevice* child : it->second) {
            // Children claim in the order of the host's device list. Each starts with an empty set
            // of names for its own children, as segments need to differ just among siblings.
            std::string segment = names.Claim(EscapeName(DeviceName(child->name, Title(*child), depth + 1)));
            Place(*child, address + "/" + segment, depth + 1, CSiblingNames());
        }
    }

  private:
    std::size_t m_index;
    std::vector<CPlacedNode>& m_out;
    std::map<std::int32_t, std::vector<const CLayoutDevice*>> m_children;
    // Device numbers already placed; a number met again is not placed a second time, which ends a
    // parent loop.
    std::set<std::int32_t> m_placed;
};

// "EQ" or "EQ.N": a segment that CSiblingNames may have made of `base`.
bool NumberedFrom(const std::string& segment, const std::string& base) {
    if (segment == base) {
        return true;
    }
    // There must be at least one character after the dot: for base "EQ", "EQ." has size 3 and is
    // refused, while "EQ.2" has size 4 and goes on to the digit test.
    if (segment.size() <= base.size() + 1 || segment.compare(0, base.size(), base) != 0 ||
        segment[base.size()] != '.') {
        return false;
    }
    return segment.find_first_not_of("0123456789", base.size() + 1) == std::string::npos;
}

}  // namespace

void PlaceDevice(const CLayoutDevice& device, std::size_t host, const std::string& address, int depth,
                 CSiblingNames& names, std::vector<CPlacedNode>& out) {
    CPlacedNode node = Node(address,
                            depth == 0   ? Role::Host
                            : depth == 1 ? Role::Track
                                         : Role::PlugIn,
                            host, device.dev, 0, 0, 0);
    // A root is described by its name. A track or plug-in gets the captions of its first input,
    // and its name when these give no text.
    node.description = device.inputs.empty() || depth == 0 ? device.name : Captions(device.inputs[0]);
    if (node.description.empty()) {
        node.description = device.name;
    }
    out.push_back(std::move(node));

    for (std::size_t k = 0; k < device.inputs.size(); ++k) {
        const CLayoutInput& input = device.inputs[k];
        // The first input of a track or plug-in gets no node of its own: its controls stand
        // directly under the device and claim from the set shared with further inputs and child
        // devices. At depth 0 this is skipped, so a root's first input becomes a node like the
        // others.
        if (k == 0 && depth > 0) {
            PlaceControls(device, input, k, host, address, depth, names, out);
            continue;
        }
        std::string inputAddress = address + "/" + names.Claim(EscapeName(input.name));
        CPlacedNode in = Node(inputAddress, Role::Input, host, device.dev, input.number, 0, 0);
        in.description = Captions(input);
        if (in.description.empty()) {
            in.description = input.name;
        }
        out.push_back(std::move(in));
        // The controls of an input with its own node are siblings just among themselves, so they
        // start from an empty set.
        CSiblingNames inner;
        PlaceControls(device, input, k, host, inputAddress, depth, inner, out);
    }
}

// Works in two passes, so that kept segments are taken before new ones are handed out. With two
// hosts both named "Live" and preferred {"", "Live"}, the second host keeps "Live" and the first
// gets "Live.2", although it comes first.
std::vector<std::vector<std::string>> RootSegments(const std::vector<std::vector<std::string>>& rootNames,
                                                   const std::set<std::string>& reservedTop,
                                                   const std::vector<std::string>& preferred) {
    std::vector<std::vector<std::string>> out(rootNames.size());
    if (rootNames.size() == 1 && rootNames[0].size() == 1) {
        out[0] = {""};
        return out;
    }
    CSiblingNames top(reservedTop);
    std::vector<std::string> kept(rootNames.size());
    for (std::size_t h = 0; h < rootNames.size() && h < preferred.size(); ++h) {
        // Claim stands last because it takes the segment, which must not happen before the other
        // tests pass. A preferred segment that no longer fits the root's name is dropped, and so
        // is one for a host with several roots, where one segment could not serve them all.
        if (rootNames[h].size() == 1 && !preferred[h].empty() &&
            NumberedFrom(preferred[h], EscapeName(rootNames[h][0])) &&
            top.Claim(preferred[h]) == preferred[h]) {
            kept[h] = preferred[h];
        }
    }
    for (std::size_t h = 0; h < rootNames.size(); ++h) {
        for (const std::string& name : rootNames[h]) {
            out[h].push_back(!kept[h].empty() ? kept[h] : top.Claim(EscapeName(name)));
        }
    }
    return out;
}

std::vector<CPlacedNode> Layout(const std::vector<CLayoutHost>& hosts,
                                const std::set<std::string>& reservedTop,
                                const std::vector<std::string>& preferred) {
    std::vector<CPlacedNode> out;
    std::vector<CPlacer> placers;
    placers.reserve(hosts.size());
    std::vector<std::vector<std::string>> rootNames(hosts.size());
    for (std::size_t h = 0; h < hosts.size(); ++h) {
        placers.emplace_back(hosts[h], h, out);
        for (const CLayoutDevice* root : placers[h].Roots()) {
            rootNames[h].push_back(root->name);
        }
    }
    std::vector<std::vector<std::string>> segments = RootSegments(rootNames, reservedTop, preferred);
    // With an empty address the root's children start at "/Track". They are then the top level
    // themselves, so the reserved segments go to Place here; in the other case RootSegments has
    // already kept the roots clear of them.
    if (hosts.size() == 1 && rootNames[0].size() == 1) {
        placers[0].Place(*placers[0].Roots()[0], "", 0, CSiblingNames(reservedTop));
        return out;
    }
    for (std::size_t h = 0; h < hosts.size(); ++h) {
        auto roots = placers[h].Roots();
        for (std::size_t r = 0; r < roots.size(); ++r) {
            // Index r fits both lists because rootNames was filled from the same Roots() in the
            // same order.
            placers[h].Place(*roots[r], "/" + segments[h][r], 0, CSiblingNames());
        }
    }
    return out;
}

}  // namespace qvnaming
