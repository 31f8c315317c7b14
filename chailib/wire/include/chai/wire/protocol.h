// Every message of the wire protocol in one table: its address, which way it travels, whether it carries a
// tag, its type tags and the names of its fields, and for a request the range of each number. The server
// checks requests against it, the encoders write in its order and controllers read fields by the names
// below (`reply.Int(Device::dev)`) instead of by position.
//
// Type tags are OSC's, with 'T' for a text that may be absent ('s', or 'N' for none). Where the kind of a
// control decides the form of a message (/chai/info/reply, /chai/value/reply, /chai/refresh) each form is a
// message of its own here, told apart by the kind field.
//
// Threads: everything here is constant data and pure functions; any thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace CPNS::Osc {

// Kinds of controls, as they travel.
inline constexpr std::int32_t kKindModifier = 16;
inline constexpr std::int32_t kKindSelector = 32;
inline constexpr std::int32_t kKindText = 48;

// How /chai/info finds a control (its mode): the kind's first, the one after a number, or the number itself.
inline constexpr std::int32_t kInfoFirst = 1;
inline constexpr std::int32_t kInfoNext = 2;
inline constexpr std::int32_t kInfoExact = 4;

// The /chai/signal that turns learning on (value 1) and off (0) on the endpoint's devices.
inline constexpr std::int32_t kSignalLearning = 0x3030;
// The code of a /chai/message that announces a control touched on the host while learning is on.
inline constexpr std::int32_t kMessageLearnAnnouncement = 0x2031;

enum class MessageId : std::uint8_t {
    // Requests and changes, controller to endpoint.
    Hello,  // the token form, for an endpoint that takes the token itself
    Devices,
    Inputs,
    Property,
    Info,
    Item,
    Value,
    Query,
    Modifier,
    Selector,
    Text,
    Event,
    SourceLost,
    Signal,
    Subscribe,
    Unsubscribe,
    Bye,
    // Replies, endpoint to the requester.
    HelloReply,
    Device,
    DevicesEnd,
    Input,
    InputsEnd,
    PropertyReply,
    InfoReplyModifier,
    InfoReplySelector,
    InfoReplyText,
    ItemReply,
    ValueReplyModifier,
    ValueReplySelector,
    ValueReplyText,
    QueryEnd,
    Error,
    Unanswered,
    Subscribed,
    // Pushes, endpoint to its subscribers.
    RefreshModifier,
    RefreshSelector,
    RefreshText,
    InputMessage,
    Declared,
    Deleted,
    Pushes,
    // The session exchange of an endpoint with a token, and the sealed datagram.
    HelloNonce,
    HelloProof,
    HelloChallenge,
    HelloWelcome,
    Sealed,
    Path,  // inside a session: the endpoint's probe of a new address, and the controller's echo
    // The hellos of a session version above the first: the version offered, then the one chosen.
    HelloNonceVersioned,
    HelloProofVersioned,
    HelloChallengeVersioned,
};

enum class Direction : std::uint8_t {
    Request,  // controller to endpoint
    Reply,    // endpoint to the sender of a request
    Push,     // endpoint to its subscribers
    Both,     // either way (the sealed datagram)
};

// What a request's number may be.
enum class Range : std::uint8_t {
    Any,
    U16,
    S16,
    Kind,           // 16, 32 or 48
    Mode,           // 1..4
    Flag,           // 0 or 1
    ModifierValue,  // 0..65535 absolute, -32768..32767 relative: decided by the message's rel
};

inline constexpr std::size_t kMaxFields = 14;
// Where a tagged message carries its tag: first, in every request and in every reply to one.
inline constexpr std::size_t kTagField = 0;

struct CProtocolEntry {
    MessageId id;
    std::string_view address;
    Direction direction;
    bool tagged;             // the first field is the requester's tag
    std::string_view types;  // every field's tag, the tag's included
    std::string_view names;  // the fields' names, one word each, in order; the tag is written t
    std::int32_t kind = 0;   // for a form chosen by the kind: that kind, found at kindField
    std::size_t kindField = 0;
    std::span<const Range> ranges = {};  // a request's numbers after the tag, in order
};

