// The address space's node storage: the table of nodes by address and by control, putting a node in place of
// what was at its address, and the look-ups and pattern matches over it. Laying the hosts out over it is in
// address_space_layout.cpp; finding the devices that moved, in address_space_renames.cpp.
#include <string_view>

#include "address_space.h"
#include "address_space_parts.h"
#include "osc_pattern.h"

namespace qvbridge {

// Drops the last segment: "/a/b" gives "/a", while "/a", "/" and a text without a slash all give
// "/".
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

// Empty for a node that names no control, so that a container and a control put in its place can
// be compared like two controls.
CSubList SubsOf(const CNode& n) {
    return NamesControl(n) ? n.subs : CSubList();
}

bool Holds(CSubList list, Sub sub) {
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (list[k] == sub) {
            return true;
        }
    }
    return false;
}

std::string SubAddress(const std::string& control, Sub sub) {
    std::string a;
    const char* name = SubName(sub);
    a.reserve(control.size() + 1 + std::char_traits<char>::length(name));
    a += control;
    a += '/';
    a += name;
    return a;
}

}  // namespace

std::uint32_t CControlTraits::Hash(const CControlKey& k) {
    CDigest d;
    d.Int(static_cast<std::int64_t>(std::get<0>(k)));
    d.Int(std::get<1>(k));
    d.Int(std::get<2>(k));
    d.Int(std::get<3>(k));
    d.Int(std::get<4>(k));
    // The high half is folded in because the table picks its slot from the low bits of what is
    // kept.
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

// A new address takes a freed place or the store's end; a known one keeps its place and its birth
// pass and only gets new content, so places held elsewhere still lead to it. Children start empty
// and are adopted again, in the order of the Put calls that follow.
std::uint32_t CAddressSpace::Put(CNode&& want, std::uint32_t parent, CDiff& diff) {
    want.seen = m_pass;
    want.children.m_space = this;
    want.children.Clear();
    want.subs = SubsOf(want);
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
        // The table stores a hash and a place and reads the address back from the node, so the
        // node has to be in the store first.
        m_index.Assign(At(id).address, id);
    } else {
        CNode& n = At(id);
        want.born = n.born;
        // A node already put in this layout is not compared a second time.
        if (n.seen != m_pass) {
            if (!SameShown(n, want)) {
                diff.changed.push_back(want.address);
            }
            CompareSubs(n, want, diff);
        }
        if (NamesControl(n)) {
            if (!NamesControl(want) || KeyOf(n) != KeyOf(want)) {
                // Must come before the node is overwritten: the table finds a control by reading
                // the key from the stored node, which still has the old one.
                Unname(n);
            }
            // Taken off here and added back with the new list below, so that Size() stays right
            // when the list grows or shrinks.
            m_subNodes -= n.subs.size();
        }
        ForgetSubs(id);
        // The table's key is a view of the node's own address: that string stays where it is.
        want.address.swap(n.address);
        n = std::move(want);
    }
    CNode& n = At(id);
    if (NamesControl(n)) {
        m_controls.Assign(KeyOf(n), id);
        const std::size_t subs = n.subs.size();
        // The low two bits are the rank, enough for the four sub-addresses a list can hold:
        // control 5 has its first at 0x80000014 and rank 2 at 0x80000016.
        n.children.m_subFirst = kSubPlace | id << 2;
        n.children.m_subCount = static_cast<std::uint8_t>(subs);
        m_subNodes += subs;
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

// A shape's first byte is the control's own type letter, which SubAt replaces for a sub-address,
// so a change in that byte alone does not count as a change of the sub-addresses. The min keeps
// substr from throwing on an empty shape.
void CAddressSpace::CompareSubs(const CNode& was, const CNode& want, CDiff& diff) const {
    const CSubList before = SubsOf(was), after = SubsOf(want);
    if (before.empty() && after.empty()) {
        return;
    }
    // A sub-address shows its control's description and items: it changed when they did.
    const bool shown = was.description == want.description && was.shape.empty() == want.shape.empty() &&
                       was.shape.View().substr(std::min<std::size_t>(1, was.shape.size())) ==
                           want.shape.View().substr(std::min<std::size_t>(1, want.shape.size()));
    // From the list A, B to B, C: B is reported changed only if what it shows differs, C is added,
    // and the loop after this one removes A.
    for (std::size_t k = 0; k < after.size(); ++k) {
        if (Holds(before, after[k])) {
            if (!shown) {
                diff.changed.push_back(SubAddress(want.address, after[k]));
            }
        } else if (was.born != m_pass) {
            diff.added.push_back(SubAddress(want.address, after[k]));
        }
    }
    for (std::size_t k = 0; k < before.size(); ++k) {
        if (!Holds(after, before[k])) {
            diff.removed.push_back(SubAddress(want.address, before[k]));
        }
    }
}

void CAddressSpace::ForgetSubs(std::uint32_t id) {
    if (m_subMade.empty()) {
        return;
    }
    // Only the look-up entries go, not the ring's nodes; the next request for such a place makes
    // its node afresh from the control.
    for (std::uint32_t k = 0; k < CSubList::kMax; ++k) {
        m_subMade.erase(kSubPlace | id << 2 | k);
    }
}

// Splits at the last slash, looks up the control before it and matches the rest against its
// sub-address names. The place is computed from the control's place and the rank; no node is made
// here.
std::uint32_t CAddressSpace::SubPlaceOf(std::string_view address) const {
    const std::size_t slash = address.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) {
        return kNone;
    }
    const std::uint32_t control = IdOf(address.substr(0, slash));
    if (control == kNone || !NamesControl(At(control))) {
        return kNone;
    }
    const std::string_view segment = address.substr(slash + 1);
    const CSubList subs = At(control).subs;
    for (std::size_t k = 0; k < subs.size(); ++k) {
        if (segment == SubName(subs[k])) {
            return kSubPlace | control << 2 | static_cast<std::uint32_t>(k);
        }
    }
    return kNone;
}

const CNode* CAddressSpace::SubAt(std::uint32_t place) const {
    // Undoes the packing done in Put: 0x80000016 gives control 5, rank 2.
    const std::uint32_t control = (place & ~kSubPlace) >> 2;
    const std::size_t rank = place & 3;
    if ((place & kSubPlace) == 0 || control >= m_store.size()) {
        return nullptr;
    }
    const CNode& own = m_store[control];
    // A place kept from an earlier layout may name a node that is gone (its address is empty), is
    // no longer a control, or has fewer sub-addresses now.
    if (own.address.empty() || !NamesControl(own) || rank >= own.subs.size()) {
        return nullptr;
    }
    if (auto made = m_subMade.find(place); made != m_subMade.end()) {
        return &m_subRing[made->second];
    }
    std::size_t slot = m_subRing.size();
    if (slot < kSubNodesKept) {
        if (m_subRing.capacity() < kSubNodesKept) {
            m_subRing.reserve(kSubNodesKept);  // the nodes made stay where they are
            m_subRingPlace.reserve(kSubNodesKept);
        }
        m_subRing.emplace_back();
        m_subRingPlace.push_back(kNone);
    } else {
        // Once full, the ring overwrites its slots in turn, so a pointer handed out earlier for
        // this slot now shows another sub-address.
        slot = m_subRingNext;
        m_subRingNext = (m_subRingNext + 1) % kSubNodesKept;
        m_subMade.erase(m_subRingPlace[slot]);
    }
    const Sub sub = own.subs[rank];
    const char* name = SubName(sub);
    CNode& v = m_subRing[slot];
    v.address = SubAddress(own.address, sub);
    v.kind = CNode::Kind::Control;
    v.sub = sub;
    v.role = name;
    v.host = own.host;
    v.dev = own.dev;
    v.in = own.in;
    v.controlKind = own.controlKind;
    v.number = own.number;
    // Cleared and appended to, so that a reused slot can keep its string's storage.
    v.description.clear();
    v.description += own.description;
    v.description += " (";
    v.description += name;
    v.description += ')';
    v.children = CChildren();
    v.children.m_space = this;
    v.subs = CSubList();
    v.shape = own.shape;
    if (!v.shape.empty()) {
        // The bytes after the letter stay the control's, which is what CompareSubs relies on.
        v.shape[0] = TypeLetter(sub);
    }
    v.seen = own.seen;
    v.born = own.born;
    m_subRingPlace[slot] = place;
    m_subMade.emplace(place, static_cast<std::uint32_t>(slot));
    return &v;
}

// Stored nodes come first, so one at the same address wins over a sub-address. An empty address
// means the top.
const CNode* CAddressSpace::Find(const std::string& address) const {
    const std::string_view a = address.empty() ? std::string_view("/") : std::string_view(address);
    if (const std::uint32_t id = IdOf(a); id != kNone) {
        return &At(id);
    }
    const std::uint32_t sub = SubPlaceOf(a);
    return sub == kNone ? nullptr : SubAt(sub);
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
            // Levels hold addresses rather than nodes, since a sub-address's node may be
            // overwritten while others are made.
            const CNode* n = Find(a);
            if (n == nullptr) {
                continue;
            }
            for (const std::string& child : n->children) {
                if (MatchSegment(part, std::string_view(child).substr(child.rfind('/') + 1))) {
                    next.push_back(child);
                    // The limit holds for every level, not just the last: with a limit of 2, a
                    // third match anywhere ends the walk, and the three addresses returned may lie
                    // above the pattern's end.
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
    // Points at the node's own string in the store, not at a copy.
    return at == kNone ? nullptr : &At(at).address;
}

}  // namespace qvbridge
