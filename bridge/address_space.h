// The readable address space of every mirrored host: the layout of the naming library over the mirrors'
// complete devices, each control's value sub-addresses, and the bridge's own nodes. Laid out again whenever a
// host's tree changes, it says which nodes came, went or changed. The nodes are kept from one layout to the
// next and only what differs is made again, so that a layout of a large tree costs little more than the
// naming library's pass over it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mirror.h"
#include "readable_path.h"
#include "values.h"

namespace qvbridge {

inline constexpr const char* kBridgeNode = "/bridge";
inline constexpr const char* kLearningNode = "/bridge/learning";
inline constexpr const char* kLearnNode = "/bridge/learn";
inline constexpr const char* kSnapshotCurrentNode = "/bridge/snapshot/current";
inline constexpr const char* kSnapshotSelectNode = "/bridge/snapshot/select";

struct CNode;
class CAddressSpace;

// A control's value sub-addresses in their order, four bits each (Sub::Own ends the list).
class CSubList {
  public:
    static constexpr std::size_t kMax = 4;
    std::size_t size() const {
        std::size_t n = 0;
        while (n < kMax && ((m_packed >> (4 * n)) & 0xF) != 0) {
            ++n;
        }
        return n;
    }
    bool empty() const { return m_packed == 0; }
    Sub operator[](std::size_t k) const { return static_cast<Sub>((m_packed >> (4 * k)) & 0xF); }
    void push_back(Sub sub) {
        const std::size_t n = size();
        if (n < kMax) {
            m_packed = static_cast<std::uint16_t>(m_packed | (static_cast<unsigned>(sub) << (4 * n)));
        }
    }
    friend bool operator==(CSubList a, CSubList b) { return a.m_packed == b.m_packed; }

  private:
    std::uint16_t m_packed = 0;
};

// What PATH_CHANGED compares of a node beside its role and description: a few bytes, held in the node.
class CShape {
  public:
    static constexpr std::size_t kMax = 15;
    CShape() = default;
    CShape(std::string_view bytes) : m_size(static_cast<std::uint8_t>(std::min(bytes.size(), kMax))) {
        std::copy_n(bytes.data(), m_size, m_bytes.data());
    }
    CShape(const char* text) : CShape(std::string_view(text)) {}
    CShape(const std::string& bytes) : CShape(std::string_view(bytes)) {}
    std::string_view View() const { return {m_bytes.data(), m_size}; }
    operator std::string_view() const { return View(); }
    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }
    char& operator[](std::size_t k) { return m_bytes[k]; }
    friend bool operator==(const CShape& a, const CShape& b) { return a.View() == b.View(); }
    friend bool operator==(const CShape& a, const char* b) { return a.View() == b; }
    friend std::string operator+(std::string a, const CShape& b) { return a.append(b.View()); }

  private:
    std::array<char, kMax> m_bytes{};
    std::uint8_t m_size = 0;
};

// The places of a node's children: those stored, or a control's sub-addresses' (consecutive).
class CPlaces {
  public:
    class iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::uint32_t*;
        using reference = std::uint32_t;
        iterator() = default;
        iterator(const CPlaces* places, std::size_t k) : m_places(places), m_k(k) {}
        std::uint32_t operator*() const { return (*m_places)[m_k]; }
        std::uint32_t operator[](difference_type d) const {
            return (*m_places)[static_cast<std::size_t>(static_cast<difference_type>(m_k) + d)];
        }
        iterator& operator++() {
            ++m_k;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++m_k;
            return was;
        }
        iterator& operator--() {
            --m_k;
            return *this;
        }
        iterator operator--(int) {
            iterator was = *this;
            --m_k;
            return was;
        }
        iterator& operator+=(difference_type d) {
            m_k = static_cast<std::size_t>(static_cast<difference_type>(m_k) + d);
            return *this;
        }
        iterator& operator-=(difference_type d) { return *this += -d; }
        friend iterator operator+(iterator i, difference_type d) { return i += d; }
        friend iterator operator+(difference_type d, iterator i) { return i += d; }
        friend iterator operator-(iterator i, difference_type d) { return i -= d; }
        friend difference_type operator-(const iterator& a, const iterator& b) {
            return static_cast<difference_type>(a.m_k) - static_cast<difference_type>(b.m_k);
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_k == b.m_k; }
        friend auto operator<=>(const iterator& a, const iterator& b) { return a.m_k <=> b.m_k; }