// Field indices by name, one namespace per message: reply.Int(Field::Device::dev). kFields is the count.
namespace Field {
// clang-format off
namespace Hello { enum : std::size_t { tag, token, kFields }; }
namespace Devices { enum : std::size_t { tag, kFields }; }
namespace Inputs { enum : std::size_t { tag, dev, kFields }; }
namespace Property { enum : std::size_t { tag, dev, prop, kFields }; }
namespace Info { enum : std::size_t { tag, dev, in, kind, mode, control, kFields }; }
namespace Item { enum : std::size_t { tag, dev, in, control, item, kFields }; }
namespace Value { enum : std::size_t { tag, dev, in, kind, control, index, kFields }; }
namespace Query { enum : std::size_t { tag, dev, in, kFields }; }
namespace Modifier { enum : std::size_t { dev, in, number, index, value, rel, kFields }; }
namespace Selector { enum : std::size_t { dev, in, number, index, value, kFields }; }
namespace Text { enum : std::size_t { dev, in, number, index, text, kFields }; }
namespace Event { enum : std::size_t { dev, in, code, kFields }; }
namespace SourceLost { enum : std::size_t { dev, in, value, kFields }; }
namespace Signal { enum : std::size_t { signal, value, kFields }; }
namespace Subscribe { enum : std::size_t { tag, kFields }; }
namespace Unsubscribe { enum : std::size_t { tag, kFields }; }
namespace Bye { enum : std::size_t { kFields }; }

namespace HelloReply { enum : std::size_t { tag, kFields }; }
namespace Device { enum : std::size_t { tag, dev, parent, sub, name, caps, extcaps, kFields }; }
namespace DevicesEnd { enum : std::size_t { tag, count, generation, kFields }; }
namespace Input { enum : std::size_t { tag, dev, in, name, caps, option, kFields }; }
namespace InputsEnd { enum : std::size_t { tag, dev, count, kFields }; }
namespace PropertyReply { enum : std::size_t { tag, dev, prop, text, kFields }; }
// The fields the three forms of an info reply share.
namespace InfoReply { enum : std::size_t { tag, dev, in, kind, number, indexCount, name, position, profile }; }
namespace InfoReplyModifier {
enum : std::size_t { tag, dev, in, kind, number, indexCount, name, position, profile, low, mid, high, c16, c32,
                     kFields };
}
namespace InfoReplySelector {
enum : std::size_t { tag, dev, in, kind, number, indexCount, name, position, profile, maxItem, kFields };
}
namespace InfoReplyText {
enum : std::size_t { tag, dev, in, kind, number, indexCount, name, position, profile, kFields };
}
namespace ItemReply { enum : std::size_t { tag, dev, in, control, value, text, kFields }; }
// The fields the three forms of a value reply share.
namespace ValueReply { enum : std::size_t { tag, dev, in, kind, control, index }; }
namespace ValueReplyModifier { enum : std::size_t { tag, dev, in, kind, control, index, raw, text, text2, kFields }; }
namespace ValueReplySelector { enum : std::size_t { tag, dev, in, kind, control, index, item, text, kFields }; }
namespace ValueReplyText { enum : std::size_t { tag, dev, in, kind, control, index, text, kFields }; }
namespace QueryEnd { enum : std::size_t { tag, dev, in, count, kFields }; }
namespace Error { enum : std::size_t { tag, code, text, kFields }; }
namespace Unanswered { enum : std::size_t { tag, kFields }; }
namespace Subscribed { enum : std::size_t { tag, kFields }; }

// The fields the three forms of a refresh share; attr is always the last.
namespace Refresh { enum : std::size_t { dev, in, kind, number, index }; }
namespace RefreshModifier { enum : std::size_t { dev, in, kind, number, index, raw, text, text2, attr, kFields }; }
namespace RefreshSelector { enum : std::size_t { dev, in, kind, number, index, item, text, attr, kFields }; }
namespace RefreshText { enum : std::size_t { dev, in, kind, number, index, text, attr, kFields }; }
namespace InputMessage { enum : std::size_t { dev, in, code, x, number, index, text, kFields }; }
namespace Declared { enum : std::size_t { generation, count, kFields }; }
namespace Deleted { enum : std::size_t { dev, kFields }; }
namespace Pushes { enum : std::size_t { count, kFields }; }

namespace HelloNonce { enum : std::size_t { tag, nonce, kFields }; }
namespace HelloProof { enum : std::size_t { tag, nonce, cookie, proof, kFields }; }
namespace HelloChallenge { enum : std::size_t { tag, cookie, kFields }; }
namespace HelloWelcome { enum : std::size_t { tag, session, proof, kFields }; }
namespace Sealed { enum : std::size_t { session, counter, payload, mac, kFields }; }
namespace Path { enum : std::size_t { challenge, kFields }; }
namespace HelloNonceVersioned { enum : std::size_t { tag, nonce, version, kFields }; }
namespace HelloProofVersioned { enum : std::size_t { tag, nonce, cookie, proof, version, kFields }; }
namespace HelloChallengeVersioned { enum : std::size_t { tag, cookie, version, kFields }; }
// clang-format on
}  // namespace Field

