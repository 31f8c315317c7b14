/*
 * Finds devices, inputs and controls in the mirror's vectors and keeps an input's controls in
 * order. Devices and controls are looked up through hash indexes that hold vector places, inputs
 * by walking the vector. Reindex must therefore run after devices or controls are added, removed
 * or moved, before the next Find. The pointers that Find returns lead into the vectors and must
 * not be kept across such a change.
 */
#include "mirror.h"

#include <algorithm>

namespace qvbridge {

std::string CMirrorControl::Display() const {
    std::string out = text.value_or("");
    if (text2 && !text2->empty()) {
        // A label without a text stands alone, with no space before it.
        out += (out.empty() ? "" : " ") + *text2;
    }
    return out;
}

namespace {
// The kind fills the upper 32 bits: kind 16 with number 5 gives 0x1000000005. The number must not
// be negative, or its sign bits would cover the kind.
std::int64_t Key(std::int32_t kind, std::int32_t number) {
    return (static_cast<std::int64_t>(kind) << 32) | number;
}
}  // namespace

void CMirrorInput::Reindex() {
    // The sort is stable, so controls with equal positions keep their earlier order.
    std::stable_sort(controls.begin(), controls.end(), [](const CMirrorControl& a, const CMirrorControl& b) {
        return a.position < b.position;
    });
    index.clear();
    for (std::size_t k = 0; k < controls.size(); ++k) {
        // Of two controls with the same kind and number, emplace keeps the first.
        index.emplace(Key(controls[k].kind, controls[k].number), k);
    }
}

CMirrorControl* CMirrorInput::Find(std::int32_t kind, std::int32_t number) {
    auto it = index.find(Key(kind, number));
    return it == index.end() ? nullptr : &controls[it->second];
}

const CMirrorControl* CMirrorInput::Find(std::int32_t kind, std::int32_t number) const {
    return const_cast<CMirrorInput*>(this)->Find(kind, number);
}

CMirrorInput* CMirrorDevice::Find(std::int32_t in) {
    for (CMirrorInput& i : inputs) {
        if (i.number == in) {
            return &i;
        }
    }
    return nullptr;
}

const CMirrorInput* CMirrorDevice::Find(std::int32_t in) const {
    return const_cast<CMirrorDevice*>(this)->Find(in);
}

void CMirrorState::Reindex() {
    index.clear();
    for (std::size_t k = 0; k < devices.size(); ++k) {
        index.emplace(devices[k].dev, k);
    }
}

CMirrorDevice* CMirrorState::Find(std::int32_t dev) {
    auto it = index.find(dev);
    return it == index.end() ? nullptr : &devices[it->second];
}

const CMirrorDevice* CMirrorState::Find(std::int32_t dev) const {
    return const_cast<CMirrorState*>(this)->Find(dev);
}

CMirrorControl* CMirrorState::Find(std::int32_t dev, std::int32_t in, std::int32_t kind,
                                   std::int32_t number) {
    CMirrorDevice* d = Find(dev);
    CMirrorInput* i = d != nullptr ? d->Find(in) : nullptr;
    return i != nullptr ? i->Find(kind, number) : nullptr;
}

const CMirrorControl* CMirrorState::Find(std::int32_t dev, std::int32_t in, std::int32_t kind,
                                         std::int32_t number) const {
    return const_cast<CMirrorState*>(this)->Find(dev, in, kind, number);
}

std::size_t CMirrorState::ControlCount() const {
    std::size_t n = 0;
    for (const CMirrorDevice& d : devices) {
        for (const CMirrorInput& i : d.inputs) {
            n += i.controls.size();
        }
    }
    return n;
}

}  // namespace qvbridge
