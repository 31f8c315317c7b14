/*
 * Builds the tree of addresses the bridge offers from what the host mirrors hold, and tells how it
 * differs from the tree before. Rebuild copies the complete devices into layout input, turns the
 * placed nodes into a map keyed by address, adds the bridge's own nodes, then compares a signature
 * of each node with those kept from the last call. The stored maps are replaced only after that
 * comparison, and Find and AddressOf read them. A host is known throughout by its position in the
 * mirrors list.
 */
#include "address_space.h"

#include <algorithm>
#include <set>

#include "readable_path.h"

namespace qvbridge {

// Cuts at the last slash: "/a/b" gives "/a", while "/a", "/" and a text without a slash give "/".
// The root is thus its own parent.
std::string ParentOf(const std::string& address) {
    std::size_t slash = address.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : address.substr(0, slash);
}

namespace {

// The parent has to be in the map already: if it is not, the node is still stored, but no children
// list names it. So parents go in first.
void AddChild(std::unordered_map<std::string, CNode>& nodes, CNode node) {
    std::string parent = ParentOf(node.address);
    auto it = nodes.find(parent);
    if (it != nodes.end()) {
        it->second.children.push_back(node.address);
    }
    std::string address = node.address;
    nodes.emplace(std::move(address), std::move(node));
}

// What PATH_CHANGED reports: everything of a node but its value and its children.
std::string Signature(const CNode& node, const CMirrorControl* control) {
    // The separator keeps fields apart, so text that moves from the role into the description
    // still alters the signature.
    std::string s = node.role + '\x1f' + node.description;
    if (control != nullptr) {
        s += '\x1f' + std::string(TypeOf(*control, node.sub)) + '\x1f' + std::to_string(control->maxItem);
        for (const auto& item : control->items) {
            s += '\x1f' + item.value_or("");
        }
    }
    return s;
}

}  // namespace

// With no mirrors this leaves the root and the bridge's own nodes, so lookups work before any host
// is known.
CAddressSpace::CAddressSpace() {
    Rebuild({});
}

CAddressSpace::CDiff CAddressSpace::Rebuild(const std::vector<const CMirror*>& mirrors) {
    // One entry per mirror, even without a complete device, so that a placed node's host number
    // also indexes mirrors.
    std::vector<qvnaming::CLayoutHost> hosts(mirrors.size());
    for (std::size_t h = 0; h < mirrors.size(); ++h) {
        mirrors[h]->Read([&](const CMirrorState& s) {
            for (const CMirrorDevice& d : s.devices) {
                if (!d.complete) {
                    continue;  // shown once read whole; its children wait with it
                }
                qvnaming::CLayoutDevice ld;
                ld.dev = d.dev;
                ld.parent = d.parent;
                ld.name = d.name;
                for (const CMirrorInput& i : d.inputs) {
                    qvnaming::CLayoutInput li;
                    li.number = i.number;
                    li.name = i.name;
                    for (const CMirrorControl& c : i.controls) {
                        li.controls.push_back({c.kind, c.number, c.name, c.Caption()});
                    }
                    ld.inputs.push_back(std::move(li));
                }
                hosts[h].devices.push_back(std::move(ld));
            }
            return 0;
        });
    }
    std::vector<qvnaming::CPlacedNode> placed = qvnaming::Layout(hosts, {"bridge"});

    std::unordered_map<std::string, CNode> nodes;
    std::map<CControlKey, std::string> controls;
    CNode top;
    top.address = "/";
    top.role = "root";
    top.description = "quorvantis-bridge";
    // Stored directly, since AddChild would look for a parent and the root has none but itself.
    nodes.emplace("/", top);
    for (const qvnaming::CPlacedNode& p : placed) {
        CNode n;
        n.address = p.address.empty() ? "/" : p.address;
        n.role = qvnaming::RoleName(p.role);
        n.host = p.host;
        n.dev = p.dev;
        n.in = p.in;
        n.description = p.description;
        // An empty address means the root, which is already stored: only its role and description
        // are taken over.
        if (p.address.empty()) {
            nodes["/"].role = n.role;
            nodes["/"].description = n.description;
            continue;
        }
        if (p.kind == 0) {
            AddChild(nodes, std::move(n));
            continue;
        }
        n.kind = CNode::Kind::Control;
        n.controlKind = p.kind;
        n.number = p.number;
        CControlKey key{p.host, p.dev, p.in, p.kind, p.number};
        // Only the control's own address gets a key; its sub-address nodes share the same numbers
        // but are not entered.
        controls.emplace(key, n.address);
        // The value sub-addresses of the control, from what the mirror knows of it.
        std::vector<Sub> subs = mirrors[p.host]->Read([&](const CMirrorState& s) {
            const CMirrorControl* c = s.Find(p.dev, p.in, p.kind, p.number);
            return c != nullptr ? SubsOf(*c, p.role == qvnaming::Role::Tempo) : std::vector<Sub>{};
        });
        // Kept before n is moved into the map; the sub-nodes are copies of base and follow the
        // control, their parent.
        std::string own = n.address;
        CNode base = n;
        AddChild(nodes, std::move(n));
        for (Sub sub : subs) {
            CNode v = base;
            v.address = own + "/" + SubName(sub);
            v.sub = sub;
            v.role = SubName(sub);
            v.description = base.description + " (" + SubName(sub) + ")";
            AddChild(nodes, std::move(v));
        }
    }
    CNode bridge;
    bridge.address = kBridgeNode;
    bridge.role = "bridge";
    bridge.description = "the bridge's own controls";
    AddChild(nodes, bridge);
    CNode learning;
    learning.address = kLearningNode;
    learning.kind = CNode::Kind::Learning;
    learning.role = "learning";
    learning.description = "global learning on the hosts (1 on, 0 off)";
    AddChild(nodes, learning);
    CNode learn;
    learn.address = kLearnNode;
    learn.kind = CNode::Kind::Learn;
    learn.role = "learn";
    learn.description = "the address of the last control touched while learning";
    AddChild(nodes, learn);

    // What changed, each subtree reported once at its top.
    std::unordered_map<std::string, std::string> signatures;
    for (const auto& [address, node] : nodes) {
        const CMirrorControl* control = nullptr;
        std::string s;
        if (node.kind == CNode::Kind::Control) {
            s = mirrors[node.host]->Read([&](const CMirrorState& st) {
                control = st.Find(node.dev, node.in, node.controlKind, node.number);
                return Signature(node, control);
            });
        } else {
            s = Signature(node, nullptr);
        }
        signatures.emplace(address, std::move(s));
    }
    CDiff diff;
    for (const auto& [address, node] : nodes) {
        auto old = m_signatures.find(address);
        if (old == m_signatures.end()) {
            // If "/a" and "/a/b" are both new, only "/a" is listed, because the parent of "/a/b"
            // has no old signature. On the first build nothing is listed.
            if (address != "/" && m_signatures.count(ParentOf(address)) != 0) {
                diff.added.push_back(address);
            }
        } else if (old->second != signatures[address]) {
            diff.changed.push_back(address);
        }
    }
    for (const auto& [address, signature] : m_signatures) {
        // The same rule against the new tree: a node that vanished together with its parent is
        // left to the parent's entry.
        if (nodes.count(address) == 0 && address != "/" && nodes.count(ParentOf(address)) != 0) {
            diff.removed.push_back(address);
        }
    }
    std::sort(diff.added.begin(), diff.added.end());
    std::sort(diff.removed.begin(), diff.removed.end());
    std::sort(diff.changed.begin(), diff.changed.end());
    // Pointers handed out earlier by Find or AddressOf do not survive this.
    m_nodes = std::move(nodes);
    m_controls = std::move(controls);
    m_signatures = std::move(signatures);
    return diff;
}

const CNode* CAddressSpace::Find(const std::string& address) const {
    auto it = m_nodes.find(address.empty() ? "/" : address);
    return it == m_nodes.end() ? nullptr : &it->second;
}

const std::string* CAddressSpace::AddressOf(const CControlKey& key) const {
    auto it = m_controls.find(key);
    return it == m_controls.end() ? nullptr : &it->second;
}

}  // namespace qvbridge