      private:
        const CPlaces* m_places = nullptr;
        std::size_t m_k = 0;
    };

    CPlaces(const std::uint32_t* stored, std::uint32_t first, std::size_t size)
        : m_stored(stored), m_first(first), m_size(size) {}
    std::uint32_t operator[](std::size_t k) const {
        return m_stored != nullptr ? m_stored[k] : m_first + static_cast<std::uint32_t>(k);
    }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, m_size}; }

  private:
    const std::uint32_t* m_stored;
    std::uint32_t m_first;
    std::size_t m_size;
};

// A node's children, stored as the nodes' places in the space; iterated as their addresses, so that each
// address is stored once. A control's children are its value sub-addresses, which the space makes from
// the control when they are asked for: their places name the control's place and the sub-address's rank,
// and are not stored.
class CChildren {
  public:
    class iterator {
      public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;
        iterator() = default;
        iterator(const CChildren* children, std::size_t k) : m_children(children), m_k(k) {}
        reference operator*() const;
        pointer operator->() const { return &**this; }
        iterator& operator++() {
            ++m_k;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++m_k;
            return was;
        }
        iterator& operator--() {
            --m_k;
            return *this;
        }
        iterator operator--(int) {
            iterator was = *this;
            --m_k;
            return was;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_k == b.m_k; }

      private:
        const CChildren* m_children = nullptr;
        std::size_t m_k = 0;
    };
    using const_iterator = iterator;
    using reverse_iterator = std::reverse_iterator<iterator>;

    CChildren() = default;
    CChildren(const CChildren& o)
        : m_space(o.m_space),
          m_ids(o.m_ids ? std::make_unique<std::vector<std::uint32_t>>(*o.m_ids) : nullptr),
          m_subFirst(o.m_subFirst),
          m_subCount(o.m_subCount) {}
    CChildren(CChildren&&) noexcept = default;
    CChildren& operator=(const CChildren& o) {
        if (this != &o) {
            *this = CChildren(o);
        }
        return *this;
    }
    CChildren& operator=(CChildren&&) noexcept = default;

    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
    reverse_iterator rbegin() const { return reverse_iterator(end()); }
    reverse_iterator rend() const { return reverse_iterator(begin()); }
    std::size_t size() const { return m_subCount != 0 ? m_subCount : m_ids ? m_ids->size() : 0; }
    bool empty() const { return size() == 0; }
    CPlaces Ids() const {
        return m_subCount != 0 ? CPlaces(nullptr, m_subFirst, m_subCount)
                               : CPlaces(m_ids ? m_ids->data() : nullptr, 0, m_ids ? m_ids->size() : 0);
    }

  private:
    friend class CAddressSpace;
    void Clear() {
        m_ids.reset();
        m_subCount = 0;
    }
    void Assign(const std::vector<std::uint32_t>& places) {
        Clear();
        if (!places.empty()) {
            m_ids = std::make_unique<std::vector<std::uint32_t>>(places);
        }
    }
    void Push(std::uint32_t place) {
        if (!m_ids) {
            m_ids = std::make_unique<std::vector<std::uint32_t>>();
        }
        m_ids->push_back(place);
    }

    const CAddressSpace* m_space = nullptr;
    std::unique_ptr<std::vector<std::uint32_t>> m_ids;  // a container's (most nodes have none)
    std::uint32_t m_subFirst = 0;                       // a control's: its first sub-address's place
    std::uint8_t m_subCount = 0;
};

