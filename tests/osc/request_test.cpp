// The request table: addresses, argument types and ranges, and the tag an error repeats.
#include <gtest/gtest.h>

#include "chai/controller.h"
#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/validator.h"
#include "osc/request.h"

namespace {

using CPNS::Osc::COscMessage;
using CPNS::Osc::COscRequest;
using CPNS::Osc::COscWriter;
using CPNS::Osc::CRequestError;
using CPNS::Osc::Datagram;
using CPNS::Osc::RequestKind;

// The outcome of one ParseRequest call: request counts when ok is true, error when it is false.
struct CParsed {
    bool ok;
    COscRequest request;
    CRequestError error;
};

// Takes a datagram the way to ParseRequest: checked, decoded into a view, then parsed. The samples
// must be well-formed OSC, so that a refusal comes from the request table and not from the
// validator. The check is an EXPECT because gtest's ASSERT macros return without a value and do
// not compile in a function that returns one.
CParsed Parse(const Datagram& datagram) {
    EXPECT_EQ(CPNS::Osc::Validate(datagram), CPNS::Osc::OscFault::None);
    COscMessage m;
    CPNS::Osc::DecodeMessage(datagram, m);
    // Value-initialised, so members without a default of their own start at zero.
    CParsed p{};
    p.ok = CPNS::Osc::ParseRequest(m, p.request, p.error);
    return p;
}

// Returns the writer unfinished, so a case can append a String or a Nil after the ints before it
// calls Finish.
COscWriter Ints(const char* address, std::initializer_list<std::int32_t> values) {
    COscWriter w(address);
    for (std::int32_t v : values) {
        w.Int(v);
    }
    return w;
}

TEST(OscRequest, MapsEveryAddressOfTheTable) {
    struct CCase {
        Datagram datagram;
        RequestKind kind;
        bool tagged;
        // The numbers without the tag, filled up with zeros: /chai/property with 9, 3, 65535 has
        // tag 9 and n = {3, 65535, 0, 0, 0, 0}.
        std::array<std::int32_t, 6> n;
    };
    // Several cases sit on the edge of what is accepted: property 65535, modifier value 65535 with
    // a last argument of 0, and -32768 with a last argument of 1. The values one step further are
    // refused in the next test.
    const CCase cases[] = {
        {Ints("/chai/devices", {9}).Finish(), RequestKind::Devices, true, {}},
        {Ints("/chai/inputs", {9, 3}).Finish(), RequestKind::Inputs, true, {3}},
        {Ints("/chai/property", {9, 3, 65535}).Finish(), RequestKind::Property, true, {3, 65535}},
        {Ints("/chai/info", {9, 3, 1, 16, 4, 7}).Finish(), RequestKind::Info, true, {3, 1, 16, 4, 7}},
        {Ints("/chai/item", {9, 3, 1, 2, 5}).Finish(), RequestKind::Item, true, {3, 1, 2, 5}},
        {Ints("/chai/value", {9, 3, 1, 48, 2, 0}).Finish(), RequestKind::Value, true, {3, 1, 48, 2, 0}},
        {Ints("/chai/query", {9, 3, 1}).Finish(), RequestKind::Query, true, {3, 1}},
        {Ints("/chai/modifier", {3, 1, 2, 0, 65535, 0}).Finish(),
         RequestKind::Modifier,
         false,
         {3, 1, 2, 0, 65535, 0}},
        {Ints("/chai/modifier", {3, 1, 2, 0, -32768, 1}).Finish(),
         RequestKind::Modifier,
         false,
         {3, 1, 2, 0, -32768, 1}},
        {Ints("/chai/selector", {3, 1, 2, 0, 4}).Finish(), RequestKind::Selector, false, {3, 1, 2, 0, 4}},
        {Ints("/chai/event", {3, 1, 8}).Finish(), RequestKind::Event, false, {3, 1, 8}},
        {Ints("/chai/sourcelost", {3, 1, 8}).Finish(), RequestKind::SourceLost, false, {3, 1, 8}},
        {Ints("/chai/signal", {12336, 1}).Finish(), RequestKind::Signal, false, {12336, 1}},
        {Ints("/chai/subscribe", {9}).Finish(), RequestKind::Subscribe, true, {}},
        {Ints("/chai/unsubscribe", {9}).Finish(), RequestKind::Unsubscribe, true, {}},
        {Ints("/chai/bye", {}).Finish(), RequestKind::Bye, false, {}},
    };
    for (const CCase& c : cases) {
        CParsed p = Parse(c.datagram);
        ASSERT_TRUE(p.ok) << p.error.text;
        EXPECT_EQ(p.request.kind, c.kind);
        EXPECT_EQ(p.request.tagged, c.tagged);
        // The tagged cases all send 9; the others must report 0, even though their first argument
        // is a number too.
        EXPECT_EQ(p.request.tag, c.tagged ? 9 : 0);
        // Compares the whole array, so slots the request does not use have to be 0.
        EXPECT_EQ(p.request.n, c.n);
    }
    // Requests with a text are checked apart, as CCase has no place for one. Here the string
    // follows four numbers and there is no tag.
    CParsed text = Parse(Ints("/chai/text", {3, 1, 2, 0}).String("hello").Finish());
    ASSERT_TRUE(text.ok);
    EXPECT_EQ(text.request.text, "hello");
    CParsed hello = Parse(Ints("/chai/hello", {4}).String("secret").Finish());
    ASSERT_TRUE(hello.ok);
    EXPECT_EQ(hello.request.kind, RequestKind::Hello);
    EXPECT_EQ(hello.request.text, "secret");
}

// Covers two things a client depends on in a refusal: the code, which separates an unknown address
// from bad arguments, and the tag, by which it finds the request that failed.
TEST(OscRequest, RefusesWithCodeAndTag) {
    using namespace CPNS::Remote;
    struct CCase {
        const char* name;
        Datagram datagram;
        std::int32_t code;
        // 5 where the address takes a tag and the first argument is an int, even if a later one is
        // missing or wrong. 0 where the tag is absent or a string, where the request has none, and
        // for unknown addresses, although those cases send a 5 as well.
        std::int32_t tag;
    };
    // Each case breaks one rule only. The limits are tried just past the edge: a modifier value of
    // 65536 or -1 when absolute, 32768 or -32769 when relative. An address must match exactly, so
    // a trailing slash or a pattern character makes it unknown.
    const CCase cases[] = {
        {"unknown address", Ints("/chai/nothing", {5}).Finish(), E_UnknownAddress, 0},
        {"prefix of an address", Ints("/chai/value/", {5}).Finish(), E_UnknownAddress, 0},
        {"pattern characters", Ints("/chai/*", {5}).Finish(), E_UnknownAddress, 0},
        {"no tag", COscWriter("/chai/devices").Finish(), E_BadArguments, 0},
        {"tag as a string", COscWriter("/chai/devices").String("5").Finish(), E_BadArguments, 0},
        {"one argument short", Ints("/chai/inputs", {5}).Finish(), E_BadArguments, 5},
        {"one argument too many", Ints("/chai/inputs", {5, 1, 2}).Finish(), E_BadArguments, 5},
        {"nil in place of a number", Ints("/chai/inputs", {5}).Nil().Finish(), E_BadArguments, 5},
        {"property beyond 16 bits", Ints("/chai/property", {5, 1, 65536}).Finish(), E_BadArguments, 5},
        {"negative input", Ints("/chai/query", {5, 1, -1}).Finish(), E_BadArguments, 5},
        {"kind 17", Ints("/chai/info", {5, 1, 1, 17, 1, 0}).Finish(), E_BadArguments, 5},
        {"mode 0", Ints("/chai/info", {5, 1, 1, 16, 0, 0}).Finish(), E_BadArguments, 5},
        {"mode 5", Ints("/chai/info", {5, 1, 1, 16, 5, 0}).Finish(), E_BadArguments, 5},
        {"value kind 0", Ints("/chai/value", {5, 1, 1, 0, 0, 0}).Finish(), E_BadArguments, 5},
        {"absolute modifier value 65536", Ints("/chai/modifier", {1, 1, 0, 0, 65536, 0}).Finish(),
         E_BadArguments, 0},
        {"absolute modifier value -1", Ints("/chai/modifier", {1, 1, 0, 0, -1, 0}).Finish(), E_BadArguments,
         0},
        {"relative delta 32768", Ints("/chai/modifier", {1, 1, 0, 0, 32768, 1}).Finish(), E_BadArguments, 0},
        {"relative delta -32769", Ints("/chai/modifier", {1, 1, 0, 0, -32769, 1}).Finish(), E_BadArguments,
         0},
        {"rel 2", Ints("/chai/modifier", {1, 1, 0, 0, 0, 2}).Finish(), E_BadArguments, 0},
        {"selector value 65536", Ints("/chai/selector", {1, 1, 0, 0, 65536}).Finish(), E_BadArguments, 0},
        {"text as nil", Ints("/chai/text", {1, 1, 0, 0}).Nil().Finish(), E_BadArguments, 0},
        {"signal beyond 16 bits", Ints("/chai/signal", {70000, 1}).Finish(), E_BadArguments, 0},
        {"hello without token", Ints("/chai/hello", {5}).Finish(), E_BadArguments, 5},
    };
    // EXPECT rather than ASSERT, so one wrong case does not hide the rest; the name tells which it
    // was.
    for (const CCase& c : cases) {
        CParsed p = Parse(c.datagram);
        EXPECT_FALSE(p.ok) << c.name;
        EXPECT_EQ(p.error.code, c.code) << c.name << ": " << p.error.text;
        EXPECT_EQ(p.error.tag, c.tag) << c.name;
        EXPECT_FALSE(p.error.text.empty()) << c.name;
    }
}

}  // namespace

TEST(OscRequest, ErrorsEchoAShortPrefixCutBetweenCharacters) {
    using CPNS::Osc::EchoPrefix;
    using CPNS::Osc::kEchoLimit;
    // A text of exactly the limit is the longest that comes back unchanged; one more byte and it
    // is cut and gets the dots.
    const std::string exact(kEchoLimit, 'a');
    EXPECT_EQ(EchoPrefix(exact), exact);
    EXPECT_EQ(EchoPrefix(exact + "b"), exact + "...");
    // A two-byte character straddling the limit is left out whole.
    const std::string straddling = std::string(kEchoLimit - 1, 'a') + "\xc3\xa9" + "tail";
    // The character's first byte is the last one within the limit and its second lies beyond.
    // Cutting at the limit would leave half a character and an error text that is not valid UTF-8,
    // so the cut moves back one byte. With a limit of 32, 31 letters and the dots remain.
    EXPECT_EQ(EchoPrefix(straddling), std::string(kEchoLimit - 1, 'a') + "...");
}
