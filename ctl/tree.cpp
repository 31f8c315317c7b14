#include "tree.h"

#include <algorithm>
#include <map>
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
    Controls(dev, std::vector<CInput*>{&input});
}

namespace {

enum : std::int32_t { kFirst = 1, kNext = 2, kExact = 4 };

// One kind of one input as it is found. Its list is the chain of first, then next from each control, as
// the host walks its table; the chain is followed from every control already known at once, and controls
// not yet on it are looked for by number around those known (exact), so that a run of closely numbered
// controls comes in a few rounds instead of one round trip each.
struct CChain {
    CInput* input = nullptr;
    std::int32_t kind = 0;
    std::map<std::int32_t, CControl> known;  // by number, whoever found it
    std::map<std::int32_t, std::optional<std::int32_t>>
        next;                      // next(number) answered: the number, or the end
    std::set<std::int32_t> asked;  // numbers whose next or exact went out
    std::set<std::int32_t> probed;
    std::optional<std::int32_t> first;
    bool firstAnswered = false;
    bool complete = false;
    std::int32_t width = 4;  // of the search around the known numbers, doubled while it finds only controls
    // A side (below the lowest known number, above the highest) whose last search missed a number is
    // searched no more: the run of numbers ends there, and the chain finds whatever lies beyond.
    bool sideDone[2] = {false, false};
};

struct CAsk {
    CChain* chain;
    std::int32_t mode;
    std::int32_t number;
    int side = 0;  // of an exact search: 0 below, 1 above
};

CControl ParseInfo(const CReply& r, std::int32_t kind) {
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
    return c;
}

// Follows the chain as far as it is known: true when it is whole (its end answered, or a control repeated:
// a device whose "next" would never end). `tip` is where it stops otherwise.
bool Walk(const CChain& chain, std::vector<std::int32_t>& order, std::int32_t& tip) {
    order.clear();
    if (!chain.first) {
        return true;  // the kind has no control
    }
    std::set<std::int32_t> seen;
    std::int32_t at = *chain.first;
    for (;;) {
        if (!seen.insert(at).second || order.size() >= static_cast<std::size_t>(kMaxControlsPerKind)) {
            return true;
        }
        order.push_back(at);
        auto link = chain.next.find(at);
        if (link == chain.next.end()) {
            tip = at;
            return false;
        }
        if (!link->second) {
            return true;
        }
        at = *link->second;
    }
}

// This round's requests of a chain that is not whole.
void Plan(CChain& chain, std::vector<CAsk>& asks) {
    if (!chain.firstAnswered) {
        asks.push_back({&chain, kFirst, 0});
        return;
    }
    std::vector<std::int32_t> order;
    std::int32_t tip = 0;
    if (Walk(chain, order, tip)) {
        chain.complete = true;
        return;
    }
    // The next of every control known and not yet asked: the tip's, and those of controls found by number,
    // which the chain reaches later.
    for (const auto& [number, control] : chain.known) {
        if (chain.asked.insert(number).second) {
            asks.push_back({&chain, kNext, number});
        }
    }
    // Numbers on the sides of what is known, not asked before.
    const std::int32_t low = chain.known.begin()->first;
    const std::int32_t high = chain.known.rbegin()->first;
    const int sides = (chain.sideDone[0] ? 0 : 1) + (chain.sideDone[1] ? 0 : 1);
    for (int side = 0; side < 2 && sides > 0; ++side) {
        std::int32_t planned = 0;
        for (std::int32_t k = 1;
             !chain.sideDone[side] && planned < chain.width / sides && k <= 4 * chain.width; ++k) {
            const std::int32_t number = side == 0 ? low - k : high + k;
            if (number < 0 || number > 0xFFFF) {
                break;
            }
            if (chain.known.count(number) == 0 && chain.probed.insert(number).second) {
                asks.push_back({&chain, kExact, number, side});
                ++planned;
            }
        }
        if (planned == 0) {
            chain.sideDone[side] = true;
        }
    }
    chain.width = std::min(chain.width * 2, 64);
}

}  // namespace

void CExplorer::Controls(std::int32_t dev, const std::vector<CInput*>& inputs) {
    std::vector<CChain> chains;
    for (CInput* input : inputs) {
        for (std::int32_t kind : {kModifier, kSelector, kText}) {
            chains.push_back(CChain{});
            chains.back().input = input;
            chains.back().kind = kind;
        }
    }
    for (;;) {
        std::vector<CAsk> asks;
        for (CChain& chain : chains) {
            if (!chain.complete) {
                Plan(chain, asks);
            }
        }
        if (asks.empty()) {
            break;
        }
        std::vector<CLink::CRequest> requests;
        for (const CAsk& a : asks) {
            const std::int32_t in = a.chain->input->number;
            const std::int32_t kind = a.chain->kind;
            requests.push_back({[=](std::int32_t tag) {
                                    return Encode(MessageId::Info, {tag, dev, in, kind, a.mode, a.number});
                                },
                                [](const CReply& r) { return r.HasAddress(MessageId::InfoReplyText); }});
        }
        std::vector<std::vector<CReply>> replies = m_link.ExchangeAll(requests);
        std::map<std::pair<CChain*, int>, bool> sideWhole;  // each side searched this round: found all
        for (std::size_t k = 0; k < asks.size(); ++k) {
            CChain& chain = *asks[k].chain;
            const CReply& r = replies[k].back();
            std::optional<CControl> c;
            if (r.HasAddress(MessageId::InfoReplyText)) {
                c = ParseInfo(r, chain.kind);
            }
            if (asks[k].mode == kFirst) {
                chain.firstAnswered = true;
                chain.first = c ? std::optional(c->number) : std::nullopt;
            } else if (asks[k].mode == kNext) {
                chain.next[asks[k].number] = c ? std::optional(c->number) : std::nullopt;
            } else {
                auto [at, added] = sideWhole.emplace(std::pair(&chain, asks[k].side), true);
                at->second = at->second && c.has_value();
            }
            if (c) {
                const std::int32_t number = c->number;
                chain.known.insert_or_assign(number, std::move(*c));
            }
        }
        for (const auto& [side, whole] : sideWhole) {
            side.first->sideDone[side.second] = side.first->sideDone[side.second] || !whole;
        }
    }
    for (CChain& chain : chains) {
        CInput& input = *chain.input;
        if (chain.kind == kModifier) {
            input.controls.clear();
        }
        std::vector<std::int32_t> order;
        std::int32_t tip = 0;
        Walk(chain, order, tip);
        for (std::int32_t number : order) {
            input.controls.push_back(chain.known.at(number));
        }
        if (chain.kind == kText) {
            // In the input's own order (its table), not grouped by kind.
            std::stable_sort(input.controls.begin(), input.controls.end(),
                             [](const CControl& a, const CControl& b) { return a.position < b.position; });
            input.explored = true;
        }
    }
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
