// The address space's node storage: the table of nodes by address and by control, putting a node in place of
// what was at its address, and the look-ups and pattern matches over it. Laying the hosts out over it is in
// address_space_layout.cpp; finding the devices that moved, in address_space_renames.cpp.
#include <string_view>

#include "address_space.h"
#include "address_space_parts.h"
#include "osc_pattern.h"

namespace qvbridge {

std::string ParentOf(const std::string& address) {
    std::size_t slash = address.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : address.substr(0, slash);
}

namespace {

bool SameShown(const CNode& a, const CNode& b) {
    return a.role == b.role && a.description == b.description && a.shape == b.shape;
}

CControlKey KeyOf(const CNode& n) {
    return {n.host, n.dev, n.in, n.controlKind, n.number};
}

}  // namespace

std::uint32_t CControlTraits::Hash(const CControlKey& k) {
    CDigest d;
    d.Int(static_cast<std::int64_t>(std::get<0>(k)));
    d.Int(std::get<1>(k));
    d.Int(std::get<2>(k));
    d.Int(std::get<3>(k));
    d.Int(std::get<4>(k));
    return static_cast<std::uint32_t>(d.h ^ (d.h >> 32));
}

bool CControlTraits::Holds(const CNode& node, const CControlKey& key) {
    return NamesControl(node) && KeyOf(node) == key;
}

CAddressSpace::CAddressSpace() {
    Rebuild({});
}

std::uint32_t CAddressSpace::IdOf(std::string_view address) const {
    return m_index.Find(address);
}

std::uint32_t CAddressSpace::Put(CNode&& want, std::uint32_t parent, CDiff& diff) {
    want.seen = m_pass;
    want.children.m_store = &m_store;
    want.children.m_ids.clear();
    std::uint32_t id = IdOf(want.address);
    if (id == kNone) {
        want.born = m_pass;
        // The top is made with the space; a node whose parent is new comes with its parent.
        if (parent != kNone && At(parent).born != m_pass) {
            diff.added.push_back(want.address);
        }
        if (!m_free.empty()) {
            id = m_free.back();
            m_free.pop_back();
            At(id) = std::move(want);
        } else {
            id = static_cast<std::uint32_t>(m_store.size());
            m_store.push_back(std::move(want));
        }
        m_index.Assign(At(id).address, id);
    } else {
        CNode& n = At(id);
        want.born = n.born;
        if (n.seen != m_pass && !SameShown(n, want)) {
            diff.changed.push_back(want.address);
        }
        if (NamesControl(n)) {
            if (!NamesControl(want) || KeyOf(n) != KeyOf(want)) {
                Unname(n);
            }
            // Its sub-addresses go unless they are made again.
            m_gone.insert(m_gone.end(), n.children.Ids().begin(), n.children.Ids().end());
        }
        // The table's key is a view of the node's own address: that string stays where it is.
        want.address.swap(n.address);
        n = std::move(want);
    }
    CNode& n = At(id);
    if (NamesControl(n)) {
        m_controls.Assign(KeyOf(n), id);
    }
    if (parent != kNone) {
        Adopt(At(parent), id);
    }
    return id;
}

void CAddressSpace::Unname(const CNode& node) {
    const std::uint32_t at = m_controls.Find(KeyOf(node));
    if (at != kNone && At(at).address == node.address) {
        m_controls.Erase(KeyOf(node));
    }
}

const CNode* CAddressSpace::Find(const std::string& address) const {
    const std::uint32_t id = IdOf(address.empty() ? std::string_view("/") : std::string_view(address));
    return id == kNone ? nullptr : &At(id);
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
            if (n == nullptr) {
                continue;
            }
            for (const std::string& child : n->children) {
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
    const std::uint32_t at = m_controls.Find(key);
    return at == kNone ? nullptr : &At(at).address;
}

}  // namespace qvbridge
