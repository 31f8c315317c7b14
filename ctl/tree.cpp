#include "tree.h"

#include <algorithm>
#include <set>

namespace qvctl {

namespace {

using CPNS::Osc::Datagram;
using CPNS::Osc::Encode;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;

// More controls of one kind than an input can declare: a device that never ends its list is cut off here.
constexpr int kMaxControlsPerKind = 65536;

CCtlError Malformed(const CReply& reply) {
    return {CCtlError::Kind::HostError, "the host sent a malformed " + reply.address};
}

}  // namespace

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

CDevice* CTree::Find(std::int32_t dev) {
    for (CDevice& d : devices) {
        if (d.dev == dev) {
            return &d;
        }
    }
    return nullptr;
}

const CDevice* CTree::Find(std::int32_t dev) const {
    return const_cast<CTree*>(this)->Find(dev);
}

std::vector<const CDevice*> CTree::Roots() const {
    std::vector<const CDevice*> roots;
    for (const CDevice& d : devices) {
        if (d.parent == 0 || Find(d.parent) == nullptr) {
            roots.push_back(&d);
        }
    }
    return roots;
}

std::vector<const CDevice*> CTree::Children(std::int32_t dev) const {
    std::vector<const CDevice*> children;
    for (const CDevice& d : devices) {
        if (d.parent == dev && d.dev != dev) {
            children.push_back(&d);
        }
    }
    return children;
}

std::vector<std::string> CTree::DevicePath(std::int32_t dev) const {
    std::vector<std::string> names;
    std::set<std::int32_t> seen;  // a parent loop ends the walk
    for (const CDevice* d = Find(dev); d != nullptr && seen.insert(d->dev).second;
         d = d->parent != 0 ? Find(d->parent) : nullptr) {
        names.insert(names.begin(), d->name);
    }
    // The one root goes without saying: its own inputs sit at the top, its descendants below them.
    if (Roots().size() <= 1 && !names.empty()) {
        names.erase(names.begin());
    }
    return names;
}

CTree CExplorer::Devices() {
    auto replies = m_link.Exchange([](std::int32_t tag) { return Encode(MessageId::Devices, {tag}); },
                                   [](const CReply& r) { return r.HasAddress(MessageId::DevicesEnd); });
    CTree tree;
    for (const CReply& r : replies) {
        if (r.HasAddress(MessageId::Device)) {
            if (!r.Is(MessageId::Device)) {
                throw Malformed(r);
            }
            CDevice d;
            d.dev = r.Int(F::Device::dev);
            d.parent = r.Int(F::Device::parent);
            d.sub = r.Int(F::Device::sub);
            d.name = r.args[F::Device::name].s;
            d.caps = static_cast<std::uint32_t>(r.Int(F::Device::caps));
            d.extcaps = r.Int(F::Device::extcaps);
            tree.devices.push_back(std::move(d));
        } else if (r.HasAddress(MessageId::DevicesEnd)) {
            if (!r.Is(MessageId::DevicesEnd)) {
                throw Malformed(r);
            }
            if (static_cast<std::size_t>(r.Int(F::DevicesEnd::count)) != tree.devices.size()) {
                throw CCtlError{CCtlError::Kind::NoHost,
                                "the device list came incomplete (" + std::to_string(tree.devices.size()) +
                                    " of " + std::to_string(r.Int(F::DevicesEnd::count)) + ")"};
            }
            tree.generation = r.Int(F::DevicesEnd::generation);
        }
    }
    return tree;
}

void CExplorer::Inputs(CDevice& device) {
    const std::int32_t dev = device.dev;
    auto replies = m_link.Exchange(
        [dev](std::int32_t tag) {
            return Encode(MessageId::Inputs, {tag, dev});
        },
        [](const CReply& r) { return r.HasAddress(MessageId::InputsEnd); });
    device.inputs.clear();
    for (const CReply& r : replies) {
        if (r.HasAddress(MessageId::Input)) {
            if (!r.Is(MessageId::Input)) {
                throw Malformed(r);
            }
            CInput input;
            input.number = r.Int(F::Input::in);
            input.name = r.args[F::Input::name].s;
            input.caps = static_cast<std::uint32_t>(r.Int(F::Input::caps));
            input.option = static_cast<std::uint32_t>(r.Int(F::Input::option));
            device.inputs.push_back(std::move(input));
        }
    }
    device.listed = true;
}

void CExplorer::Controls(std::int32_t dev, CInput& input) {
    input.controls.clear();
    const std::int32_t in = input.number;
    for (std::int32_t kind : {kModifier, kSelector, kText}) {
        std::set<std::int32_t> seen;
        std::int32_t mode = 1;  // first, then next from the last number
        std::int32_t from = 0;
        for (int k = 0; k < kMaxControlsPerKind; ++k) {
            auto replies = m_link.Exchange(
                [&](std::int32_t tag) {
                    return Encode(MessageId::Info, {tag, dev, in, kind, mode, from});
                },
                [](const CReply& r) { return r.HasAddress(MessageId::InfoReplyText); });
            const CReply& r = replies.back();
            if (!r.HasAddress(MessageId::InfoReplyText)) {
                break;  // unanswered: no (further) control of this kind
            }
            const MessageId form = kind == kModifier   ? MessageId::InfoReplyModifier
                                   : kind == kSelector ? MessageId::InfoReplySelector
                                                       : MessageId::InfoReplyText;
            if (!r.Is(form) || r.Int(F::InfoReply::kind) != kind) {
                throw Malformed(r);
            }
            CControl c;
            c.kind = kind;
            c.number = r.Int(F::InfoReply::number);
            c.indexCount = r.Int(F::InfoReply::indexCount);
            c.name = r.args[F::InfoReply::name].s;
            c.position = r.Int(F::InfoReply::position);
            c.profile = r.Int(F::InfoReply::profile);
            if (kind == kModifier) {
                c.low = r.Text(F::InfoReplyModifier::low);
                c.mid = r.Text(F::InfoReplyModifier::mid);
                c.high = r.Text(F::InfoReplyModifier::high);
            } else if (kind == kSelector) {
                c.maxItem = r.Int(F::InfoReplySelector::maxItem);
            }
            if (!seen.insert(c.number).second) {
                break;  // a device that answers "next" with a control already seen would never end
            }
            from = c.number;
            mode = 2;
            input.controls.push_back(std::move(c));
        }
    }
    // In the input's own order (its table), not grouped by kind.
    std::stable_sort(input.controls.begin(), input.controls.end(),
                     [](const CControl& a, const CControl& b) { return a.position < b.position; });
    input.explored = true;
}

CValue CExplorer::Value(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number,
                        std::int32_t index) {
    auto replies = m_link.Exchange(
        [&](std::int32_t tag) {
            return Encode(MessageId::Value, {tag, dev, in, kind, number, index});
        },
        [](const CReply& r) { return r.HasAddress(MessageId::ValueReplyText); });
    const CReply& r = replies.back();
    CValue v;
    v.read = true;
    if (!r.HasAddress(MessageId::ValueReplyText)) {
        return v;
    }
    const MessageId form = kind == kModifier   ? MessageId::ValueReplyModifier
                           : kind == kSelector ? MessageId::ValueReplySelector
                                               : MessageId::ValueReplyText;
    if (!r.Is(form)) {
        throw Malformed(r);
    }
    v.present = true;
    if (kind == kText) {
        v.text = r.Text(F::ValueReplyText::text);
    } else if (kind == kSelector) {
        v.raw = r.Int(F::ValueReplySelector::item);
        v.text = r.Text(F::ValueReplySelector::text);
    } else {
        v.raw = r.Int(F::ValueReplyModifier::raw);
        v.text = r.Text(F::ValueReplyModifier::text);
        v.text2 = r.Text(F::ValueReplyModifier::text2);
    }
    return v;
}

void CExplorer::Items(std::int32_t dev, std::int32_t in, CControl& control, std::int32_t limit) {
    control.items.clear();
    const std::int32_t last = std::min(control.maxItem, limit - 1);
    for (std::int32_t item = 0; item <= last; ++item) {
        auto replies = m_link.Exchange(
            [&](std::int32_t tag) {
                return Encode(MessageId::Item, {tag, dev, in, control.number, item});
            },
            [](const CReply& r) { return r.HasAddress(MessageId::ItemReply); });
        const CReply& r = replies.back();
        CItem entry;
        entry.item = item;
        if (r.HasAddress(MessageId::ItemReply)) {
            if (!r.Is(MessageId::ItemReply)) {
                throw Malformed(r);
            }
            entry.value = r.Int(F::ItemReply::value);
            entry.text = r.Text(F::ItemReply::text);
        } else {
            entry.value = item;  // unanswered: an item without a text
        }
        control.items.push_back(std::move(entry));
    }
    control.itemsCut = control.maxItem > last;
}

}  // namespace qvctl