struct CNode {
    enum class Kind : std::uint8_t { Container, Control, Learning, Learn, Snapshot, Midi };
    std::string address;  // "/" for the top
    std::string role;     // QV_ROLE
    std::string description;
    CChildren children;                                         // in order
    std::uint32_t host = 0;                                     // the host's place among the mirrors
    std::int32_t dev = 0, in = 0, controlKind = 0, number = 0;  // controls
    Kind kind = Kind::Container;
    Sub sub = Sub::Own;
    CSubList subs;  // a control's own node: its value sub-addresses
    // The layout's own bookkeeping: what PATH_CHANGED compares besides the role and description (a
    // control's type letter and a digest of its items; "stale" for a host that does not answer), and the
    // layouts that last placed and first made the node.
    std::uint32_t seen = 0, born = 0;
    CShape shape;
};

// A table from a key of a node (its address, a control's wire id) to the node's place: open addressing
// over 8-byte slots (a part of the key's hash and the place), the key itself compared in the node, so that
// no key is stored twice and a node costs a few bytes here. Traits: Hash(key) and Holds(node, key).
template <typename Key, typename Traits>
class CPlaceIndex {
  public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    explicit CPlaceIndex(const std::deque<CNode>& store) : m_store(store) {}
    std::uint32_t Find(const Key& key) const {
        const std::size_t at = Slot(key);
        return at == kNoSlot ? kNone : m_slots[at].place;
    }
    // The key's place, in place of the one it had.
    void Assign(const Key& key, std::uint32_t place) {
        if (const std::size_t at = Slot(key); at != kNoSlot) {
            m_slots[at].place = place;
            return;
        }
        if (m_size + 1 > Room()) {
            Grow(std::max<std::size_t>(m_slots.size() * 2, 64));
        }
        const std::uint32_t hash = Traits::Hash(key);
        const std::size_t mask = m_slots.size() - 1;
        std::size_t i = hash & mask;
        while (m_slots[i].place != kNone) {
            i = (i + 1) & mask;
        }
        m_slots[i] = {hash, place};
        ++m_size;
    }
    void Erase(const Key& key) {
        std::size_t i = Slot(key);
        if (i == kNoSlot) {
            return;
        }
        // Those after it in its run move back, so that no look-up stops short at the hole.
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t j = (i + 1) & mask; m_slots[j].place != kNone; j = (j + 1) & mask) {
            const std::size_t home = m_slots[j].hash & mask;
            const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                m_slots[i] = m_slots[j];
                i = j;
            }
        }
        m_slots[i] = CSlot();
        --m_size;
    }
    std::size_t Size() const { return m_size; }
    // Room for `nodes` without growing.
    void Reserve(std::size_t nodes) {
        std::size_t slots = 64;
        while (slots / 4 * 3 < nodes) {
            slots *= 2;
        }
        if (slots > m_slots.size()) {
            Grow(slots);
        }
    }
    std::size_t Room() const { return m_slots.size() / 4 * 3; }

  private:
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    struct CSlot {
        std::uint32_t hash = 0;
        std::uint32_t place = kNone;
    };
    std::size_t Slot(const Key& key) const {
        if (m_slots.empty()) {
            return kNoSlot;
        }
        const std::uint32_t hash = Traits::Hash(key);
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const CSlot& slot = m_slots[i];
            if (slot.place == kNone) {
                return kNoSlot;
            }
            if (slot.hash == hash && Traits::Holds(m_store[slot.place], key)) {
                return i;
            }
        }
    }
    void Grow(std::size_t slots) {
        std::vector<CSlot> old = std::move(m_slots);
        m_slots.assign(slots, CSlot());
        const std::size_t mask = slots - 1;
        for (const CSlot& s : old) {
            if (s.place != kNone) {
                std::size_t i = s.hash & mask;
                while (m_slots[i].place != kNone) {
                    i = (i + 1) & mask;
                }
                m_slots[i] = s;
            }
        }
    }

    const std::deque<CNode>& m_store;
    std::vector<CSlot> m_slots;  // a power of two, at most three quarters full
    std::size_t m_size = 0;
};

