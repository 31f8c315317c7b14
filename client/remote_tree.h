// The published tree of one endpoint as a controller knows it: its devices (parents before children), their
// inputs, each input's controls with their info, selector items, current values and display texts. Plain
// data with lookups; who fills it (quorvantis-ctl's explorer, the bridge's host session) and who guards it
// (the bridge's mirror lock) is the caller's business.
//
// Threads: none of its own; a tree is used by one thread at a time.
#pragma once

#include <chai/wire/protocol.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvclient {

inline constexpr std::int32_t kModifier = CPNS::Osc::kKindModifier;
inline constexpr std::int32_t kSelector = CPNS::Osc::kKindSelector;
inline constexpr std::int32_t kText = CPNS::Osc::kKindText;

// "modifier", "selector", "text"; "?" for any other number.
const char* KindName(std::int32_t kind);

// What only some controls carry, shared between copies since most carry none: a modifier's texts for the
// ends and the middle of its range, and a selector's item values where the device gives any item a value
// other than its number.
struct CControlDetail {
    std::optional<std::string> low, mid, high;
    std::vector<std::int32_t> itemValues;  // empty: every item's value is its number
    bool operator==(const CControlDetail&) const = default;
};
using CRangeTexts = CControlDetail;

// One reading of a control's value: what a value reply or a refresh says.
struct CValueReading {
    bool read = false;     // asked for (or pushed)
    bool present = false;  // false: the device left it unanswered (a caption, say)
    std::int32_t raw = 0;  // modifier raw value, or selector item
    std::optional<std::string> text, text2;
};

// One item of a selector as read: its number, its value and its text.
struct CItemEntry {
    std::int32_t item = 0;
    std::int32_t value = 0;
    std::optional<std::string> text;
};

struct CRemoteControl {
    std::int32_t kind = 0;
    std::int32_t number = 0;
    std::int32_t indexCount = 0;
    std::string name;
    std::int32_t position = 0;
    std::int32_t profile = 0;
    std::shared_ptr<const CControlDetail> range;    // modifiers that name their range, selectors' values
    std::int32_t maxItem = -1;                      // selectors
    std::vector<std::optional<std::string>> items;  // selectors: the text of item k, as far as read
    bool itemsCut = false;                          // more items than were read
    bool valueRead = false;                         // an answer came (or the device left it unanswered)
    bool hasValue = false;                          // the device answered a value
    std::int32_t raw = 0;                           // modifier raw value, selector item
    std::optional<std::string> text, text2;         // display text and label; a text control's text
    std::uint64_t version = 0;                      // counts the changes that pushes made

    // The display text with its label: "-7.2 dB".
    std::string Display() const;
    // A text control that carries no value: a title or a label, not something to read or set.
    bool Caption() const { return kind == kText && valueRead && !hasValue; }
    // The value of item k as the device gave it (its number unless it said otherwise).
    std::int32_t ItemValue(std::size_t k) const;
    // The items read, each with its number, value and text.
    std::vector<CItemEntry> ItemList() const;
    const std::optional<std::string>& Low() const;
    const std::optional<std::string>& Mid() const;
    const std::optional<std::string>& High() const;
    // The current value as one reading, and a reading put in place.
    CValueReading Value() const;
    void SetValue(const CValueReading& value);
};

// An input's controls by (kind, number): an open-addressed table of places in the controls, each with a
// hash of its key, the key itself compared in the control, so that a control costs a few bytes here.
class CControlIndex {
  public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::size_t size() const { return m_size; }
    void clear() {
        m_slots.clear();
        m_size = 0;
    }
    // The place of (kind, number) among `controls`; kNone when not there. `stale`: a place was found whose
    // control is another (the controls changed since they were indexed).
    std::uint32_t Find(const std::vector<CRemoteControl>& controls, std::int32_t kind, std::int32_t number,
                       bool& stale) const;
    // Indexes controls[place] unless its key is indexed already (false then).
    bool Add(const std::vector<CRemoteControl>& controls, std::uint32_t place);

  private:
    struct CSlot {
        std::uint32_t hash = 0;
        std::uint32_t place = kNone;
    };
    void Grow(std::size_t slots);
    std::vector<CSlot> m_slots;  // a power of two, at most three quarters full
    std::size_t m_size = 0;
};

struct CRemoteInput {
    std::int32_t number = 0;
    std::string name;
    std::int64_t caps = 0;
    std::int64_t option = 0;
    std::vector<CRemoteControl> controls;  // in the input's order (position)
    CControlIndex index;                   // (kind, number) -> place in controls
    bool explored = false;                 // its controls are known

    // After controls changed: sorts them into the input's order and rebuilds the index.
    void Reindex();
    CRemoteControl* Find(std::int32_t kind, std::int32_t number);
    const CRemoteControl* Find(std::int32_t kind, std::int32_t number) const;
    // Adds a control not yet known; false (and nothing added) when (kind, number) is known already. A
    // detail equal to the one of the control added before it is shared with that one.
    bool Add(CRemoteControl&& control);
};

struct CRemoteDevice {
    std::int32_t dev = 0;
    std::int32_t parent = 0;
    std::int32_t sub = 0;
    std::string name;
    std::int64_t caps = 0;
    std::int32_t extcaps = 0;
    std::vector<CRemoteInput> inputs;
    bool listed = false;    // its inputs are known
    bool complete = false;  // every input and control explored, every value answered

    CRemoteInput* Find(std::int32_t in);
    const CRemoteInput* Find(std::int32_t in) const;
};

struct CRemoteTree {
    std::vector<CRemoteDevice> devices;                   // parents before children, in the host's order
    std::unordered_map<std::int32_t, std::size_t> index;  // dev -> place in devices
    std::int32_t generation = 0;
    bool online = false;
    bool stale = false;  // the host has stopped answering; its tree is kept a while

    // After devices changed: rebuilds the index.
    void Reindex();

    CRemoteDevice* Find(std::int32_t dev);
    const CRemoteDevice* Find(std::int32_t dev) const;
    CRemoteControl* Find(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number);
    const CRemoteControl* Find(std::int32_t dev, std::int32_t in, std::int32_t kind,
                               std::int32_t number) const;
    std::size_t ControlCount() const;

    // Devices without a known parent, and a device's children, in the tree's order.
    std::vector<const CRemoteDevice*> Roots() const;
    std::vector<const CRemoteDevice*> Children(std::int32_t dev) const;
    // How far below its root a device is: 0 a root, 1 its child, 2 a grandchild (and so on, a loop ends
    // the walk).
    int Depth(std::int32_t dev) const;
    // The device's names from below its root, e.g. {"Keys", "PlugIn 0"}; the root alone when it is one of
    // several roots.
    std::vector<std::string> DevicePath(std::int32_t dev) const;
};

// What came and went between two readings of a tree, by network id (which an endpoint never gives again to
// another device while one lives).
struct CDeviceChanges {
    std::vector<const CRemoteDevice*> came;  // in the tree after
    std::vector<const CRemoteDevice*> went;  // in the tree before
};
CDeviceChanges CompareDevices(const CRemoteTree& before, const CRemoteTree& after);

}  // namespace qvclient