namespace Detail {
using R = Range;
inline constexpr Range kInputs[] = {R::Any};
inline constexpr Range kProperty[] = {R::Any, R::U16};
inline constexpr Range kInfo[] = {R::Any, R::U16, R::Kind, R::Mode, R::U16};
inline constexpr Range kItem[] = {R::Any, R::U16, R::U16, R::U16};
inline constexpr Range kValue[] = {R::Any, R::U16, R::Kind, R::U16, R::U16};
inline constexpr Range kQuery[] = {R::Any, R::U16};
inline constexpr Range kModifier[] = {R::Any, R::U16, R::U16, R::U16, R::ModifierValue, R::Flag};
inline constexpr Range kSelector[] = {R::Any, R::U16, R::U16, R::U16, R::U16};
inline constexpr Range kText[] = {R::Any, R::U16, R::U16, R::U16};  // the text itself is not a number
inline constexpr Range kEvent[] = {R::Any, R::U16, R::U16};
inline constexpr Range kSignal[] = {R::U16, R::U16};
}  // namespace Detail

// clang-format off
inline constexpr CProtocolEntry kProtocol[] = {
    {MessageId::Hello, "/chai/hello", Direction::Request, true, "is", "t token"},
    {MessageId::Devices, "/chai/devices", Direction::Request, true, "i", "t"},
    {MessageId::Inputs, "/chai/inputs", Direction::Request, true, "ii", "t dev", 0, 0, Detail::kInputs},
    {MessageId::Property, "/chai/property", Direction::Request, true, "iii", "t dev prop", 0, 0, Detail::kProperty},
    {MessageId::Info, "/chai/info", Direction::Request, true, "iiiiii", "t dev in kind mode control", 0, 0,
     Detail::kInfo},
    {MessageId::Item, "/chai/item", Direction::Request, true, "iiiii", "t dev in control item", 0, 0, Detail::kItem},
    {MessageId::Value, "/chai/value", Direction::Request, true, "iiiiii", "t dev in kind control index", 0, 0,
     Detail::kValue},
    {MessageId::Query, "/chai/query", Direction::Request, true, "iii", "t dev in", 0, 0, Detail::kQuery},
    {MessageId::Modifier, "/chai/modifier", Direction::Request, false, "iiiiii", "dev in number index value rel", 0,
     0, Detail::kModifier},
    {MessageId::Selector, "/chai/selector", Direction::Request, false, "iiiii", "dev in number index value", 0, 0,
     Detail::kSelector},
    {MessageId::Text, "/chai/text", Direction::Request, false, "iiiis", "dev in number index text", 0, 0,
     Detail::kText},
    {MessageId::Event, "/chai/event", Direction::Request, false, "iii", "dev in code", 0, 0, Detail::kEvent},
    {MessageId::SourceLost, "/chai/sourcelost", Direction::Request, false, "iii", "dev in value", 0, 0,
     Detail::kEvent},
    {MessageId::Signal, "/chai/signal", Direction::Request, false, "ii", "signal value", 0, 0, Detail::kSignal},
    {MessageId::Subscribe, "/chai/subscribe", Direction::Request, true, "i", "t"},
    {MessageId::Unsubscribe, "/chai/unsubscribe", Direction::Request, true, "i", "t"},
    {MessageId::Bye, "/chai/bye", Direction::Request, false, "", ""},

    {MessageId::HelloReply, "/chai/hello/reply", Direction::Reply, true, "i", "t"},
    {MessageId::Device, "/chai/device", Direction::Reply, true, "iiiisii", "t dev parent sub name caps extcaps"},
    {MessageId::DevicesEnd, "/chai/devices/end", Direction::Reply, true, "iii", "t count generation"},
    {MessageId::Input, "/chai/input", Direction::Reply, true, "iiisii", "t dev in name caps option"},
    {MessageId::InputsEnd, "/chai/inputs/end", Direction::Reply, true, "iii", "t dev count"},
    {MessageId::PropertyReply, "/chai/property/reply", Direction::Reply, true, "iiiT", "t dev prop text"},
    {MessageId::InfoReplyModifier, "/chai/info/reply", Direction::Reply, true, "iiiiiisiiTTTii",
     "t dev in kind number indexCount name position profile low mid high c16 c32", kKindModifier,
     Field::InfoReply::kind},
    {MessageId::InfoReplySelector, "/chai/info/reply", Direction::Reply, true, "iiiiiisiii",
     "t dev in kind number indexCount name position profile maxItem", kKindSelector, Field::InfoReply::kind},
    {MessageId::InfoReplyText, "/chai/info/reply", Direction::Reply, true, "iiiiiisii",
     "t dev in kind number indexCount name position profile", kKindText, Field::InfoReply::kind},
    {MessageId::ItemReply, "/chai/item/reply", Direction::Reply, true, "iiiiiT", "t dev in control value text"},
    {MessageId::ValueReplyModifier, "/chai/value/reply", Direction::Reply, true, "iiiiiiiTT",
     "t dev in kind control index raw text text2", kKindModifier, Field::ValueReply::kind},
    {MessageId::ValueReplySelector, "/chai/value/reply", Direction::Reply, true, "iiiiiiiT",
     "t dev in kind control index item text", kKindSelector, Field::ValueReply::kind},
    {MessageId::ValueReplyText, "/chai/value/reply", Direction::Reply, true, "iiiiiiT",
     "t dev in kind control index text", kKindText, Field::ValueReply::kind},
    {MessageId::QueryEnd, "/chai/query/end", Direction::Reply, true, "iiii", "t dev in count"},
    {MessageId::Error, "/chai/error", Direction::Reply, true, "iis", "t code text"},
    {MessageId::Unanswered, "/chai/unanswered", Direction::Reply, true, "i", "t"},
    {MessageId::Subscribed, "/chai/subscribed", Direction::Reply, true, "i", "t"},

    {MessageId::RefreshModifier, "/chai/refresh", Direction::Push, false, "iiiiiiTTi",
     "dev in kind number index raw text text2 attr", kKindModifier, Field::Refresh::kind},
    {MessageId::RefreshSelector, "/chai/refresh", Direction::Push, false, "iiiiiiTi",
     "dev in kind number index item text attr", kKindSelector, Field::Refresh::kind},
    {MessageId::RefreshText, "/chai/refresh", Direction::Push, false, "iiiiiTi", "dev in kind number index text attr",
     kKindText, Field::Refresh::kind},
    {MessageId::InputMessage, "/chai/message", Direction::Push, false, "iiiiiiT", "dev in code x number index text"},
    {MessageId::Declared, "/chai/declared", Direction::Push, false, "ii", "generation count"},
    {MessageId::Deleted, "/chai/deleted", Direction::Push, false, "i", "dev"},
    {MessageId::Pushes, "/chai/pushes", Direction::Push, false, "i", "count"},

    {MessageId::HelloNonce, "/chai/hello", Direction::Request, true, "ib", "t nonce"},
    {MessageId::HelloProof, "/chai/hello", Direction::Request, true, "ibbb", "t nonce cookie proof"},
    {MessageId::HelloChallenge, "/chai/hello/challenge", Direction::Reply, true, "ib", "t cookie"},
    {MessageId::HelloWelcome, "/chai/hello/reply", Direction::Reply, true, "iib", "t session proof"},
    {MessageId::Sealed, "/chai/sealed", Direction::Both, false, "ihbb", "session counter payload mac"},
    {MessageId::Path, "/chai/path", Direction::Both, false, "b", "challenge"},
    {MessageId::HelloNonceVersioned, "/chai/hello", Direction::Request, true, "ibi", "t nonce version"},
    {MessageId::HelloProofVersioned, "/chai/hello", Direction::Request, true, "ibbbi",
     "t nonce cookie proof version"},
    {MessageId::HelloChallengeVersioned, "/chai/hello/challenge", Direction::Reply, true, "ibi",
     "t cookie version"},
};
// clang-format on

