#include "address_space.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "layout.h"
#include "midi/midi_nodes.h"
#include "osc_pattern.h"

namespace qvbridge {

std::string ParentOf(const std::string& address) {
    std::size_t slash = address.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : address.substr(0, slash);
}

namespace {

// What PATH_CHANGED looks at in a control beside its role and description: its type and its items.
std::string Shape(const CMirrorControl* control, Sub sub) {
    if (control == nullptr) {
        return {};
    }
    std::string s = std::string(TypeOf(*control, sub)) + '\x1f' + std::to_string(control->maxItem);
    for (const auto& item : control->items) {
        s += '\x1f';
        s += item.value_or("");
    }
    return s;
}

bool SameShown(const CNode& a, const CNode& b) {
    return a.role == b.role && a.description == b.description && a.shape == b.shape;
}

CControlKey KeyOf(const CNode& n) {
    return {n.host, n.dev, n.in, n.controlKind, n.number};
}

bool NamesControl(const CNode& n) {
    return n.kind == CNode::Kind::Control && n.sub == Sub::Own;
}

std::string_view ParentView(std::string_view address) {
    std::size_t slash = address.rfind('/');
    return slash == 0 || slash == std::string_view::npos ? std::string_view("/") : address.substr(0, slash);
}

}  // namespace

CAddressSpace::CAddressSpace() {
    Rebuild({});
}

CAddressSpace::CDiff CAddressSpace::Rebuild(const std::vector<const CMirror*>& mirrors,
                                            const std::vector<std::string>& snapshots) {
    std::vector<qvnaming::CLayoutHost> hosts(mirrors.size());
    for (std::size_t h = 0; h < mirrors.size(); ++h) {
        // Devices are shown once read whole; their children wait with them.
        hosts[h] = mirrors[h]->Read([](const CMirrorState& s) { return qvclient::LayoutOf(s, true); });
    }
    m_hostSegments.resize(mirrors.size());
    std::vector<qvnaming::CPlacedNode> placed =
        qvnaming::Layout(hosts, qvclient::ReservedTop(), m_hostSegments);
    for (const qvnaming::CPlacedNode& p : placed) {
        if (p.role == qvnaming::Role::Host && !p.address.empty()) {
            m_hostSegments[p.host] = p.address.substr(1);  // kept while the host is away
        }
    }

    ++m_pass;
    CDiff diff;
    std::vector<CNode*> placedNow;
    placedNow.reserve(placed.size() + 4);
    std::unordered_map<std::string_view, CNode*> containers;  // by address, for their children
    std::map<CDeviceKey, std::string> devices;

    // A host's node shows whether the host answers: PATH_CHANGED when that changes.
    auto hostShape = [&](std::size_t host) {
        return mirrors[host]->Read([](const CMirrorState& s) { return std::string(s.stale ? "stale" : ""); });
    };
    CNode top;
    top.address = "/";
    top.role = "root";
    top.description = "quorvantis-bridge";
    for (const qvnaming::CPlacedNode& p : placed) {
        if (p.address.empty()) {
            top.role = qvnaming::RoleName(p.role);
            top.description = p.description;
            if (p.role == qvnaming::Role::Host) {
                top.host = p.host;
                top.shape = hostShape(p.host);
            }
        }
    }
    CNode* root = Put(std::move(top), nullptr, diff);
    placedNow.push_back(root);
    containers.emplace(root->address, root);

    // A control has up to four nodes: room for them all at once, rather than the table growing in steps.
    if (const std::size_t wanted = placed.size() * 4;
        static_cast<float>(wanted) > static_cast<float>(m_nodes.bucket_count()) * m_nodes.max_load_factor()) {
        m_nodes.reserve(wanted);
    }
    for (qvnaming::CPlacedNode& p : placed) {
        if (p.address.empty()) {
            continue;
        }
        auto parentAt = containers.find(ParentView(p.address));
        CNode* parent = parentAt != containers.end() ? parentAt->second : nullptr;
        const char* role = qvnaming::RoleName(p.role);
        if (p.kind == 0) {
            if (p.role == qvnaming::Role::Track || p.role == qvnaming::Role::PlugIn) {
                devices.emplace(CDeviceKey(p.host, p.dev, p.description), p.address);
            }
            CNode n;
            n.address = std::move(p.address);
            n.role = role;
            n.host = p.host;
            n.dev = p.dev;
            n.in = p.in;
            n.description = p.description;
            if (p.role == qvnaming::Role::Host) {
                n.shape = hostShape(p.host);
            }
            CNode* put = Put(std::move(n), parent, diff);
            placedNow.push_back(put);
            containers.emplace(put->address, put);
            continue;
        }
        // What the mirror knows of the control: its type and items, and its value sub-addresses.
        std::string shape;
        std::vector<Sub> subs;
        mirrors[p.host]->Read([&](const CMirrorState& s) {
            const CMirrorControl* c = s.Find(p.dev, p.in, p.kind, p.number);
            shape = Shape(c, Sub::Own);
            // Actions have no value to show another way, nor one to set by number.
            const bool action = p.role == qvnaming::Role::Unload || p.role == qvnaming::Role::Load ||
                                p.role == qvnaming::Role::Position;
            if (c != nullptr && !action) {
                subs = SubsOf(*c, p.role == qvnaming::Role::Tempo);
            }
            return 0;
        });
        auto at = m_nodes.find(p.address);
        if (at != m_nodes.end()) {
            CNode& old = at->second;
            if (old.seen != m_pass && NamesControl(old) && old.role == role && old.host == p.host &&
                old.dev == p.dev && old.in == p.in && old.controlKind == p.kind && old.number == p.number &&
                old.description == p.description && old.shape == shape &&
                old.children.size() == subs.size()) {
                // The same control as it was: its sub-addresses are as they were too.
                old.seen = m_pass;
                if (parent != nullptr) {
                    parent->children.push_back(old.address);
                }
                placedNow.push_back(&old);
                continue;
            }
        }
        CNode n;
        n.address = std::move(p.address);
        n.kind = CNode::Kind::Control;
        n.role = role;
        n.host = p.host;
        n.dev = p.dev;
        n.in = p.in;
        n.controlKind = p.kind;
        n.number = p.number;
        n.description = p.description;
        n.shape = std::move(shape);
        CNode* own = Put(std::move(n), parent, diff);
        placedNow.push_back(own);
        std::vector<std::string> subShapes;
        mirrors[p.host]->Read([&](const CMirrorState& s) {
            const CMirrorControl* c = s.Find(p.dev, p.in, p.kind, p.number);
            for (Sub sub : subs) {
                subShapes.push_back(Shape(c, sub));
            }
            return 0;
        });
        for (std::size_t k = 0; k < subs.size(); ++k) {
            CNode v;
            v.address = own->address + "/" + SubName(subs[k]);
            v.kind = CNode::Kind::Control;
            v.role = SubName(subs[k]);
            v.host = own->host;
            v.dev = own->dev;
            v.in = own->in;
            v.controlKind = own->controlKind;
            v.number = own->number;
            v.sub = subs[k];
            v.description = own->description + " (" + SubName(subs[k]) + ")";
            v.shape = std::move(subShapes[k]);
            Put(std::move(v), own, diff);
        }
    }

    CNode bridge;
    bridge.address = kBridgeNode;
    bridge.role = "bridge";
    bridge.description = "the bridge's own controls";
    CNode* bridgeNode = Put(std::move(bridge), root, diff);
    placedNow.push_back(bridgeNode);
    CNode learning;
    learning.address = kLearningNode;
    learning.kind = CNode::Kind::Learning;
    learning.role = "learning";
    learning.description = "global learning on the hosts (1 on, 0 off)";
    placedNow.push_back(Put(std::move(learning), bridgeNode, diff));
    CNode learn;
    learn.address = kLearnNode;
    learn.kind = CNode::Kind::Learn;
    learn.role = "learn";
    learn.description = "the address of the last control touched while learning";
    placedNow.push_back(Put(std::move(learn), bridgeNode, diff));
    PlaceSnapshots(snapshots, bridgeNode, placedNow, diff);
    if (m_serveMidi) {
        std::vector<CNode> midiNodes = midi::Nodes();
        CNode* midiNode = Put(std::move(midiNodes[0]), bridgeNode, diff);
        placedNow.push_back(midiNode);
        for (std::size_t k = 1; k < midiNodes.size(); ++k) {
            placedNow.push_back(Put(std::move(midiNodes[k]), midiNode, diff));
        }
    }

    // What the last layout placed and this one did not, and the sub-addresses that controls no longer have:
    // each subtree reported once at its top. Nothing is erased before the last layout's nodes are looked at.
    std::vector<std::string> gone;
    for (std::string& a : m_unplaced) {
        auto it = m_nodes.find(a);
        if (it != m_nodes.end() && it->second.seen != m_pass) {
            auto parent = m_nodes.find(std::string(ParentView(a)));
            if (parent != m_nodes.end() && parent->second.seen == m_pass) {
                diff.removed.push_back(a);
            }
            gone.push_back(std::move(a));
        }
    }
    m_unplaced.clear();
    for (CNode* n : m_placed) {
        if (n->seen == m_pass) {
            continue;
        }
        auto parent = m_nodes.find(std::string(ParentView(n->address)));
        if (parent != m_nodes.end() && parent->second.seen == m_pass) {
            diff.removed.push_back(n->address);
        }
        if (NamesControl(*n)) {
            Unname(*n);
            for (const std::string& sub : n->children) {
                auto it = m_nodes.find(sub);
                if (it != m_nodes.end() && it->second.seen != m_pass) {
                    gone.push_back(sub);
                }
            }
        }
        gone.push_back(n->address);
    }
    for (const std::string& a : gone) {
        auto it = m_nodes.find(a);
        if (it != m_nodes.end() && it->second.seen != m_pass) {
            m_nodes.erase(it);
        }
    }
    m_placed = std::move(placedNow);
    FindRenames(std::move(devices), diff);
    std::sort(diff.added.begin(), diff.added.end());
    std::sort(diff.removed.begin(), diff.removed.end());
    std::sort(diff.changed.begin(), diff.changed.end());
    return diff;
}

void CAddressSpace::PlaceSnapshots(const std::vector<std::string>& snapshots, CNode* bridgeNode,
                                   std::vector<CNode*>& placed, CDiff& diff) {
    CNode top;
    top.address = std::string(kBridgeNode) + "/snapshot";
    top.role = "snapshots";
    top.description = "saved states of the hosts";
    CNode* topNode = Put(std::move(top), bridgeNode, diff);
    placed.push_back(topNode);
    const std::pair<const char*, const char*> commands[] = {
        {"current", "the snapshot recalled last"},
        {"save", "save everything as the snapshot of this name (s:NAME [s:SUBTREE])"},
        {"recall", "recall the snapshot of this name (s:NAME [f:SECONDS of fade])"},
        {"delete", "delete the snapshot of this name"},
        {"select",
         "recall the snapshot of this number in the list of names (a MIDI program change's target)"}};
    std::set<std::string> reserved;
    for (const auto& [segment, description] : commands) {
        CNode n;
        n.address = topNode->address + "/" + segment;
        n.kind = CNode::Kind::Snapshot;
        n.role = std::string("snapshot-") + segment;
        n.description = description;
        placed.push_back(Put(std::move(n), topNode, diff));
        reserved.insert(segment);
    }
    qvnaming::CSiblingNames names(std::move(reserved));
    for (const std::string& name : snapshots) {
        CNode s;
        s.address = topNode->address + "/" + names.Claim(qvnaming::EscapeName(name));
        s.role = "snapshot";
        s.description = name;
        CNode* snapshot = Put(std::move(s), topNode, diff);
        placed.push_back(snapshot);
        CNode recall;
        recall.address = snapshot->address + "/recall";
        recall.kind = CNode::Kind::Snapshot;
        recall.role = "recall";
        recall.description = "recall \"" + name + "\" (the value: a fade in seconds, 0 at once)";
        placed.push_back(Put(std::move(recall), snapshot, diff));
    }
}

CNode* CAddressSpace::Put(CNode&& want, CNode* parent, CDiff& diff) {
    want.seen = m_pass;
    auto [it, made] = m_nodes.try_emplace(want.address);
    CNode& n = it->second;
    if (made) {
        want.born = m_pass;
        // The top is made with the space; a node whose parent is new comes with its parent.
        if (parent != nullptr && parent->born != m_pass) {
            diff.added.push_back(want.address);
        }
    } else {
        want.born = n.born;
        if (n.seen != m_pass && !SameShown(n, want)) {
            diff.changed.push_back(want.address);
        }
        if (NamesControl(n)) {
            if (!NamesControl(want) || KeyOf(n) != KeyOf(want)) {
                Unname(n);
            }
            // Its sub-addresses go unless they are made again.
            m_unplaced.insert(m_unplaced.end(), n.children.begin(), n.children.end());
        }
    }
    n = std::move(want);
    if (NamesControl(n)) {
        m_controls.insert_or_assign(KeyOf(n), n.address);
    }
    if (parent != nullptr) {
        parent->children.push_back(n.address);
    }
    return &n;
}

namespace {

bool Under(std::string_view address, std::string_view top) {
    return address.starts_with(top) && (address.size() == top.size() || address[top.size()] == '/');
}

}  // namespace

void CAddressSpace::FindRenames(std::map<CDeviceKey, std::string>&& devices, CDiff& diff) {
    std::map<CDeviceKey, std::string> before = std::move(m_devices);
    m_devices = std::move(devices);
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& [key, address] : m_devices) {
        auto old = before.find(key);
        if (old != before.end() && old->second != address) {
            moves.emplace_back(old->second, address);
        }
    }
    if (moves.empty()) {
        return;
    }
    // A device below a moved one moves with it.
    std::vector<std::pair<std::string, std::string>> tops;
    for (const auto& m : moves) {
        bool carried = std::any_of(moves.begin(), moves.end(), [&](const auto& other) {
            return &other != &m && Under(m.first, other.first) && Under(m.second, other.second) &&
                   m.first.substr(other.first.size()) == m.second.substr(other.second.size());
        });
        if (!carried) {
            tops.push_back(m);
        }
    }
    // In an order that can be applied in turn: a move waits for the one that frees its new address. Moves
    // in a ring (two plug-ins swapping names) are announced as removed and added.
    std::vector<std::pair<std::string, std::string>> ordered;
    while (!tops.empty()) {
        auto free = std::find_if(tops.begin(), tops.end(), [&](const auto& m) {
            return std::none_of(tops.begin(), tops.end(), [&](const auto& o) { return o.first == m.second; });
        });
        if (free == tops.end()) {
            for (const auto& m : tops) {
                diff.removed.push_back(m.first);
                diff.added.push_back(m.second);
            }
            break;
        }
        ordered.push_back(*free);
        tops.erase(free);
    }
    auto underAny = [&](const std::string& a, bool from) {
        return std::any_of(ordered.begin(), ordered.end(),
                           [&](const auto& m) { return Under(a, from ? m.first : m.second); });
    };
    // What the layout compared at the moved addresses compared different devices: the moves say it all.
    std::erase_if(diff.removed,
                  [&](const std::string& a) { return underAny(a, true) || underAny(a, false); });
    std::erase_if(diff.added, [&](const std::string& a) { return underAny(a, true) || underAny(a, false); });
    std::erase_if(diff.changed,
                  [&](const std::string& a) { return underAny(a, true) || underAny(a, false); });
    for (std::size_t k = 0; k < ordered.size(); ++k) {
        const auto& [from, to] = ordered[k];
        // What held the new address before, unless an earlier move took it away, goes first.
        const CNode* at = Find(to);
        bool vacated = std::any_of(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(k),
                                   [&](const auto& m) { return m.first == to; });
        if (at != nullptr && at->born != m_pass && !vacated) {
            diff.removed.push_back(to);
        }
        // Plug-ins that went from a moved track go before it moves; those that came to it, after.
        for (const auto& [key, address] : before) {
            if (Under(address, from) && address != from && m_devices.count(key) == 0) {
                diff.removed.push_back(address);
            }
        }
        for (const auto& [key, address] : m_devices) {
            if (Under(address, to) && address != to && before.count(key) == 0) {
                diff.added.push_back(address);
            }
        }
        // What holds the old address now, unless a move brought it, comes after.
        bool filled =
            std::any_of(ordered.begin(), ordered.end(), [&](const auto& m) { return m.second == from; });
        if (Find(from) != nullptr && !filled) {
            diff.added.push_back(from);
        }
    }
    diff.renamed = std::move(ordered);
}

