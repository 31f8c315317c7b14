/*
 * Holds the operations on a controller's copy of a host's tree: finding devices, inputs and
 * controls, adding controls, and walking parents and children. Controls and devices lie in plain
 * vectors, with an index of places beside them to speed up lookup. Find takes the index as usable
 * when its size equals that of the vector, and otherwise walks the vector. Code that reorders or
 * exchanges elements should call Reindex afterwards, since places in the index do not follow them.
 */
#include "remote_tree.h"

#include <algorithm>
#include <set>

namespace qvclient {

const char* KindName(std::int32_t kind) {
    switch (kind) {
        case kModifier:
            return "modifier";
        case kSelector:
            return "selector";
        case kText:
            return "text";
        default:
            return "?";
    }
}

namespace {

// Packs the kind into the upper half and the number into the lower. The cast to unsigned keeps a
// negative number from spreading its sign bits over the kind. The last shift brings the upper half
// down into the 32 bits that are returned, so the kind counts as well.
std::uint32_t HashOf(std::int32_t kind, std::int32_t number) {
    std::uint64_t h = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(kind)) << 32) |
                      static_cast<std::uint32_t>(number);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

// Gives Low, Mid and High something lasting to refer to when a control has no range.
const std::optional<std::string> kNoText;

}  // namespace

// Joins both texts with one space: "3.5" and "dB" give "3.5 dB". With just one of them there is no
// stray space.
std::string CRemoteControl::Display() const {
    std::string out = text.value_or("");
    if (text2 && !text2->empty()) {
        out += (out.empty() ? "" : " ") + *text2;
    }
    return out;
}

// An item without a listed value stands for its own place: with itemValues {10, 20}, item 1 gives
// 20 and item 2 gives 2.
std::int32_t CRemoteControl::ItemValue(std::size_t k) const {
    if (range && k < range->itemValues.size()) {
        return range->itemValues[k];
    }
    return static_cast<std::int32_t>(k);
}

std::vector<CItemEntry> CRemoteControl::ItemList() const {
    std::vector<CItemEntry> out;
    out.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        out.push_back({static_cast<std::int32_t>(k), ItemValue(k), items[k]});
    }
    return out;
}

const std::optional<std::string>& CRemoteControl::Low() const {
    return range ? range->low : kNoText;
}

const std::optional<std::string>& CRemoteControl::Mid() const {
    return range ? range->mid : kNoText;
}

const std::optional<std::string>& CRemoteControl::High() const {
    return range ? range->high : kNoText;
}

CValueReading CRemoteControl::Value() const {
    return CValueReading{valueRead, hasValue, raw, text, text2};
}

// The counterpart of Value: the whole reading is replaced, so a text missing from the new value
// also clears the old one.
void CRemoteControl::SetValue(const CValueReading& value) {
    valueRead = value.read;
    hasValue = value.present;
    raw = value.raw;
    text = value.text;
    text2 = value.text2;
}

// Sorting comes first because the index stores places in the vector. The sort is stable, so
// controls with equal positions keep their order. If a kind and number occur twice, the index
// takes the first and stays smaller than the vector, which sends Find to its walk.
void CRemoteInput::Reindex() {
    std::stable_sort(controls.begin(), controls.end(), [](const CRemoteControl& a, const CRemoteControl& b) {
        return a.position < b.position;
    });
    index.clear();
    for (std::size_t k = 0; k < controls.size(); ++k) {
        index.Add(controls, static_cast<std::uint32_t>(k));
    }
}

// Probes slot after slot from the hash's own, wrapping at the end, until an empty one. This needs
// a slot count that is a power of two, for the mask, and at least one empty slot, or a miss would
// not end; Add sees to both. When the result is kNone and `stale` is set, the control may still be
// there at another place, and the caller has to look itself.
std::uint32_t CControlIndex::Find(const std::vector<CRemoteControl>& controls, std::int32_t kind,
                                  std::int32_t number, bool& stale) const {
    stale = false;
    if (m_slots.empty()) {
        return kNone;
    }
    const std::uint32_t hash = HashOf(kind, number);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash & mask; m_slots[i].place != kNone; i = (i + 1) & mask) {
        if (m_slots[i].hash != hash) {
            continue;
        }
        const std::uint32_t place = m_slots[i].place;
        // The place is checked against the size first, since the controls may have become fewer
        // since it was stored.
        if (place < controls.size() && controls[place].kind == kind && controls[place].number == number) {
            return place;
        }
        stale = true;  // another key of the same hash, or the controls moved
    }
    return kNone;
}

