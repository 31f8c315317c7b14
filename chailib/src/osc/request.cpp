/*
 * Checks a decoded OSC message against the protocol's table and turns it into a request. The
 * address selects the entry, the type string must match it exactly, and each number must lie in
 * the range the entry gives for it. A refusal fills in the error with a code, a text and, where it
 * could be read, the client's tag, so that the sender can tell which request failed. The table's
 * request entries and RequestKind must keep the same numbering, which the assertions enforce at
 * compile time.
 */
#include "osc/request.h"

#include <string_view>

#include "chai/controller.h"
#include "chai/wire/protocol.h"

namespace CPNS::Osc {

namespace {

// The requests are the table's first entries, in the order of RequestKind.
static_assert(static_cast<int>(RequestKind::Hello) == static_cast<int>(MessageId::Hello));
static_assert(static_cast<int>(RequestKind::Devices) == static_cast<int>(MessageId::Devices));
static_assert(static_cast<int>(RequestKind::Inputs) == static_cast<int>(MessageId::Inputs));
static_assert(static_cast<int>(RequestKind::Property) == static_cast<int>(MessageId::Property));
static_assert(static_cast<int>(RequestKind::Info) == static_cast<int>(MessageId::Info));
static_assert(static_cast<int>(RequestKind::Item) == static_cast<int>(MessageId::Item));
static_assert(static_cast<int>(RequestKind::Value) == static_cast<int>(MessageId::Value));
static_assert(static_cast<int>(RequestKind::Query) == static_cast<int>(MessageId::Query));
static_assert(static_cast<int>(RequestKind::Modifier) == static_cast<int>(MessageId::Modifier));
static_assert(static_cast<int>(RequestKind::Selector) == static_cast<int>(MessageId::Selector));
static_assert(static_cast<int>(RequestKind::Text) == static_cast<int>(MessageId::Text));
static_assert(static_cast<int>(RequestKind::Event) == static_cast<int>(MessageId::Event));
static_assert(static_cast<int>(RequestKind::SourceLost) == static_cast<int>(MessageId::SourceLost));
static_assert(static_cast<int>(RequestKind::Signal) == static_cast<int>(MessageId::Signal));
static_assert(static_cast<int>(RequestKind::Subscribe) == static_cast<int>(MessageId::Subscribe));
static_assert(static_cast<int>(RequestKind::Unsubscribe) == static_cast<int>(MessageId::Unsubscribe));
static_assert(static_cast<int>(RequestKind::Bye) == static_cast<int>(MessageId::Bye));
// Bye is the last request, number 16, which makes 17 entries to search.
constexpr std::size_t kRequests = static_cast<std::size_t>(MessageId::Bye) + 1;

// What a refusal says the request takes.
std::string Takes(const CProtocolEntry& entry) {
    return std::string(entry.address) + " takes " +
           (entry.names.empty() ? std::string("no arguments") : std::string(entry.names));
}

// ModifierValue passes here because its bounds depend on another argument; ParseRequest checks it
// once all numbers are read.
bool InRange(Range range, std::int32_t v) {
    switch (range) {
        case Range::Any:
        case Range::ModifierValue:
            return true;
        case Range::U16:
            return v >= 0 && v <= 65535;
        case Range::S16:
            return v >= -32768 && v <= 32767;
        case Range::Kind:
            return v == 16 || v == 32 || v == 48;
        case Range::Mode:
            return v >= 1 && v <= 4;
        case Range::Flag:
            return v == 0 || v == 1;
    }
    return false;
}

// Returns false so that a caller can fill in the error and leave in one statement.
bool Refuse(CRequestError& error, std::int32_t tag, std::int32_t code, std::string text) {
    error.tag = tag;
    error.code = code;
    error.text = std::move(text);
    return false;
}

}  // namespace

std::string EchoPrefix(std::string_view text) {
    if (text.size() <= kEchoLimit) {
        return std::string(text);
    }
    std::size_t cut = kEchoLimit;
    // Steps back while the first byte left out is a continuation byte. If a two-byte character
    // starts at byte 31, byte 32 is its second half, so the cut moves to 31 and the character is
    // dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;  // not inside a UTF-8 sequence
    }
    return std::string(text.substr(0, cut)) + "...";
}

bool ParseRequest(const COscMessage& message, COscRequest& out, CRequestError& error) {
    const CProtocolEntry* entry = nullptr;
    // Searches the requests alone, so the address of a reply is refused as unknown.
    for (const CProtocolEntry& e : Protocol().first(kRequests)) {
        if (e.address == message.address) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        return Refuse(error, 0, Remote::E_UnknownAddress, "unknown address " + EchoPrefix(message.address));
    }
    std::string_view types = message.types;
    std::string_view expected = entry->types;
    std::size_t first = 0;
    std::int32_t tag = 0;
    if (entry->tagged) {
        // The tag is checked ahead of the other arguments so that later refusals can carry it; a
        // message without a usable one is refused under tag 0.
        if (types.empty() || types[0] != 'i') {
            return Refuse(error, 0, Remote::E_BadArguments, Takes(*entry));
        }
        tag = message.args[0].i;
        types.remove_prefix(1);
        expected.remove_prefix(1);
        first = 1;
    }
    // There is no conversion between types, and missing or extra arguments fail here too. The loop
    // below relies on this match when it indexes the ranges.
    if (types != expected) {
        return Refuse(error, tag, Remote::E_BadArguments, Takes(*entry));
    }
    // Clears what an earlier request left in out. A refusal further down leaves it partly filled,
    // so it counts only when the result is true.
    out = COscRequest{};
    out.kind = static_cast<RequestKind>(entry->id);
    out.tagged = entry->tagged;
    out.tag = tag;
    // Counts the numbers alone, without the tag and strings, and so indexes both the ranges and n.
    std::size_t numbers = 0;
    for (std::size_t a = first; a < message.count; ++a) {
        const COscArg& arg = message.args[a];
        if (arg.type == 's') {
            out.text.assign(arg.s());
            continue;
        }
        Range range = entry->ranges[numbers];
        if (!InRange(range, arg.i)) {
            // The position reported is that on the wire, counted from 1 with the tag included: a
            // bad dev in /chai/info is argument 2.
            return Refuse(
                error, tag, Remote::E_BadArguments,
                std::string(entry->address) + ": argument " + std::to_string(a + 1) + " out of range");
        }
        out.n[numbers++] = arg.i;
    }
    if (entry->id == MessageId::Modifier) {
        // With rel at 1 the value is a signed change, otherwise an absolute one: -5 passes as a
        // change and is refused as a value. The field numbers index n directly, which fits only a
        // request without a tag.
        bool relative = out.n[Field::Modifier::rel] == 1;
        if (!InRange(relative ? Range::S16 : Range::U16, out.n[Field::Modifier::value])) {
            return Refuse(error, 0, Remote::E_BadArguments,
                          relative ? "/chai/modifier: delta outside -32768..32767"
                                   : "/chai/modifier: value outside 0..65535");
        }
    }
    return true;
}

}  // namespace CPNS::Osc
