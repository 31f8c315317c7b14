#include "tree.h"

#include <algorithm>

#include "control_search.h"
#include "replies.h"

namespace qvctl {

namespace {

using CPNS::Osc::Encode;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;

CCtlError Malformed(const CReply& reply) {
    return {CCtlError::Kind::HostError, "the host sent a malformed " + reply.address};
}

}  // namespace

CTree CExplorer::Devices() {
    auto replies = m_link.Exchange([](std::int32_t tag) { return Encode(MessageId::Devices, {tag}); },
                                   [](const CReply& r) { return r.HasAddress(MessageId::DevicesEnd); });
    CTree tree;
    for (const CReply& r : replies) {
        if (r.HasAddress(MessageId::Device)) {
            std::optional<CDevice> d = qvclient::DecodeDevice(r);
            if (!d) {
                throw Malformed(r);
            }
            tree.devices.push_back(std::move(*d));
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
    tree.Reindex();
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
            std::optional<CInput> input = qvclient::DecodeInput(r);
            if (!input) {
                throw Malformed(r);
            }
            device.inputs.push_back(std::move(*input));
        }
    }
    device.listed = true;
}

void CExplorer::Controls(std::int32_t dev, CInput& input) {
    Controls(dev, std::vector<CInput*>{&input});
}

void CExplorer::Controls(std::int32_t dev, const std::vector<CInput*>& inputs) {
    qvclient::CControlSearch search(inputs);
    for (std::vector<qvclient::CControlSearch::CAsk> asks = search.Round(); !asks.empty();
         asks = search.Round()) {
        std::vector<CLink::CRequest> requests;
        requests.reserve(asks.size());
        for (const qvclient::CControlSearch::CAsk& a : asks) {
            requests.push_back(
                {[=](std::int32_t tag) {
                     return Encode(MessageId::Info, {tag, dev, a.in, a.kind, a.mode, a.number});
                 },
                 [](const CReply& r) { return r.HasAddress(MessageId::InfoReplyText); }});
        }
        std::vector<std::vector<CReply>> replies = m_link.ExchangeAll(requests);
        for (std::size_t k = 0; k < asks.size(); ++k) {
            const CReply& r = replies[k].back();
            std::optional<CControl> c;
            if (r.HasAddress(MessageId::InfoReplyText)) {
                c = qvclient::DecodeInfo(r, asks[k].kind);
                if (!c) {
                    throw Malformed(r);
                }
            }
            search.Answer(k, std::move(c));
        }
    }
    search.Finish();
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
    std::optional<CValue> value = qvclient::DecodeValue(r, kind);
    if (!value) {
        throw Malformed(r);
    }
    return *value;
}

void CExplorer::Items(std::int32_t dev, std::int32_t in, CControl& control, std::int32_t limit) {
    control.items.clear();
    if (control.range && !control.range->itemValues.empty()) {
        auto detail = std::make_shared<qvclient::CControlDetail>(*control.range);
        detail->itemValues.clear();
        control.range = std::move(detail);
    }
    const std::int32_t last = std::min(control.maxItem, limit - 1);
    for (std::int32_t item = 0; item <= last; ++item) {
        auto replies = m_link.Exchange(
            [&](std::int32_t tag) {
                return Encode(MessageId::Item, {tag, dev, in, control.number, item});
            },
            [](const CReply& r) { return r.HasAddress(MessageId::ItemReply); });
        const CReply& r = replies.back();
        qvclient::CItemReading entry{item, std::nullopt};  // unanswered: an item without a text
        if (r.HasAddress(MessageId::ItemReply)) {
            std::optional<qvclient::CItemReading> reading = qvclient::DecodeItem(r);
            if (!reading) {
                throw Malformed(r);
            }
            entry = std::move(*reading);
        }
        qvclient::SetItem(control, static_cast<std::size_t>(item), entry);
    }
    control.itemsCut = control.maxItem > last;
}

}  // namespace qvctl
