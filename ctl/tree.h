// The published tree as quorvantis-ctl explores it: devices (parents before children), their inputs, each
// input's controls found with info first/next per kind, and, when asked for, current values and selector
// items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link.h"

namespace qvctl {

enum : std::int32_t { kModifier = 16, kSelector = 32, kText = 48 };

const char* KindName(std::int32_t kind);  // "modifier", "selector", "text"

struct CValue {
    bool read = false;     // asked for
    bool present = false;  // false: the device left it unanswered (a caption, say)
    std::int32_t raw = 0;  // modifier raw value, or selector item
    std::optional<std::string> text, text2;
};

struct CItem {
    std::int32_t item = 0;
    std::int32_t value = 0;
    std::optional<std::string> text;
};

struct CControl {
    std::int32_t kind = 0;
    std::int32_t number = 0;
    std::int32_t indexCount = 0;
    std::string name;
    std::int32_t position = 0;
    std::int32_t profile = 0;
    std::optional<std::string> low, mid, high;  // modifiers
    std::int32_t maxItem = 0;                   // selectors
    CValue value;                               // of index 0, when read
    std::vector<CItem> items;                   // selectors, when read
    bool itemsCut = false;                      // more items than were read
};

struct CInput {
    std::int32_t number = 0;
    std::string name;
    std::int64_t caps = 0;
    std::int64_t option = 0;
    std::vector<CControl> controls;
    bool explored = false;
};

struct CDevice {
    std::int32_t dev = 0;
    std::int32_t parent = 0;
    std::int32_t sub = 0;
    std::string name;
    std::int64_t caps = 0;
    std::int32_t extcaps = 0;
    std::vector<CInput> inputs;
    bool listed = false;  // inputs listed
};

struct CTree {
    std::vector<CDevice> devices;
    std::int32_t generation = 0;

    CDevice* Find(std::int32_t dev);
    const CDevice* Find(std::int32_t dev) const;
    std::vector<const CDevice*> Roots() const;
    std::vector<const CDevice*> Children(std::int32_t dev) const;
    // The device's names from below its root, e.g. {"Keys", "PlugIn 0"}; the root alone when it is one of
    // several roots.
    std::vector<std::string> DevicePath(std::int32_t dev) const;
};

// Explores over a link; each call is a bounded number of requests.
class CExplorer {
  public:
    explicit CExplorer(CLink& link) : m_link(link) {}

    CTree Devices();
    void Inputs(CDevice& device);
    void Controls(std::int32_t dev, CInput& input);
    // The controls of several inputs of a device, explored together: the requests of every input and kind
    // go out at once, in a few round trips however many controls there are where the host numbers them
    // closely (as it does).
    void Controls(std::int32_t dev, const std::vector<CInput*>& inputs);
    // The current value of (kind, number, index); not present when the device leaves it unanswered.
    CValue Value(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number,
                 std::int32_t index);
    // Items 0 .. min(maxItem, limit - 1).
    void Items(std::int32_t dev, std::int32_t in, CControl& control, std::int32_t limit);

  private:
    CLink& m_link;
};

}  // namespace qvctl
