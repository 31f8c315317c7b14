// A mirrored tree written out by hand for the tests of what the bridge makes of it: controls (with a value, or
// a caption without one), selectors with their items, inputs and devices.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mirror.h"

namespace qvbridge::test_tree {

inline CMirrorControl Control(std::int32_t kind, std::int32_t number, const std::string& name,
                              bool hasValue = true) {
    CMirrorControl c;
    c.kind = kind;
    c.number = number;
    c.name = name;
    c.position = 0xFFFF - number;
    c.valueRead = true;
    c.hasValue = hasValue;
    return c;
}

inline CMirrorControl Selector(std::int32_t number, const std::string& name, std::vector<std::string> items) {
    CMirrorControl c = Control(kSelector, number, name);
    c.maxItem = static_cast<std::int32_t>(items.size()) - 1;
    for (auto& item : items) {
        c.items.emplace_back(std::move(item));
    }
    return c;
}

inline CMirrorInput Input(std::int32_t number, const std::string& name,
                          std::vector<CMirrorControl> controls) {
    CMirrorInput in;
    in.number = number;
    in.name = name;
    in.controls = std::move(controls);
    in.Reindex();
    return in;
}

inline CMirrorDevice Device(std::int32_t dev, std::int32_t parent, const std::string& name,
                            std::vector<CMirrorInput> inputs, bool complete = true) {
    CMirrorDevice d;
    d.dev = dev;
    d.parent = parent;
    d.name = name;
    d.inputs = std::move(inputs);
    d.complete = complete;
    return d;
}

}  // namespace qvbridge::test_tree
