/*
 * Turns the library's messages into OSC datagrams. A message's type, and for some types its kind,
 * first selects the table entry that gives the address; the same two then decide which fields are
 * written and in what order. The two choices must agree with each other and with the protocol's
 * table, since the receiver reads the arguments by position. The writer is borrowed from the
 * caller and reset at the start of each encoding, so calls that share one must not overlap.
 */
#include "osc/reply.h"

#include "chai/wire/protocol.h"

namespace CPNS::Osc {

namespace {

using Remote::CMessage;
using Type = CMessage::Type;

constexpr std::int32_t kModifier = kKindModifier;
constexpr std::int32_t kSelector = kKindSelector;

// Wide flag words travel as the int32 of their low 32 bits.
std::int32_t Word(std::int64_t value) {
    // Going through uint32 drops the high half and keeps the bit pattern: 0x180000001 becomes
    // 0x80000001, which travels as -2147483647.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// The table's message for m, in the form of its kind.
MessageId IdOf(const CMessage& m) {
    // A kind that is neither modifier nor selector takes the text form, the same fallback that
    // EncodeReply uses for the fields.
    auto form = [&](MessageId modifier, MessageId selector, MessageId text) {
        return m.kind == kModifier ? modifier : m.kind == kSelector ? selector : text;
    };
    switch (m.type) {
        case Type::Device:
            return MessageId::Device;
        case Type::DevicesEnd:
            return MessageId::DevicesEnd;
        case Type::Input:
            return MessageId::Input;
        case Type::InputsEnd:
            return MessageId::InputsEnd;
        case Type::PropertyReply:
            return MessageId::PropertyReply;
        case Type::InfoReply:
            return form(MessageId::InfoReplyModifier, MessageId::InfoReplySelector, MessageId::InfoReplyText);
        case Type::ItemReply:
            return MessageId::ItemReply;
        case Type::ValueReply:
            return form(MessageId::ValueReplyModifier, MessageId::ValueReplySelector,
                        MessageId::ValueReplyText);
        case Type::QueryEnd:
            return MessageId::QueryEnd;
        case Type::Error:
            return MessageId::Error;
        case Type::Unanswered:
            return MessageId::Unanswered;
        case Type::Subscribed:
            return MessageId::Subscribed;
        case Type::Refresh:
            return form(MessageId::RefreshModifier, MessageId::RefreshSelector, MessageId::RefreshText);
        case Type::InputMessage:
            return MessageId::InputMessage;
        case Type::Declared:
            return MessageId::Declared;
        case Type::Deleted:
            return MessageId::Deleted;
    }
    // Reached only by a type value outside the enumeration; a new type needs a case here and one
    // in EncodeReply.
    return MessageId::Error;
}

}  // namespace

// The caller's tag is written instead of m.tag, because the library sees a tag of the core's own
// making and the client must get back the one it sent. Refresh, InputMessage, Declared and Deleted
// ignore the argument.
void EncodeReply(const CMessage& m, std::int32_t tag, COscWriter& w, Datagram& out) {
    w.Reset(Entry(IdOf(m)).address);
    switch (m.type) {
        case Type::Device:
            w.Int(tag).Int(m.dev).Int(m.parent).Int(m.sub).String(m.name).Int(Word(m.caps)).Int(m.extcaps);
            break;
        case Type::DevicesEnd:
            w.Int(tag).Int(m.count).Int(m.generation);
            break;
        case Type::Input:
            w.Int(tag).Int(m.dev).Int(m.input).String(m.name).Int(Word(m.caps)).Int(Word(m.option));
            break;
        case Type::InputsEnd:
            w.Int(tag).Int(m.dev).Int(m.count);
            break;
        case Type::PropertyReply:
            w.Int(tag).Int(m.dev).Int(m.property).Text(m.text);
            break;
        case Type::InfoReply:
            w.Int(tag).Int(m.dev).Int(m.input).Int(m.kind).Int(m.control).Int(m.indexCount).String(m.name);
            w.Int(m.position).Int(m.profile);
            // The common fields come first, then the ones of the kind: five for a modifier, one
            // for a selector, none for a text.
            if (m.kind == kModifier) {
                w.Text(m.low).Text(m.mid).Text(m.high).Int(m.c16).Int(Word(m.c32));
            } else if (m.kind == kSelector) {
                w.Int(m.maxItem);
            }
            break;
        case Type::ItemReply:
            w.Int(tag).Int(m.dev).Int(m.input).Int(m.control).Int(m.value).Text(m.text);
            break;
        case Type::ValueReply:
            w.Int(tag).Int(m.dev).Int(m.input).Int(m.kind).Int(m.control).Int(m.index);
            // A modifier carries its value and two texts, a selector its value and one text, a
            // text just the text.
            if (m.kind == kModifier) {
                w.Int(m.value).Text(m.text).Text(m.text2);
            } else if (m.kind == kSelector) {
                w.Int(m.value).Text(m.text);
            } else {
                w.Text(m.text);
            }
            break;
        case Type::QueryEnd:
            w.Int(tag).Int(m.dev).Int(m.input).Int(m.count);
            break;
        case Type::Error:
            // The text is optional in the message, but this argument is a plain string, so a
            // missing one goes out as an empty string.
            w.Int(tag).Int(m.code).String(m.text.value_or(""));
            break;
        case Type::Unanswered:
        case Type::Subscribed:
            w.Int(tag);
            break;
        case Type::Refresh:
            // Laid out like ValueReply without the tag and with attr at the end, after the part
            // that varies by kind. A selector gives dev, input, kind, control, index, value, text,
            // attr.
            w.Int(m.dev).Int(m.input).Int(m.kind).Int(m.control).Int(m.index);
            if (m.kind == kModifier) {
                w.Int(m.value).Text(m.text).Text(m.text2);
            } else if (m.kind == kSelector) {
                w.Int(m.value).Text(m.text);
            } else {
                w.Text(m.text);
            }
            w.Int(m.attr);
            break;
        case Type::InputMessage:
            w.Int(m.dev).Int(m.input).Int(m.code).Int(m.x).Int(m.control).Int(m.index).Text(m.text);
            break;
        case Type::Declared:
            w.Int(m.generation).Int(m.count);
            break;
        case Type::Deleted:
            w.Int(m.dev);
            break;
    }
    w.Finish(out);
}

// For errors that the transport raises itself, without a CMessage. The arguments must stay the
// same as in the Error case of EncodeReply, as both use the same table entry.
void EncodeError(std::int32_t tag, std::int32_t code, std::string_view text, COscWriter& w, Datagram& out) {
    w.Reset(Entry(MessageId::Error).address);
    w.Int(tag).Int(code).String(text);
    w.Finish(out);
}

}  // namespace CPNS::Osc
