// The readable address space of every mirrored host: the layout of the naming library over the mirrors'
// complete devices, each control's value sub-addresses, and the bridge's own nodes. Laid out again whenever a
// host's tree changes, it says which nodes came, went or changed. The nodes are kept from one layout to the
// next and only what differs is made again, so that a layout of a large tree costs little more than the
// naming library's pass over it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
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

// A node's children, stored as the nodes' places in the space; iterated as their addresses, so that each
// address is stored once.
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
        iterator(const std::deque<CNode>* store, const std::uint32_t* at) : m_store(store), m_at(at) {}
        reference operator*() const;
        pointer operator->() const { return &**this; }
        iterator& operator++() {
            ++m_at;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++m_at;
            return was;
        }
        iterator& operator--() {
            --m_at;
            return *this;
        }
        iterator operator--(int) {
            iterator was = *this;
            --m_at;
            return was;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_at == b.m_at; }

      private:
        const std::deque<CNode>* m_store = nullptr;
        const std::uint32_t* m_at = nullptr;
    };
    using const_iterator = iterator;
    using reverse_iterator = std::reverse_iterator<iterator>;

    iterator begin() const { return {m_store, m_ids.data()}; }
    iterator end() const { return {m_store, m_ids.data() + m_ids.size()}; }
    reverse_iterator rbegin() const { return reverse_iterator(end()); }
    reverse_iterator rend() const { return reverse_iterator(begin()); }
    std::size_t size() const { return m_ids.size(); }
    bool empty() const { return m_ids.empty(); }
    const std::vector<std::uint32_t>& Ids() const { return m_ids; }

  private:
    friend class CAddressSpace;
    const std::deque<CNode>* m_store = nullptr;
    std::vector<std::uint32_t> m_ids;
};

struct CNode {
    enum class Kind : std::uint8_t { Container, Control, Learning, Learn, Snapshot, Midi };
    std::string address;  // "/" for the top
    Kind kind = Kind::Container;
    Sub sub = Sub::Own;
    std::string role;  // QV_ROLE
    std::size_t host = 0;
    std::int32_t dev = 0, in = 0, controlKind = 0, number = 0;  // controls
    std::string description;
    CChildren children;  // in order
    // The layout's own bookkeeping: what PATH_CHANGED compares besides the role and description (a digest of
    // a control's type and items; "stale" for a host that does not answer), and the layouts that last placed
    // and first made the node.
    std::string shape;
    std::uint32_t seen = 0, born = 0;
};

inline CChildren::iterator::reference CChildren::iterator::operator*() const {
    return (*m_store)[*m_at].address;
}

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
    const CNode* AtPlace(std::uint32_t place) const {
        return place < m_store.size() && !m_store[place].address.empty() ? &m_store[place] : nullptr;
    }
    // The addresses an OSC address pattern matches, in the tree's order, at most `limit` (past it, limit + 1).
    std::vector<std::string> Match(std::string_view pattern, std::size_t limit) const;
    // A control's own address; nullptr when it is not laid out.
    const std::string* AddressOf(const CControlKey& key) const;
    std::size_t Size() const { return m_index.Size(); }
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

    CNode& At(std::uint32_t id) { return m_store[id]; }
    const CNode& At(std::uint32_t id) const { return m_store[id]; }
    std::uint32_t IdOf(std::string_view address) const;  // kNone when there is no such node
    // Puts `want` at its address under `parent` (kNone for none), in place of what is there; says what
    // changed or came in `diff`.
    std::uint32_t Put(CNode&& want, std::uint32_t parent, CDiff& diff);
    static void Adopt(CNode& parent, std::uint32_t child) { parent.children.m_ids.push_back(child); }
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
};

// The address of a node's parent ("/" for a top node).
std::string ParentOf(const std::string& address);

}  // namespace qvbridge