constexpr const CProtocolEntry& Entry(MessageId id) {
    return kProtocol[static_cast<std::size_t>(id)];
}

namespace Detail {
constexpr std::size_t Words(std::string_view names) {
    std::size_t words = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
        words += names[k] != ' ' && (k == 0 || names[k - 1] == ' ') ? 1 : 0;
    }
    return words;
}
constexpr bool TableHolds() {
    for (std::size_t k = 0; k < std::size(kProtocol); ++k) {
        const CProtocolEntry& e = kProtocol[k];
        if (static_cast<std::size_t>(e.id) != k || Words(e.names) != e.types.size() ||
            e.types.size() > kMaxFields || (e.tagged && e.types.substr(kTagField, 1) != "i")) {
            return false;
        }
        if (!e.ranges.empty() &&
            e.ranges.size() != e.types.size() - (e.tagged ? 1 : 0) - (e.types.back() == 's' ? 1 : 0)) {
            return false;
        }
    }
    return true;
}
}  // namespace Detail
static_assert(Detail::TableHolds(), "each entry in its place, one name and one type tag per field");
// Each message's field names count its type tags.
static_assert(Field::Hello::kFields == Entry(MessageId::Hello).types.size());
static_assert(Field::Devices::kFields == Entry(MessageId::Devices).types.size());
static_assert(Field::Inputs::kFields == Entry(MessageId::Inputs).types.size());
static_assert(Field::Property::kFields == Entry(MessageId::Property).types.size());
static_assert(Field::Info::kFields == Entry(MessageId::Info).types.size());
static_assert(Field::Item::kFields == Entry(MessageId::Item).types.size());
static_assert(Field::Value::kFields == Entry(MessageId::Value).types.size());
static_assert(Field::Query::kFields == Entry(MessageId::Query).types.size());
static_assert(Field::Modifier::kFields == Entry(MessageId::Modifier).types.size());
static_assert(Field::Selector::kFields == Entry(MessageId::Selector).types.size());
static_assert(Field::Text::kFields == Entry(MessageId::Text).types.size());
static_assert(Field::Event::kFields == Entry(MessageId::Event).types.size());
static_assert(Field::SourceLost::kFields == Entry(MessageId::SourceLost).types.size());
static_assert(Field::Signal::kFields == Entry(MessageId::Signal).types.size());
static_assert(Field::Subscribe::kFields == Entry(MessageId::Subscribe).types.size());
static_assert(Field::Unsubscribe::kFields == Entry(MessageId::Unsubscribe).types.size());
static_assert(Field::Bye::kFields == Entry(MessageId::Bye).types.size());
static_assert(Field::HelloReply::kFields == Entry(MessageId::HelloReply).types.size());
static_assert(Field::Device::kFields == Entry(MessageId::Device).types.size());
static_assert(Field::DevicesEnd::kFields == Entry(MessageId::DevicesEnd).types.size());
static_assert(Field::Input::kFields == Entry(MessageId::Input).types.size());
static_assert(Field::InputsEnd::kFields == Entry(MessageId::InputsEnd).types.size());
static_assert(Field::PropertyReply::kFields == Entry(MessageId::PropertyReply).types.size());
static_assert(Field::InfoReplyModifier::kFields == Entry(MessageId::InfoReplyModifier).types.size());
static_assert(Field::InfoReplySelector::kFields == Entry(MessageId::InfoReplySelector).types.size());
static_assert(Field::InfoReplyText::kFields == Entry(MessageId::InfoReplyText).types.size());
static_assert(Field::ItemReply::kFields == Entry(MessageId::ItemReply).types.size());
static_assert(Field::ValueReplyModifier::kFields == Entry(MessageId::ValueReplyModifier).types.size());
static_assert(Field::ValueReplySelector::kFields == Entry(MessageId::ValueReplySelector).types.size());
static_assert(Field::ValueReplyText::kFields == Entry(MessageId::ValueReplyText).types.size());
static_assert(Field::QueryEnd::kFields == Entry(MessageId::QueryEnd).types.size());
static_assert(Field::Error::kFields == Entry(MessageId::Error).types.size());
static_assert(Field::Unanswered::kFields == Entry(MessageId::Unanswered).types.size());
static_assert(Field::Subscribed::kFields == Entry(MessageId::Subscribed).types.size());
static_assert(Field::RefreshModifier::kFields == Entry(MessageId::RefreshModifier).types.size());
static_assert(Field::RefreshSelector::kFields == Entry(MessageId::RefreshSelector).types.size());
static_assert(Field::RefreshText::kFields == Entry(MessageId::RefreshText).types.size());
static_assert(Field::InputMessage::kFields == Entry(MessageId::InputMessage).types.size());
static_assert(Field::Declared::kFields == Entry(MessageId::Declared).types.size());
static_assert(Field::Deleted::kFields == Entry(MessageId::Deleted).types.size());
static_assert(Field::Pushes::kFields == Entry(MessageId::Pushes).types.size());
static_assert(Field::HelloNonce::kFields == Entry(MessageId::HelloNonce).types.size());
static_assert(Field::HelloProof::kFields == Entry(MessageId::HelloProof).types.size());
static_assert(Field::HelloChallenge::kFields == Entry(MessageId::HelloChallenge).types.size());
static_assert(Field::HelloWelcome::kFields == Entry(MessageId::HelloWelcome).types.size());
static_assert(Field::Sealed::kFields == Entry(MessageId::Sealed).types.size());
static_assert(Field::Path::kFields == Entry(MessageId::Path).types.size());
static_assert(Field::HelloNonceVersioned::kFields == Entry(MessageId::HelloNonceVersioned).types.size());
static_assert(Field::HelloProofVersioned::kFields == Entry(MessageId::HelloProofVersioned).types.size());
static_assert(Field::HelloChallengeVersioned::kFields ==
              Entry(MessageId::HelloChallengeVersioned).types.size());

// The whole table, in MessageId order.
std::span<const CProtocolEntry> Protocol();
// The entry of a message as received: by address and type tags, and for a form chosen by the kind, by the
// int at the entry's kind field (kindValue). Null when no entry has that address (or that kind) in that
// direction. The hellos that share an address are told apart by their type tags, so for an address of
// several entries the first whose tags match is taken; when none matches, the first of the address.
const CProtocolEntry* Identify(std::string_view address, std::string_view types, Direction direction,
                               std::int32_t kindValue = 0);
// Whether actual type tags are the entry's: 'T' takes 's' or 'N', every other tag itself.
bool TypesMatch(std::string_view pattern, std::string_view actual);

}  // namespace CPNS::Osc
