// The address space's layout pass: each host's complete devices read from its mirror, laid out by the naming
// library under the top, each control with its value sub-addresses, the bridge's own nodes (its snapshot and
// MIDI nodes), and what went since the last layout. A device that neither moved nor changed keeps its nodes.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "address_space.h"
#include "address_space_parts.h"
#include "layout.h"
#include "midi/midi_nodes.h"

namespace qvbridge {

namespace {

// What PATH_CHANGED looks at in a control beside its role and description: its type letter, then a digest
// of its items (a selector's items are kept by the mirror already), which its sub-addresses share.
std::string Shape(const CMirrorControl* control) {
    if (control == nullptr) {
        return {};
    }
    CDigest d;
    d.Int(control->maxItem);
    for (const auto& item : control->items) {
        d.Int(item.has_value() ? 1 : 0);
        d.Bytes(item.value_or(""));
    }
    std::string shape(1 + sizeof d.h, TypeOf(*control, Sub::Own)[0]);
    std::memcpy(shape.data() + 1, &d.h, sizeof d.h);
    return shape;
}

// Everything a device's own nodes are made of: its name, inputs and controls, and what their shapes and
// sub-addresses come from.
std::uint64_t DigestOf(const CMirrorDevice& device) {
    CDigest d;
    d.Bytes(device.name);
    for (const CMirrorInput& i : device.inputs) {
        d.Int(i.number);
        d.Bytes(i.name);
        d.Int(static_cast<std::int64_t>(i.controls.size()));
        for (const CMirrorControl& c : i.controls) {
            d.Int(c.kind);
            d.Int(c.number);
            d.Int((c.Caption() ? 1 : 0) | (c.hasValue ? 2 : 0));
            d.Bytes(c.name);
            d.Int(c.maxItem);
            d.Int(static_cast<std::int64_t>(c.items.size()));
            for (const auto& item : c.items) {
                d.Int(item.has_value() ? 1 : 0);
                d.Bytes(item.value_or(""));
            }
        }
    }
    return d.h;
}

std::string_view ParentView(std::string_view address) {
    std::size_t slash = address.rfind('/');
    return slash == 0 || slash == std::string_view::npos ? std::string_view("/") : address.substr(0, slash);
}

std::string_view SegmentOf(std::string_view address) {
    return address.substr(address.rfind('/') + 1);
}

}  // namespace

// What a layout reads of a complete device from the mirror, without its controls.
struct CAddressSpace::CDeviceInfo {
    std::int32_t dev = 0;
    std::int32_t parent = 0;
    std::string name;
    std::optional<std::string> title;  // a plug-in's title: its first input's first caption with a name
    std::uint64_t digest = 0;
    std::vector<std::size_t> children;  // places of its child devices in the host's list, in order
    std::size_t nodes = 0;              // nodes it will have, at most
};

CAddressSpace::CDiff CAddressSpace::Rebuild(const std::vector<const CMirror*>& mirrors,
                                            const std::vector<std::string>& snapshots) {
    ++m_pass;
    m_laidOut = 0;
    m_spent = 0;
    const bool trusted = m_cutShort;  // the devices laid out last time are taken as they were
    m_pending = false;
    m_cutShort = false;
    CDiff diff;
    // Each host's complete devices (shown once read whole; their children wait with them), and each
    // device's digest, under the mirror's lock for this read alone.
    std::vector<std::vector<CDeviceInfo>> hosts(mirrors.size());
    std::vector<bool> stale(mirrors.size());
    // The nodes the table will hold once every device known now is read (a control's own, not its
    // sub-addresses): those read, and for each device not read
    // yet as many as the devices of its depth that were read have on average (a host's plug-ins are alike,
    // and read after its tracks), so that the table is sized once, early, rather than rehashed at a million
    // nodes.
    std::size_t known = 64;
    for (std::size_t h = 0; h < mirrors.size(); ++h) {
        mirrors[h]->Read([&](const CMirrorState& s) {
            stale[h] = s.stale;
            std::unordered_map<std::int32_t, std::size_t> depthOf;
            std::map<std::size_t, std::array<std::size_t, 3>> byDepth;  // nodes read, devices read, not read
            for (const CMirrorDevice& d : s.devices) {
                auto parent = depthOf.find(d.parent);
                const std::size_t depth = parent == depthOf.end() ? 0 : parent->second + 1;
                depthOf.emplace(d.dev, depth);
                std::size_t nodes = 1, indexed = 1;
                for (const CMirrorInput& i : d.inputs) {
                    nodes += 1 + 4 * i.controls.size();  // a control has up to four nodes
                    indexed += 1 + i.controls.size();
                }
                auto& counts = byDepth[depth];
                if (d.complete) {
                    counts[0] += indexed;
                    ++counts[1];
                } else {
                    ++counts[2];
                }
                if (!d.complete) {
                    continue;
                }
                CDeviceInfo info;
                info.dev = d.dev;
                info.parent = d.parent;
                info.name = d.name;
                if (!d.inputs.empty()) {
                    for (const CMirrorControl& c : d.inputs[0].controls) {
                        if (c.Caption() && !c.name.empty()) {
                            info.title = c.name;
                            break;
                        }
                    }
                }
                auto laid = trusted ? m_laid.find({h, d.dev}) : m_laid.end();
                info.digest = laid != m_laid.end() && laid->second.seen + 1 == m_pass ? laid->second.digest
                                                                                      : DigestOf(d);
                info.nodes = nodes;
                hosts[h].push_back(std::move(info));
            }
            for (const auto& [depth, counts] : byDepth) {
                known += counts[0] + (counts[1] == 0 ? 0 : counts[2] * (counts[0] / counts[1]));
            }
            return 0;
        });
        std::unordered_map<std::int32_t, std::size_t> at;
        for (std::size_t k = 0; k < hosts[h].size(); ++k) {
            at.emplace(hosts[h][k].dev, k);
        }
        for (std::size_t k = 0; k < hosts[h].size(); ++k) {
            auto parent = at.find(hosts[h][k].parent);
            if (hosts[h][k].parent != 0 && parent != at.end()) {
                hosts[h][parent->second].children.push_back(k);
            }
        }
    }
    if (known > m_index.Room()) {
        m_index.Reserve(std::max(known, m_index.Size() * 2));
        m_controls.Reserve(std::max(known, m_controls.Size() * 2));
    }

    std::vector<std::vector<std::string>> rootNames(mirrors.size());
    for (std::size_t h = 0; h < hosts.size(); ++h) {
        for (const CDeviceInfo& d : hosts[h]) {
            if (d.parent == 0) {
                rootNames[h].push_back(d.name);
            }
        }
    }
    m_hostSegments.resize(mirrors.size());
    const std::set<std::string>& reservedTop = qvclient::ReservedTop();
    std::vector<std::vector<std::string>> rootSegments =
        qvnaming::RootSegments(rootNames, reservedTop, m_hostSegments);
    const bool oneRoot = rootSegments.size() == 1 && rootSegments[0].size() == 1;

    CNode top;
    top.address = "/";
    top.role = "root";
    top.description = "quorvantis-bridge";
    if (oneRoot) {
        top.role = qvnaming::RoleName(qvnaming::Role::Host);
        top.description = rootNames[0][0];
        top.shape = stale[0] ? "stale" : "";
    }
    const std::uint32_t root = Put(std::move(top), kNone, diff);

    std::map<CDeviceKey, std::string> renamable;
    for (std::size_t h = 0; h < hosts.size(); ++h) {
        std::size_t r = 0;
        std::set<std::int32_t> visited;
        for (std::size_t k = 0; k < hosts[h].size(); ++k) {
            if (hosts[h][k].parent != 0) {
                continue;
            }
            const std::string& segment = rootSegments[h][r++];
            if (!oneRoot) {
                m_hostSegments[h] = segment;  // kept while the host is away
            }
            Visit(mirrors, h, hosts[h], k, oneRoot ? "" : "/" + segment, 0, root,
                  oneRoot ? qvnaming::CSiblingNames(reservedTop) : qvnaming::CSiblingNames(), visited, diff,
                  renamable);
        }
    }

    // The bridge's own nodes.
    std::vector<std::uint32_t> fixedBefore = std::move(m_fixed);
    m_fixed.clear();
    CNode bridge;
    bridge.address = kBridgeNode;
    bridge.role = "bridge";
    bridge.description = "the bridge's own controls";
    const std::uint32_t bridgeNode = Put(std::move(bridge), root, diff);
    m_fixed.push_back(bridgeNode);
    CNode learning;
    learning.address = kLearningNode;
    learning.kind = CNode::Kind::Learning;
    learning.role = "learning";
    learning.description = "global learning on the hosts (1 on, 0 off)";
    m_fixed.push_back(Put(std::move(learning), bridgeNode, diff));
    CNode learn;
    learn.address = kLearnNode;
    learn.kind = CNode::Kind::Learn;
    learn.role = "learn";
    learn.description = "the address of the last control touched while learning";
    m_fixed.push_back(Put(std::move(learn), bridgeNode, diff));
    PlaceSnapshots(snapshots, bridgeNode, diff);
    if (m_serveMidi) {
        std::vector<CNode> midiNodes = midi::Nodes();
        const std::uint32_t midiNode = Put(std::move(midiNodes[0]), bridgeNode, diff);
        m_fixed.push_back(midiNode);
        for (std::size_t k = 1; k < midiNodes.size(); ++k) {
            m_fixed.push_back(Put(std::move(midiNodes[k]), midiNode, diff));
        }
    }
    m_gone.insert(m_gone.end(), fixedBefore.begin(), fixedBefore.end());

    // The devices not laid out this time go with their nodes.
    for (auto it = m_laid.begin(); it != m_laid.end();) {
        if (it->second.seen == m_pass) {
            ++it;
            continue;
        }
        if (!it->second.address.empty()) {
            m_gone.push_back(it->second.node);
        }
        m_gone.insert(m_gone.end(), it->second.owned.begin(), it->second.owned.end());
        it = m_laid.erase(it);
    }

    // What went: each subtree reported once at its top. Nothing is erased before every node is looked at.
    std::vector<std::uint32_t> gone;
    std::unordered_set<std::uint32_t> goneSet;
    auto goes = [&](std::uint32_t id) {
        if (id < m_store.size() && !At(id).address.empty() && IdOf(At(id).address) == id &&
            At(id).seen != m_pass && goneSet.insert(id).second) {
            gone.push_back(id);
        }
    };
    for (std::uint32_t id : m_gone) {
        goes(id);
    }
    m_gone.clear();
    for (std::uint32_t id : gone) {
        const CNode& n = At(id);
        const std::uint32_t parent = IdOf(ParentView(n.address));
        if (parent != kNone && goneSet.count(parent) == 0) {
            diff.removed.push_back(n.address);
        }
    }
    for (std::uint32_t id : gone) {
        CNode& n = At(id);
        if (NamesControl(n)) {
            Unname(n);
            m_subNodes -= n.subs.size();  // with their control
        }
        ForgetSubs(id);
        m_index.Erase(n.address);
        n = CNode();
        m_free.push_back(id);
    }
    FindRenames(std::move(renamable), diff);
    // Taken on trust and none left out: the next layout digests every device again.
    m_pending = trusted && !m_cutShort;
    std::sort(diff.added.begin(), diff.added.end());
    std::sort(diff.removed.begin(), diff.removed.end());
    std::sort(diff.changed.begin(), diff.changed.end());
    return diff;
}

void CAddressSpace::Visit(const std::vector<const CMirror*>& mirrors, std::size_t host,
                          const std::vector<CDeviceInfo>& devices, std::size_t at, const std::string& address,
                          int depth, std::uint32_t parent, qvnaming::CSiblingNames names,
                          std::set<std::int32_t>& visited, CDiff& diff,
                          std::map<CDeviceKey, std::string>& renamable) {
    const CDeviceInfo& info = devices[at];
    if (!visited.insert(info.dev).second || depth > 16) {
        return;  // a parent loop, or a tree deeper than any host makes
    }
    auto [it, made] = m_laid.try_emplace({host, info.dev});
    if (made && m_budget != 0 && m_spent != 0 && m_spent + info.nodes > m_budget) {
        // Past this layout's share: it comes, with what is below it, in the next (its name is claimed).
        m_laid.erase(it);
        m_cutShort = true;
        return;
    }
    if (made) {
        m_spent += info.nodes;
    }
    CLaidDevice& laid = it->second;
    std::uint32_t node = kNone;
    if (!made && laid.seen != m_pass && laid.address == address && laid.depth == depth &&
        laid.digest == info.digest) {
        // Neither moved nor changed: its own nodes are as they were.
        node = address.empty() ? parent : laid.node;
        CNode& n = At(node);
        n.seen = m_pass;
        n.children.Assign(laid.direct);
        if (depth == 0 && !address.empty()) {
            std::string shape = mirrors[host]->Read(
                [](const CMirrorState& s) { return std::string(s.stale ? "stale" : ""); });
            if (shape != n.shape) {
                diff.changed.push_back(n.address);
                n.shape = std::move(shape);
            }
        }
        if (!address.empty()) {
            Adopt(At(parent), node);
        }
        for (std::uint32_t child : laid.direct) {
            names.Claim(std::string(SegmentOf(At(child).address)));
        }
        laid.seen = m_pass;
    } else if (LayOut(*mirrors[host], host, info, laid, address, depth, parent, names, diff)) {
        node = laid.node;
    } else {
        return;
    }
    if (depth >= 1) {
        renamable.emplace(CDeviceKey(host, info.dev, At(node).description), address);
    }
    for (std::size_t k : info.children) {
        const CDeviceInfo& child = devices[k];
        const std::string* title = child.title ? &*child.title : nullptr;
        std::string segment =
            names.Claim(qvnaming::EscapeName(qvnaming::DeviceName(child.name, title, depth + 1)));
        Visit(mirrors, host, devices, k, address + "/" + segment, depth + 1, node, qvnaming::CSiblingNames(),
              visited, diff, renamable);
    }
}

bool CAddressSpace::LayOut(const CMirror& mirror, std::size_t host, const CDeviceInfo& info,
                           CLaidDevice& laid, const std::string& address, int depth, std::uint32_t parent,
                           qvnaming::CSiblingNames& names, CDiff& diff) {
    ++m_laidOut;
    std::vector<std::uint32_t> ownedBefore = std::move(laid.owned);
    const std::uint32_t nodeBefore = laid.address.empty() ? kNone : laid.node;
    laid.owned.clear();
    laid.direct.clear();
    const bool found = mirror.Read([&](const CMirrorState& s) {
        const CMirrorDevice* d = s.Find(info.dev);
        if (d == nullptr) {
            return false;  // gone since it was read: laid out no more
        }
        std::vector<qvnaming::CPlacedNode> placed;
        qvnaming::PlaceDevice(qvclient::LayoutOf(*d), host, address, depth, names, placed);
        std::uint32_t self = parent;  // the top, for a root at the top
        if (!address.empty()) {
            qvnaming::CPlacedNode& p = placed[0];
            CNode n;
            n.address = std::move(p.address);
            n.role = qvnaming::RoleName(p.role);
            n.host = static_cast<std::uint32_t>(p.host);
            n.dev = p.dev;
            n.description = p.description;
            if (p.role == qvnaming::Role::Host) {
                n.shape = s.stale ? "stale" : "";
            }
            self = Put(std::move(n), parent, diff);
        }
        for (std::size_t k = 1; k < placed.size(); ++k) {
            qvnaming::CPlacedNode& p = placed[k];
            const std::uint32_t container = IdOf(ParentView(p.address));
            const char* role = qvnaming::RoleName(p.role);
            std::uint32_t id = kNone;
            if (p.kind == 0) {
                CNode n;
                n.address = std::move(p.address);
                n.role = role;
                n.host = static_cast<std::uint32_t>(p.host);
                n.dev = p.dev;
                n.in = p.in;
                n.description = p.description;
                id = Put(std::move(n), container, diff);
            } else {
                // What the mirror knows of the control: its type and items, and its value sub-addresses.
                const CMirrorControl* c = s.Find(p.dev, p.in, p.kind, p.number);
                std::string shape = Shape(c);
                CSubList subs;
                // Actions have no value to show another way, nor one to set by number.
                const bool action = p.role == qvnaming::Role::Unload || p.role == qvnaming::Role::Load ||
                                    p.role == qvnaming::Role::Position;
                if (c != nullptr && !action) {
                    for (Sub sub : SubsOf(*c, p.role == qvnaming::Role::Tempo)) {
                        subs.push_back(sub);
                    }
                }
                const std::uint32_t was = IdOf(p.address);
                if (was != kNone) {
                    CNode& old = At(was);
                    if (old.seen != m_pass && NamesControl(old) && old.role == role && old.host == p.host &&
                        old.dev == p.dev && old.in == p.in && old.controlKind == p.kind &&
                        old.number == p.number && old.description == p.description && old.shape == shape &&
                        old.subs == subs) {
                        // The same control as it was: its sub-addresses are as they were too.
                        old.seen = m_pass;
                        if (container != kNone) {
                            Adopt(At(container), was);
                        }
                        id = was;
                    }
                }
                if (id == kNone) {
                    CNode n;
                    n.address = std::move(p.address);
                    n.kind = CNode::Kind::Control;
                    n.role = role;
                    n.host = static_cast<std::uint32_t>(p.host);
                    n.dev = p.dev;
                    n.in = p.in;
                    n.controlKind = p.kind;
                    n.number = p.number;
                    n.description = p.description;
                    n.shape = std::move(shape);
                    n.subs = subs;
                    id = Put(std::move(n), container, diff);
                }
            }
            laid.owned.push_back(id);
            if (container == self) {
                laid.direct.push_back(id);
            }
        }
        laid.node = self;
        return true;
    });
    if (!found) {
        laid.owned = std::move(ownedBefore);
        return false;
    }
    laid.address = address;
    laid.depth = depth;
    laid.digest = info.digest;
    laid.seen = m_pass;
    // What it had before and did not place again.
    m_gone.insert(m_gone.end(), ownedBefore.begin(), ownedBefore.end());
    if (nodeBefore != kNone) {
        m_gone.push_back(nodeBefore);
    }
    return true;
}

void CAddressSpace::PlaceSnapshots(const std::vector<std::string>& snapshots, std::uint32_t bridgeNode,
                                   CDiff& diff) {
    CNode top;
    top.address = std::string(kBridgeNode) + "/snapshot";
    top.role = "snapshots";
    top.description = "saved states of the hosts";
    const std::uint32_t topNode = Put(std::move(top), bridgeNode, diff);
    m_fixed.push_back(topNode);
    const std::pair<const char*, const char*> commands[] = {
        {"current", "the snapshot recalled last"},
        {"save", "save everything as the snapshot of this name (s:NAME [s:SUBTREE])"},
        {"recall", "recall the snapshot of this name (s:NAME [f:SECONDS of fade])"},
        {"delete", "delete the snapshot of this name"},
        {"select",
         "recall the snapshot of this number in the list of names (a MIDI program change's target)"}};
    std::set<std::string> reserved;
    const std::string base = At(topNode).address;
    for (const auto& [segment, description] : commands) {
        CNode n;
        n.address = base + "/" + segment;
        n.kind = CNode::Kind::Snapshot;
        n.role = std::string("snapshot-") + segment;
        n.description = description;
        m_fixed.push_back(Put(std::move(n), topNode, diff));
        reserved.insert(segment);
    }
    qvnaming::CSiblingNames names(std::move(reserved));
    for (const std::string& name : snapshots) {
        CNode s;
        s.address = base + "/" + names.Claim(qvnaming::EscapeName(name));
        s.role = "snapshot";
        s.description = name;
        const std::uint32_t snapshot = Put(std::move(s), topNode, diff);
        m_fixed.push_back(snapshot);
        CNode recall;
        recall.address = At(snapshot).address + "/recall";
        recall.kind = CNode::Kind::Snapshot;
        recall.role = "recall";
        recall.description = "recall \"" + name + "\" (the value: a fade in seconds, 0 at once)";
        m_fixed.push_back(Put(std::move(recall), snapshot, diff));
    }
}

}  // namespace qvbridge