void CAddressSpace::Unname(const CNode& node) {
    auto it = m_controls.find(KeyOf(node));
    if (it != m_controls.end() && it->second == node.address) {
        m_controls.erase(it);
    }
}

const CNode* CAddressSpace::Find(const std::string& address) const {
    // Not `address.empty() ? "/" : address`: that would copy every address looked up.
    auto it = address.empty() ? m_nodes.find("/") : m_nodes.find(address);
    return it == m_nodes.end() ? nullptr : &it->second;
}

std::vector<std::string> CAddressSpace::Match(std::string_view pattern, std::size_t limit) const {
    std::vector<std::string> level{"/"};
    if (!pattern.starts_with('/')) {
        return {};
    }
    pattern.remove_prefix(1);
    while (!level.empty()) {
        std::size_t slash = pattern.find('/');
        std::string_view part = pattern.substr(0, slash);
        std::vector<std::string> next;
        for (const std::string& a : level) {
            const CNode* n = Find(a);
            for (const std::string& child : n != nullptr ? n->children : std::vector<std::string>{}) {
                if (MatchSegment(part, std::string_view(child).substr(child.rfind('/') + 1))) {
                    next.push_back(child);
                    if (next.size() > limit) {
                        return next;
                    }
                }
            }
        }
        level = std::move(next);
        if (slash == std::string_view::npos) {
            break;
        }
        pattern.remove_prefix(slash + 1);
    }
    return level;
}

const std::string* CAddressSpace::AddressOf(const CControlKey& key) const {
    auto it = m_controls.find(key);
    return it == m_controls.end() ? nullptr : &it->second;
}

}  // namespace qvbridge