// The control must already be in `controls` at `place`, as its key is read from there. Returns
// false, and changes nothing, when the index already finds that key.
bool CControlIndex::Add(const std::vector<CRemoteControl>& controls, std::uint32_t place) {
    const CRemoteControl& c = controls[place];
    bool stale = false;
    if (Find(controls, c.kind, c.number, stale) != kNone) {
        return false;
    }
    // Keeps at least a quarter of the slots empty. The first control makes 8 slots; the seventh
    // would give 7 * 4 = 28 > 24, so the table doubles to 16 before it goes in.
    if ((m_size + 1) * 4 > m_slots.size() * 3) {
        Grow(std::max<std::size_t>(m_slots.size() * 2, 8));
    }
    const std::uint32_t hash = HashOf(c.kind, c.number);
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = hash & mask;
    while (m_slots[i].place != kNone) {
        i = (i + 1) & mask;
    }
    m_slots[i] = {hash, place};
    ++m_size;
    return true;
}

// Slots are placed anew because the mask changes with the size. The stored hashes suffice for
// this, so the controls are not needed. `slots` must be a power of two greater than the number of
// entries.
void CControlIndex::Grow(std::size_t slots) {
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

// The pointer leads into the vector, so adding or sorting controls can make it invalid.
CRemoteControl* CRemoteInput::Find(std::int32_t kind, std::int32_t number) {
    if (index.size() != controls.size()) {
        // Filled without an index (or with a control twice): the first in the input's order.
        for (CRemoteControl& c : controls) {
            if (c.kind == kind && c.number == number) {
                return &c;
            }
        }
        return nullptr;
    }
    bool stale = false;
    const std::uint32_t place = index.Find(controls, kind, number, stale);
    if (place != CControlIndex::kNone) {
        return &controls[place];
    }
    // No entry with this hash failed the comparison, so the index's answer stands and the walk is
    // spared.
    if (!stale) {
        return nullptr;
    }
    // The controls changed since the index was made: walked.
    auto walked = std::find_if(controls.begin(), controls.end(),
                               [&](const CRemoteControl& x) { return x.kind == kind && x.number == number; });
    return walked == controls.end() ? nullptr : &*walked;
}

// The cast is sound because the other Find modifies nothing; it just returns a pointer that may be
// written through.
const CRemoteControl* CRemoteInput::Find(std::int32_t kind, std::int32_t number) const {
    return const_cast<CRemoteInput*>(this)->Find(kind, number);
}

// Refuses a control whose kind and number are already present, and then leaves the argument as it
// was.
bool CRemoteInput::Add(CRemoteControl&& control) {
    if (Find(control.kind, control.number) != nullptr) {
        return false;
    }
    // Read before push_back, after which the sizes differ in any case. An input filled without an
    // index stays without one here, as a single entry would not make it complete.
    const bool indexed = index.size() == controls.size();
    // The controls of an input mostly name the same range: one copy of it for them all.
    if (control.range != nullptr && !controls.empty()) {
        // Compared with the last control alone, which keeps adding cheap and still shares one copy
        // along a run of equal ranges. The reference leads into the vector, so it must not be used
        // after push_back.
        const std::shared_ptr<const CControlDetail>& before = controls.back().range;
        if (before != nullptr && before != control.range && *before == *control.range) {
            control.range = before;
        }
    }
    controls.push_back(std::move(control));
    if (indexed) {
        index.Add(controls, static_cast<std::uint32_t>(controls.size() - 1));
    }
    return true;
}

CRemoteInput* CRemoteDevice::Find(std::int32_t in) {
    for (CRemoteInput& i : inputs) {
        if (i.number == in) {
            return &i;
        }
    }
    return nullptr;
}

const CRemoteInput* CRemoteDevice::Find(std::int32_t in) const {
    return const_cast<CRemoteDevice*>(this)->Find(in);
}

void CRemoteTree::Reindex() {
    index.clear();
    for (std::size_t k = 0; k < devices.size(); ++k) {
        index.emplace(devices[k].dev, k);
    }
}

// With equal sizes, a number missing from the index is reported as absent without a walk. After
// exchanging one device for another, Reindex must therefore run before the new one can be found.
CRemoteDevice* CRemoteTree::Find(std::int32_t dev) {
    if (index.size() != devices.size()) {
        for (CRemoteDevice& d : devices) {
            if (d.dev == dev) {
                return &d;
            }
        }
        return nullptr;
    }
    auto it = index.find(dev);
    if (it == index.end()) {
        return nullptr;
    }
    if (devices[it->second].dev == dev) {
        return &devices[it->second];
    }
    // The devices changed since the index was made: walked.
    auto walked =
        std::find_if(devices.begin(), devices.end(), [&](const CRemoteDevice& d) { return d.dev == dev; });
    return walked == devices.end() ? nullptr : &*walked;
}

const CRemoteDevice* CRemoteTree::Find(std::int32_t dev) const {
    return const_cast<CRemoteTree*>(this)->Find(dev);
}

CRemoteControl* CRemoteTree::Find(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number) {
    CRemoteDevice* d = Find(dev);
    CRemoteInput* i = d != nullptr ? d->Find(in) : nullptr;
    return i != nullptr ? i->Find(kind, number) : nullptr;
}

const CRemoteControl* CRemoteTree::Find(std::int32_t dev, std::int32_t in, std::int32_t kind,
                                        std::int32_t number) const {
    return const_cast<CRemoteTree*>(this)->Find(dev, in, kind, number);
}

std::size_t CRemoteTree::ControlCount() const {
    std::size_t n = 0;
    for (const CRemoteDevice& d : devices) {
        for (const CRemoteInput& i : d.inputs) {
            n += i.controls.size();
        }
    }
    return n;
}

// A device whose parent is not in the tree counts as a root too, so it still shows up when the
// tree is incomplete.
std::vector<const CRemoteDevice*> CRemoteTree::Roots() const {
    std::vector<const CRemoteDevice*> roots;
    for (const CRemoteDevice& d : devices) {
        if (d.parent == 0 || Find(d.parent) == nullptr) {
            roots.push_back(&d);
        }
    }
    return roots;
}

// Direct children in the tree's order. A device that names itself as parent is left out, so a
// caller going down does not meet it again at once.
std::vector<const CRemoteDevice*> CRemoteTree::Children(std::int32_t dev) const {
    std::vector<const CRemoteDevice*> children;
    for (const CRemoteDevice& d : devices) {
        if (d.parent == dev && d.dev != dev) {
            children.push_back(&d);
        }
    }
    return children;
}

// Counts the steps up to parent 0; an unknown device gives 0. `seen` ends a parent loop: two
// devices that name each other give 2.
int CRemoteTree::Depth(std::int32_t dev) const {
    int depth = 0;
    std::set<std::int32_t> seen;
    for (const CRemoteDevice* d = Find(dev); d != nullptr && d->parent != 0 && seen.insert(d->dev).second;
         d = Find(d->parent)) {
        ++depth;
    }
    return depth;
}

// Walks upwards and inserts each name at the front, so the outermost comes first. Under a single
// root "Live", plug-in "Synth" on track "Keys" gives {"Keys", "Synth"}, and the root itself gives
// an empty path.
std::vector<std::string> CRemoteTree::DevicePath(std::int32_t dev) const {
    std::vector<std::string> names;
    std::set<std::int32_t> seen;  // a parent loop ends the walk
    for (const CRemoteDevice* d = Find(dev); d != nullptr && seen.insert(d->dev).second;
         d = d->parent != 0 ? Find(d->parent) : nullptr) {
        names.insert(names.begin(), d->name);
    }
    // The one root goes without saying: its own inputs sit at the top, its descendants below them.
    if (Roots().size() <= 1 && !names.empty()) {
        names.erase(names.begin());
    }
    return names;
}

// Devices are matched by number alone, so a renamed or moved one appears in neither list. `came`
// points into `after` and `went` into `before`: both trees must outlive the result unchanged.
CDeviceChanges CompareDevices(const CRemoteTree& before, const CRemoteTree& after) {
    CDeviceChanges changes;
    for (const CRemoteDevice& d : after.devices) {
        if (before.Find(d.dev) == nullptr) {
            changes.came.push_back(&d);
        }
    }
    for (const CRemoteDevice& d : before.devices) {
        if (after.Find(d.dev) == nullptr) {
            changes.went.push_back(&d);
        }
    }
    return changes;
}

}  // namespace qvclient
