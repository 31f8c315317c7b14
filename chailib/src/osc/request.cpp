/*
 * Matches a decoded message against one constant table and turns it into a typed request or a
 * refusal. ParseRequest finds the address, takes off the leading tag where the entry has one,
 * compares the remaining types as a whole, then copies the numbers, checking each against its
 * range. Once the tag has been read, refusals of the types or ranges carry it back, so the sender
 * can match the error to its request. The code keeps no state between calls.
 */
#include "osc/request.h"

#include <string_view>

#include "chai/controller.h"

namespace CPNS::Osc {

namespace {

enum class Range : std::uint8_t {
    Any,
    U16,
    S16,
    Kind,           // 16, 32 or 48
    Mode,           // 1..4
    Flag,           // 0 or 1
    ModifierValue,  // 0..65535 absolute, -32768..32767 relative: checked with rel
};

// The ranges run parallel to the 'i' letters of types, strings not counted. Slots left out are
// zero-initialised to Range::Any, so a forgotten range accepts every number. Six slots match
// COscRequest::n, so an entry may have at most six numbers.
struct CEntry {
    std::string_view address;
    RequestKind kind;
    bool tagged;
    std::string_view types;  // after the tag, if any
    std::array<Range, 6> ranges;
    std::string_view names;  // for the error text
};

using R = Range;

constexpr CEntry kTable[] = {
    {"/chai/hello", RequestKind::Hello, true, "s", {}, "t token"},
    {"/chai/devices", RequestKind::Devices, true, "", {}, "t"},
    {"/chai/inputs", RequestKind::Inputs, true, "i", {R::Any}, "t dev"},
    {"/chai/property", RequestKind::Property, true, "ii", {R::Any, R::U16}, "t dev prop"},
    {"/chai/info",
     RequestKind::Info,
     true,
     "iiiii",
     {R::Any, R::U16, R::Kind, R::Mode, R::U16},
     "t dev in kind mode control"},
    {"/chai/item",
     RequestKind::Item,
     true,
     "iiii",
     {R::Any, R::U16, R::U16, R::U16},
     "t dev in control item"},
    {"/chai/value",
     RequestKind::Value,
     true,
     "iiiii",
     {R::Any, R::U16, R::Kind, R::U16, R::U16},
     "t dev in kind control index"},
    {"/chai/query", RequestKind::Query, true, "ii", {R::Any, R::U16}, "t dev in"},
    {"/chai/modifier",
     RequestKind::Modifier,
     false,
     "iiiiii",
     {R::Any, R::U16, R::U16, R::U16, R::ModifierValue, R::Flag},
     "dev in number index value rel"},
    {"/chai/selector",
     RequestKind::Selector,
     false,
     "iiiii",
     {R::Any, R::U16, R::U16, R::U16, R::U16},
     "dev in number index value"},
    {"/chai/text",
     RequestKind::Text,
     false,
     "iiiis",
     {R::Any, R::U16, R::U16, R::U16},
     "dev in number index text"},
    {"/chai/event", RequestKind::Event, false, "iii", {R::Any, R::U16, R::U16}, "dev in code"},
    {"/chai/sourcelost", RequestKind::SourceLost, false, "iii", {R::Any, R::U16, R::U16}, "dev in value"},
    {"/chai/signal", RequestKind::Signal, false, "ii", {R::U16, R::U16}, "signal value"},
    {"/chai/subscribe", RequestKind::Subscribe, true, "", {}, "t"},
    {"/chai/unsubscribe", RequestKind::Unsubscribe, true, "", {}, "t"},
    {"/chai/bye", RequestKind::Bye, false, "", {}, "no arguments"},
};

// ModifierValue passes here because its bounds depend on a later argument; ParseRequest checks it
// once all numbers are in.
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
    // text[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut
    // moves back to the lead byte. A three-byte character at bytes 31 to 33 moves the cut from 32
    // to 31, so the whole character goes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;  // not inside a UTF-8 sequence
    }
    return std::string(text.substr(0, cut)) + "...";
}

bool ParseRequest(const COscMessage& message, COscRequest& out, CRequestError& error) {
    const CEntry* entry = nullptr;
    for (const CEntry& e : kTable) {
        if (e.address == message.address) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        return Refuse(error, 0, Remote::E_UnknownAddress, "unknown address " + EchoPrefix(message.address));
    }
    std::string_view types = message.types;
    std::size_t first = 0;
    std::int32_t tag = 0;
    if (entry->tagged) {
        // The tag is read before the other arguments are judged. Without an integer in first place
        // there is none to echo, so the error goes out with tag 0.
        if (types.empty() || types[0] != 'i') {
            return Refuse(error, 0, Remote::E_BadArguments,
                          std::string(entry->address) + " takes " + std::string(entry->names));
        }
        tag = message.args[0].i;
        types.remove_prefix(1);
        first = 1;
    }
    // An exact match fixes number, order and type of the arguments, which keeps the loop below
    // within ranges and n.
    if (types != entry->types) {
        return Refuse(error, tag, Remote::E_BadArguments,
                      std::string(entry->address) + " takes " + std::string(entry->names));
    }
    // Cleared only now, and partly filled if a range fails below: out is meaningful only when true
    // is returned.
    out = COscRequest{};
    out.kind = entry->kind;
    out.tagged = entry->tagged;
    out.tag = tag;
    std::size_t numbers = 0;
    for (std::size_t a = first; a < message.count; ++a) {
        const COscArg& arg = message.args[a];
        if (arg.type == 's') {
            out.text.assign(arg.s());
            continue;
        }
        // The index counts numbers alone, while the error text counts every argument, the tag
        // included: a bad prop in /chai/property is ranges[1] but "argument 3".
        Range range = entry->ranges[numbers];
        if (!InRange(range, arg.i)) {
            return Refuse(
                error, tag, Remote::E_BadArguments,
                std::string(entry->address) + ": argument " + std::to_string(a + 1) + " out of range");
        }
        out.n[numbers++] = arg.i;
    }
    // n[4] is the value and n[5] the rel flag. A value of -5 passes with rel 1 and is refused with
    // rel 0; 40000 is the reverse.
    if (entry->kind == RequestKind::Modifier) {
        bool relative = out.n[5] == 1;
        if (!InRange(relative ? Range::S16 : Range::U16, out.n[4])) {
            return Refuse(error, 0, Remote::E_BadArguments,
                          relative ? "/chai/modifier: delta outside -32768..32767"
                                   : "/chai/modifier: value outside 0..65535");
        }
    }
    return true;
}

}  // namespace CPNS::Osc
