/*
 * Asks the host for devices, inputs, controls, values and items and builds the tree from the
 * replies. The calls build on one another: Devices fills the list, Inputs needs a device from it,
 * Controls an input, and Value and Items a control's numbers. Each request goes through the link
 * with a tag and a test for the reply that ends it. A reply is checked against its expected shape
 * before its arguments are used, and a mismatch throws a host error, while an unanswered request
 * for a control, value or item is a normal result.
 */
#include "tree.h"

#include <algorithm>
#include <set>

namespace qvctl {

namespace {

using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;

// More controls of one kind than an input can declare: a device that never ends its list is cut off here.
constexpr int kMaxControlsPerKind = 65536;

bool Ends(const CReply& reply, const char* address) {
    return reply.address == address;
}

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

// The result points into devices, so adding or removing devices can invalidate it. The first match
// wins if a number occurs twice.
CDevice* CTree::Find(std::int32_t dev) {
    for (CDevice& d : devices) {
        if (d.dev == dev) {
            return &d;
        }
    }
    return nullptr;
}

const CDevice* CTree::Find(std::int32_t dev) const {
    // The cast only reuses the search above, which changes nothing, and the result is const again.
    return const_cast<CTree*>(this)->Find(dev);
}

std::vector<const CDevice*> CTree::Roots() const {
    std::vector<const CDevice*> roots;
    for (const CDevice& d : devices) {
        // A device whose parent is not in the list counts as a root too, so a walk from the roots
        // still reaches it.
        if (d.parent == 0 || Find(d.parent) == nullptr) {
            roots.push_back(&d);
        }
    }
    return roots;
}

std::vector<const CDevice*> CTree::Children(std::int32_t dev) const {
    std::vector<const CDevice*> children;
    for (const CDevice& d : devices) {
        // A device that names itself as its parent is not its own child; otherwise a recursive
        // walk would descend into it for ever.
        if (d.parent == dev && d.dev != dev) {
            children.push_back(&d);
        }
    }
    return children;
}

// Walks up from the device and puts each name in front. With a single root "Host", "Keys" below it
// and "PlugIn 0" below that, the walk gives {"Host", "Keys", "PlugIn 0"} and the root is then
// removed. The root itself gets an empty path, and so does an unknown number; with a second root,
// "Host" would stay.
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
    auto replies =
        m_link.Exchange([](std::int32_t tag) { return COscWriter("/chai/devices").Int(tag).Finish(); },
                        [](const CReply& r) { return Ends(r, "/chai/devices/end"); });
    CTree tree;
    for (const CReply& r : replies) {
        if (r.address == "/chai/device") {
            if (!r.Shaped("iiiisii")) {
                throw Malformed(r);
            }
            CDevice d;
            d.dev = r.Int(1);
            d.parent = r.Int(2);
            d.sub = r.Int(3);
            d.name = r.args[4].s;
            // The wire carries a signed 32-bit number. Going through uint32 keeps the flags
            // non-negative in the wider field: -1 becomes 4294967295 instead of a sign-extended
            // -1.
            d.caps = static_cast<std::uint32_t>(r.Int(5));
            d.extcaps = r.Int(6);
            tree.devices.push_back(std::move(d));
        } else if (r.address == "/chai/devices/end") {
            if (!r.Shaped("iii")) {
                throw Malformed(r);
            }
            // The end reply states how many devices were sent, so a lost one is noticed here
            // instead of leaving a gap in the tree. A negative count turns into a huge unsigned
            // number and fails as well.
            if (static_cast<std::size_t>(r.Int(1)) != tree.devices.size()) {
                throw CCtlError{CCtlError::Kind::NoHost, "the device list came incomplete (" +
                                                             std::to_string(tree.devices.size()) + " of " +
                                                             std::to_string(r.Int(1)) + ")"};
            }
            tree.generation = r.Int(2);
        }
    }
    return tree;
}

void CExplorer::Inputs(CDevice& device) {
    const std::int32_t dev = device.dev;
    auto replies = m_link.Exchange(
        [dev](std::int32_t tag) { return COscWriter("/chai/inputs").Int(tag).Int(dev).Finish(); },
        [](const CReply& r) { return Ends(r, "/chai/inputs/end"); });
    device.inputs.clear();
    for (const CReply& r : replies) {
        if (r.address == "/chai/input") {
            if (!r.Shaped("iiisii")) {
                throw Malformed(r);
            }
            CInput input;
            input.number = r.Int(2);
            input.name = r.args[3].s;
            input.caps = static_cast<std::uint32_t>(r.Int(4));
            input.option = static_cast<std::uint32_t>(r.Int(5));
            device.inputs.push_back(std::move(input));
        }
    }
    // Set last, because a malformed reply throws before this point and the device must not then be
    // marked as listed.
    device.listed = true;
}

void CExplorer::Controls(std::int32_t dev, CInput& input) {
    input.controls.clear();
    const std::int32_t in = input.number;
    // The kinds' order settles ties: the stable sort at the end keeps modifier before selector
    // before text where positions are equal. Numbers already seen are tracked per kind, since two
    // kinds may use the same number.
    for (std::int32_t kind : {kModifier, kSelector, kText}) {
        std::set<std::int32_t> seen;
        std::int32_t mode = 1;  // first, then next from the last number
        std::int32_t from = 0;
        // For modifiers 1 and 5 the requests are (mode 1, from 0), which yields 1, then (2, 1),
        // which yields 5, then (2, 5), which goes unanswered and ends this kind.
        for (int k = 0; k < kMaxControlsPerKind; ++k) {
            auto replies = m_link.Exchange(
                [&](std::int32_t tag) {
                    return COscWriter("/chai/info")
                        .Int(tag)
                        .Int(dev)
                        .Int(in)
                        .Int(kind)
                        .Int(mode)
                        .Int(from)
                        .Finish();
                },
                [](const CReply& r) { return Ends(r, "/chai/info/reply"); });
            // The last reply tells whether the request was answered. This relies on Exchange
            // returning at least one reply, since back() on an empty vector is undefined.
            const CReply& r = replies.back();
            if (r.address != "/chai/info/reply") {
                break;  // unanswered: no (further) control of this kind
            }
            // The first nine arguments are common to all kinds, with number, indexCount, name,
            // position and profile at 4 to 8. A modifier adds low, mid and high and two integers
            // that are not kept; a selector adds maxItem. The kind must also be the one asked for,
            // or the fields after it would be misread.
            const char* shape = kind == kModifier   ? "iiiiiisiiTTTii"
                                : kind == kSelector ? "iiiiiisiii"
                                                    : "iiiiiisii";
            if (!r.Shaped(shape) || r.Int(3) != kind) {
                throw Malformed(r);
            }
            CControl c;
            c.kind = kind;
            c.number = r.Int(4);
            c.indexCount = r.Int(5);
            c.name = r.args[6].s;
            c.position = r.Int(7);
            c.profile = r.Int(8);
            if (kind == kModifier) {
                c.low = r.Text(9);
                c.mid = r.Text(10);
                c.high = r.Text(11);
            } else if (kind == kSelector) {
                c.maxItem = r.Int(9);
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
            return COscWriter("/chai/value")
                .Int(tag)
                .Int(dev)
                .Int(in)
                .Int(kind)
                .Int(number)
                .Int(index)
                .Finish();
        },
        [](const CReply& r) { return Ends(r, "/chai/value/reply"); });
    const CReply& r = replies.back();
    CValue v;
    // Set before the answer is examined, so that an unanswered request returns read without
    // present. That pair is how CReadableTree recognises a caption, as distinct from a value never
    // asked for.
    v.read = true;
    if (r.address != "/chai/value/reply") {
        return v;
    }
    // Six integers come first in each shape. A modifier or selector then has raw at 6 and its text
    // at 7, while a text control has its text at 6 already.
    const char* shape = kind == kModifier ? "iiiiiiiTT" : kind == kSelector ? "iiiiiiiT" : "iiiiiiT";
    if (!r.Shaped(shape)) {
        throw Malformed(r);
    }
    v.present = true;
    if (kind == kText) {
        v.text = r.Text(6);
    } else {
        v.raw = r.Int(6);
        v.text = r.Text(7);
        if (kind == kModifier) {
            v.text2 = r.Text(8);
        }
    }
    return v;
}

void CExplorer::Items(std::int32_t dev, std::int32_t in, CControl& control, std::int32_t limit) {
    control.items.clear();
    // The limit is a count and maxItem an index: with maxItem 127 and limit 16, last is 15 and
    // items 0 to 15 are read. A limit of 0 gives last = -1 and sends no request.
    const std::int32_t last = std::min(control.maxItem, limit - 1);
    for (std::int32_t item = 0; item <= last; ++item) {
        auto replies = m_link.Exchange(
            [&](std::int32_t tag) {
                return COscWriter("/chai/item")
                    .Int(tag)
                    .Int(dev)
                    .Int(in)
                    .Int(control.number)
                    .Int(item)
                    .Finish();
            },
            [](const CReply& r) { return Ends(r, "/chai/item/reply"); });
        const CReply& r = replies.back();
        CItem entry;
        entry.item = item;
        if (r.address == "/chai/item/reply") {
            if (!r.Shaped("iiiiiT")) {
                throw Malformed(r);
            }
            entry.value = r.Int(4);
            entry.text = r.Text(5);
        } else {
            // The entry is still added, so that position k in items stays item k, and its value
            // falls back to its own index.
            entry.value = item;  // unanswered: an item without a text
        }
        control.items.push_back(std::move(entry));
    }
    // In the example above 127 > 15 marks the list as cut; with maxItem 9 and limit 16, last is 9
    // and the list is whole.
    control.itemsCut = control.maxItem > last;
}

}  // namespace qvctl
