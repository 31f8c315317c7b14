/*
 * Turns one received message at a time into a record of the tree. A decoder first checks that the
 * message has the form it expects and gives nothing otherwise; only then does it read fields by
 * their places in the protocol table. Where the form depends on a control's kind, that kind comes
 * from the caller, except for a refresh, which names its own. SetItem works the other way round:
 * it puts one decoded item into a control that already exists.
 */
#include "replies.h"

#include <memory>

namespace qvclient {

using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;

MessageId InfoReplyOf(std::int32_t kind) {
    return kind == kModifier   ? MessageId::InfoReplyModifier
           : kind == kSelector ? MessageId::InfoReplySelector
                               : MessageId::InfoReplyText;
}

MessageId ValueReplyOf(std::int32_t kind) {
    return kind == kModifier   ? MessageId::ValueReplyModifier
           : kind == kSelector ? MessageId::ValueReplySelector
                               : MessageId::ValueReplyText;
}

MessageId RefreshOf(std::int32_t kind) {
    return kind == kModifier   ? MessageId::RefreshModifier
           : kind == kSelector ? MessageId::RefreshSelector
                               : MessageId::RefreshText;
}

std::optional<CRemoteDevice> DecodeDevice(const CReceived& m) {
    if (!m.Is(MessageId::Device)) {
        return std::nullopt;
    }
    CRemoteDevice d;
    d.dev = m.Int(F::Device::dev);
    d.parent = m.Int(F::Device::parent);
    d.sub = m.Int(F::Device::sub);
    d.name = m.args[F::Device::name].s;
    // Through unsigned first, so that a set top bit is not spread over the upper half of the
    // 64-bit field: 0x80000000 becomes 2147483648, not a negative number.
    d.caps = static_cast<std::uint32_t>(m.Int(F::Device::caps));
    d.extcaps = m.Int(F::Device::extcaps);
    return d;
}

std::optional<CRemoteInput> DecodeInput(const CReceived& m) {
    if (!m.Is(MessageId::Input)) {
        return std::nullopt;
    }
    CRemoteInput in;
    in.number = m.Int(F::Input::in);
    in.name = m.args[F::Input::name].s;
    // Both widened without sign, as in DecodeDevice.
    in.caps = static_cast<std::uint32_t>(m.Int(F::Input::caps));
    in.option = static_cast<std::uint32_t>(m.Int(F::Input::option));
    return in;
}

std::optional<CRemoteControl> DecodeInfo(const CReceived& m, std::int32_t kind) {
    // The form alone is not enough: an unknown kind is given the text form, so the kind the
    // message itself carries must agree too.
    if (!m.Is(InfoReplyOf(kind)) || m.Int(F::InfoReply::kind) != kind) {
        return std::nullopt;
    }
    CRemoteControl c;
    c.kind = kind;
    c.number = m.Int(F::InfoReply::number);
    c.indexCount = m.Int(F::InfoReply::indexCount);
    c.name = m.args[F::InfoReply::name].s;
    c.position = m.Int(F::InfoReply::position);
    c.profile = m.Int(F::InfoReply::profile);
    if (kind == kModifier) {
        std::optional<std::string> low = m.Text(F::InfoReplyModifier::low);
        std::optional<std::string> mid = m.Text(F::InfoReplyModifier::mid);
        std::optional<std::string> high = m.Text(F::InfoReplyModifier::high);
        // No detail is allocated for a modifier that names no part of its range; range stays null
        // then, so it must be tested before use.
        if (low || mid || high) {
            c.range = std::make_shared<const CControlDetail>(
                CControlDetail{std::move(low), std::move(mid), std::move(high), {}});
        }
    } else if (kind == kSelector) {
        c.maxItem = m.Int(F::InfoReplySelector::maxItem);
    }
    return c;
}

std::optional<CValueReading> DecodeValue(const CReceived& m, std::int32_t kind) {
    if (!m.Is(ValueReplyOf(kind))) {
        return std::nullopt;
    }
    CValueReading v;
    v.read = true;
    // A reply that came is an answer, even when its text is missing; unanswered is for the caller
    // to record.
    v.present = true;
    if (kind == kText) {
        v.text = m.Text(F::ValueReplyText::text);
    } else if (kind == kSelector) {
        v.raw = m.Int(F::ValueReplySelector::item);
        v.text = m.Text(F::ValueReplySelector::text);
    } else {
        v.raw = m.Int(F::ValueReplyModifier::raw);
        v.text = m.Text(F::ValueReplyModifier::text);
        v.text2 = m.Text(F::ValueReplyModifier::text2);
    }
    return v;
}

// Leaves `read` false, as nothing was checked here; DecodeRefresh sets it once the form has
// matched.
CValueReading RefreshReading(const CReceived& m) {
    CValueReading v;
    v.present = true;
    switch (m.Int(F::Refresh::kind)) {
        case kText:
            v.text = m.Text(F::RefreshText::text);
            break;
        case kModifier:
            v.raw = m.Int(F::RefreshModifier::raw);
            v.text = m.Text(F::RefreshModifier::text);
            v.text2 = m.Text(F::RefreshModifier::text2);
            break;
        default:  // a selector, and what a kind of no form would carry in the same places
            v.raw = m.Int(F::RefreshSelector::item);
            v.text = m.Text(F::RefreshSelector::text);
            break;
    }
    return v;
}

std::optional<CValueReading> DecodeRefresh(const CReceived& m) {
    // The kind is read before the form is known, because it decides which form to check against.
    if (!m.Is(RefreshOf(m.Int(F::Refresh::kind)))) {
        return std::nullopt;
    }
    CValueReading v = RefreshReading(m);
    v.read = true;
    return v;
}

std::optional<CItemReading> DecodeItem(const CReceived& m) {
    if (!m.Is(MessageId::ItemReply)) {
        return std::nullopt;
    }
    return CItemReading{m.Int(F::ItemReply::value), m.Text(F::ItemReply::text)};
}

void SetItem(CRemoteControl& selector, std::size_t item, const CItemReading& reading) {
    if (selector.items.size() <= item) {
        selector.items.resize(item + 1);
    }
    selector.items[item] = reading.text;
    // ItemValue gives the item's number where no value is kept, so the usual selector ends here
    // without a detail of its own.
    if (selector.ItemValue(item) == reading.value) {
        return;
    }
    // A value other than the item's number: the selector keeps its own values from here on.
    auto detail = std::make_shared<CControlDetail>(selector.range ? *selector.range : CControlDetail{});
    // The gap is filled with numbers so that items not yet read keep theirs: item 3 with value 10
    // on an empty list gives 0, 1, 2, 10.
    if (detail->itemValues.size() <= item) {
        const std::size_t from = detail->itemValues.size();
        detail->itemValues.resize(item + 1);
        for (std::size_t k = from; k < detail->itemValues.size(); ++k) {
            detail->itemValues[k] = static_cast<std::int32_t>(k);
        }
    }
    detail->itemValues[item] = reading.value;
    // The detail may be shared with other controls, so a changed copy replaces it and theirs stays
    // as it was.
    selector.range = std::move(detail);
}

}  // namespace qvclient