struct CAddressTraits {
    static std::uint32_t Hash(std::string_view address) {
        return static_cast<std::uint32_t>(std::hash<std::string_view>{}(address));
    }
    static bool Holds(const CNode& node, std::string_view address) { return node.address == address; }
};
using CAddressIndex = CPlaceIndex<std::string_view, CAddressTraits>;

using CControlKey = std::tuple<std::size_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>;
// A control's own node by its wire id.
struct CControlTraits {
    static std::uint32_t Hash(const CControlKey& key);
    static bool Holds(const CNode& node, const CControlKey& key);
};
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
    CAddressSpace(const CAddressSpace&) = delete;  // the nodes' children refer to its store
    CAddressSpace& operator=(const CAddressSpace&) = delete;
    // Loop thread; takes each mirror's lock in turn, for a moment at a time.
    // `snapshots`: the names of the saved snapshots, each a node under /bridge/snapshot.
    CDiff Rebuild(const std::vector<const CMirror*>& mirrors, const std::vector<std::string>& snapshots = {});

    const CNode* Find(const std::string& address) const;
    // The node at a place that a node's children name (CChildren::Ids()), without a look-up by address;
    // nullptr when no node is there.
    // A sub-address's node is made when asked for, and lives until its control is laid out again, or until
    // kSubNodesKept other sub-addresses were asked for since.
    const CNode* AtPlace(std::uint32_t place) const {
        if ((place & kSubPlace) != 0) {
            return SubAt(place);
        }
        return place < m_store.size() && !m_store[place].address.empty() ? &m_store[place] : nullptr;
    }
    static constexpr std::size_t kSubNodesKept = 1024;
    // The addresses an OSC address pattern matches, in the tree's order, at most `limit` (past it, limit + 1).
    std::vector<std::string> Match(std::string_view pattern, std::size_t limit) const;
    // A control's own address; nullptr when it is not laid out.
    const std::string* AddressOf(const CControlKey& key) const;
    std::size_t Size() const { return m_index.Size() + m_subNodes; }
    // The devices whose own nodes the last layout made again (those that came, moved or changed).
    std::size_t LaidOut() const { return m_laidOut; }
    // Bounds the nodes that one layout makes for devices that are new to it (0: no bound), so that a large
    // host read at once is laid out over several layouts, each short. The devices left out keep the names
    // they will have, and come in a later layout; Pending() says there are some.
    // A layout that goes on with the devices an earlier one left out takes the devices it laid out as they
    // were then (their digests are not made again, which for a large host would cost more than the layout
    // itself); once none is left out, one more layout looks at them all, and Pending() says so until then.
    void Budget(std::size_t nodes) { m_budget = nodes; }
    bool Pending() const { return m_pending || m_cutShort; }
    // Lays out the MIDI nodes (/bridge/midi) from the next layout on.
    void ServeMidi(bool on) { m_serveMidi = on; }

  private:
    // What a layout knows of a device from one layout to the next: where it stood, a digest of what its own
    // nodes are made of, and those nodes, so that a device that neither moved nor changed is not laid out
    // again.
    struct CLaidDevice {
        std::string address;  // "" for the top
        int depth = 0;
        std::uint64_t digest = 0;
        std::uint32_t node = 0;             // the device's node
        std::vector<std::uint32_t> direct;  // its node's own children (controls, inputs), without devices
        std::vector<std::uint32_t> owned;   // every node it placed beside its own: inputs and controls
        std::uint32_t seen = 0;
    };
    struct CDeviceInfo;

    friend class CChildren::iterator;
    static constexpr std::uint32_t kSubPlace = 0x80000000;  // with the control's place << 2 | the rank

    CNode& At(std::uint32_t id) { return m_store[id]; }
    const CNode& At(std::uint32_t id) const { return m_store[id]; }
    std::uint32_t IdOf(std::string_view address) const;  // kNone when there is no such node
    // Puts `want` at its address under `parent` (kNone for none), in place of what is there; says what
    // changed or came in `diff`.
    std::uint32_t Put(CNode&& want, std::uint32_t parent, CDiff& diff);
    static void Adopt(CNode& parent, std::uint32_t child) { parent.children.Push(child); }
    // A device and, in turn, its child devices.
    void Visit(const std::vector<const CMirror*>& mirrors, std::size_t host,
               const std::vector<CDeviceInfo>& devices, std::size_t at, const std::string& address, int depth,
               std::uint32_t parent, qvnaming::CSiblingNames names, std::set<std::int32_t>& visited,
               CDiff& diff, std::map<CDeviceKey, std::string>& renamable);
    // Lays out a device's own nodes afresh; the ones it had before and no longer has go to `m_gone`. False
    // when the device is gone from the mirror since.
    bool LayOut(const CMirror& mirror, std::size_t host, const CDeviceInfo& info, CLaidDevice& laid,
                const std::string& address, int depth, std::uint32_t parent, qvnaming::CSiblingNames& names,
                CDiff& diff);
    // The snapshot nodes under /bridge: the commands, and each snapshot with its recall trigger.
    void PlaceSnapshots(const std::vector<std::string>& snapshots, std::uint32_t bridgeNode, CDiff& diff);
    // Forgets the control that the node named, unless another took the key since.
    void Unname(const CNode& node);
    // The node of a control's sub-address, made from the control; nullptr when there is none.
    const CNode* SubAt(std::uint32_t place) const;
    // The sub-address's node at `address`, when it names one; kNone otherwise.
    std::uint32_t SubPlaceOf(std::string_view address) const;
    // What a layout says of a control's sub-addresses when it puts `want` in place of `was`.
    void CompareSubs(const CNode& was, const CNode& want, CDiff& diff) const;
    // Drops the sub-address nodes made from the node at `id`, which changes or goes.
    void ForgetSubs(std::uint32_t id);
    // Finds the devices that moved since the last layout and says so in `diff` in place of their removal
    // and addition.
    void FindRenames(std::map<CDeviceKey, std::string>&& devices, CDiff& diff);

    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::deque<CNode> m_store;          // every node, at a place that stays while it lives
    std::vector<std::uint32_t> m_free;  // places of nodes gone, made again first
    CAddressIndex m_index{m_store};     // address -> place
    CPlaceIndex<CControlKey, CControlTraits> m_controls{m_store};
    std::map<std::pair<std::size_t, std::int32_t>, CLaidDevice> m_laid;  // (host, dev)
    std::vector<std::uint32_t> m_fixed;  // the last layout's nodes that no device owns (/bridge and below)
    std::uint64_t m_pass = 0;            // layouts made
    std::size_t m_laidOut = 0;
    std::size_t m_budget = 0, m_spent = 0;  // nodes a layout may make for new devices, and has made
    bool m_pending =
        false;  // the last layout goes on in the next: devices left out, or digests taken on trust
    bool m_cutShort = false;  // the last layout left devices out
    bool m_serveMidi = false;
    std::vector<std::uint32_t> m_gone;            // during a layout: nodes that may have gone
    std::vector<std::string> m_hostSegments;      // each host's top segment once it had one (several hosts)
    std::map<CDeviceKey, std::string> m_devices;  // each track and plug-in's address
    std::size_t m_subNodes = 0;                   // the controls' sub-addresses
    // The sub-address nodes made lately, in turn, and where each is.
    mutable std::vector<CNode> m_subRing;
    mutable std::vector<std::uint32_t> m_subRingPlace;
    mutable std::size_t m_subRingNext = 0;
    mutable std::unordered_map<std::uint32_t, std::uint32_t> m_subMade;
};

inline CChildren::iterator::reference CChildren::iterator::operator*() const {
    const std::uint32_t place = m_children->Ids()[m_k];
    const CAddressSpace& space = *m_children->m_space;
    if ((place & CAddressSpace::kSubPlace) != 0) {
        static const std::string none;
        const CNode* n = space.SubAt(place);
        return n != nullptr ? n->address : none;
    }
    return space.m_store[place].address;
}

// The address of a node's parent ("/" for a top node).
std::string ParentOf(const std::string& address);

}  // namespace qvbridge
