// The protocol's table against the code that speaks it: every message encoded with sample values from its
// entry, decoded both ways and read back field by field; every request through the server's check; every
// reply and push the server encodes, found in the table and read back by the table's field names.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#endif

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "chai/controller.h"
#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/protocol.h"
#include "chai/wire/received.h"
#include "chai/wire/socket_address.h"
#include "chai/wire/utf8.h"
#include "chai/wire/validator.h"
#include "osc/reply.h"
#include "osc/request.h"
#include "osc_bytes.h"

namespace {

using namespace CPNS::Osc;
namespace Remote = CPNS::Remote;

// Splits a table entry's field list at single spaces, so "t dev in" gives three names, in the
// order of the arguments. An empty list gives no names, while two spaces in a row would give an
// empty name and shift those after it. The results are views into the argument's storage, which
// has to outlive them.
std::vector<std::string_view> Names(std::string_view names) {
    std::vector<std::string_view> out;
    while (!names.empty()) {
        std::size_t end = names.find(' ');
        // With no space left, end is npos and substr takes the whole rest, so the last name needs
        // no case of its own.
        out.push_back(names.substr(0, end));
        names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    }
    return out;
}

// A value of each field that the server's check takes: inside the field's range, the kind the entry's form
// is for, distinct from every other field's.
struct CSample {
    // The four vectors are as long as the entry's type string and share its index: slot k is
    // filled only in the vector that fits type k, and stays zero or empty in the other three.
    std::vector<std::int32_t> ints;
    // nullopt stands for a text sent as nil.
    std::vector<std::optional<std::string>> texts;
    std::vector<std::vector<std::uint8_t>> blobs;
    std::vector<std::int64_t> longs;
};

// Gives a number the server accepts for a range, since a value outside it would have ParseRequest
// refuse the sample. The position k enters only the default case, where it keeps neighbouring
// fields apart: position 3 gives 103, position 4 gives 104.
std::int32_t InRange(Range range, std::size_t k) {
    switch (range) {
        case Range::Kind:
            return kKindSelector;
        case Range::Mode:
            // A mode strictly inside the accepted range: the request tests have 0 and 5 refused.
            return 2;
        case Range::Flag:
            return 1;
        case Range::ModifierValue:
            // A negative value passes only as a relative change. It fits because the Flag case
            // above gives 1; with a flag of 0 the same -5 would be refused as an absolute value.
            return -5;  // with rel 1, a delta
        default:
            return 100 + static_cast<std::int32_t>(k);
    }
}

// Walks the type string once and fills one slot per argument. With texts false the 'T' fields,
// which may be nil, are left as nullopt; the 's' fields get a text either way.
CSample SampleOf(const CProtocolEntry& e, bool texts) {
    CSample s;
    const std::size_t fields = e.types.size();
    s.ints.resize(fields);
    s.texts.resize(fields);
    s.blobs.resize(fields);
    s.longs.resize(fields);
    // Index into e.ranges, which counts only the numbers after the tag. It therefore lags behind
    // k: in a tagged message of three ints, the argument at position 2 has the range at index 1.
    std::size_t number = 0;
    for (std::size_t k = 0; k < fields; ++k) {
        switch (e.types[k]) {
            case 'i':
                // The kind comes before the ranges because it is part of what identifies the
                // entry: any other kind here would make the later lookup find a different form. A
                // kind of 0 marks an entry that has none.
                if (e.kind != 0 && k == e.kindField) {
                    s.ints[k] = e.kind;
                } else if (e.tagged && k == 0) {
                    s.ints[k] = -7;  // any int is a tag
                } else if (!e.ranges.empty()) {
                    s.ints[k] = InRange(e.ranges[number], k);
                } else {
                    // Entries without ranges get large numbers that differ by position: 1000 at 0,
                    // 1001003 at 1, 2001006 at 2. From position 1 on they no longer fit in 16
                    // bits, so a narrowing on the way would show.
                    s.ints[k] = 1000 + static_cast<std::int32_t>(k) * 1000003;
                }
                // The kind field moves the index too, since it has a range of its own; only the
                // tag is left out.
                if (!(e.tagged && k == 0)) {
                    ++number;
                }
                break;
            case 's':
                // The accented letter takes two bytes, so the sample also passes through the UTF-8
                // check as something other than plain ASCII.
                s.texts[k] = "f\xc3\xa9ld " + std::to_string(k);
                break;
            case 'T':
                s.texts[k] = texts ? std::optional<std::string>("t" + std::to_string(k)) : std::nullopt;
                break;
            case 'b':
                // The length changes with the position, so blobs need different padding to reach a
                // multiple of four: 13 bytes at position 0 need three more, 16 bytes at position 3
                // need none.
                s.blobs[k].assign(k + 13, static_cast<std::uint8_t>(0xA0 + k));
                break;
            case 'h':
                // Eight different bytes, so that a swapped byte order or a lost half changes the
                // value.
                s.longs[k] = 0x0102030405060708LL + static_cast<std::int64_t>(k);
                break;
            default:
                // A type letter new to the table fails here by name. It needs a sample in this
                // switch and a case in Encode and in the comparisons below.
                ADD_FAILURE() << e.address << ": no sample for type " << e.types[k];
        }
    }
    return s;
}

// Writes the arguments in the order of the type string, each from the vector its type selects. An
// 's' and a 'T' share Text, which takes an optional and writes nil for nullopt. An unknown type is
// skipped without a word, as SampleOf has already reported it.
Datagram Encode(const CProtocolEntry& e, const CSample& s) {
    COscWriter w(e.address);
    for (std::size_t k = 0; k < e.types.size(); ++k) {
        switch (e.types[k]) {
            case 'i':
                w.Int(s.ints[k]);
                break;
            case 's':
            case 'T':
                w.Text(s.texts[k]);
                break;
            case 'b':
                w.Blob(s.blobs[k]);
                break;
            case 'h':
                w.Int64(s.longs[k]);
                break;
        }
    }
    return w.Finish();
}

TEST(Protocol, EveryMessageRoundTripsFieldByField) {
    for (const CProtocolEntry& e : Protocol()) {
        // The second pass matters only to entries with a 'T' field; for the others it repeats the
        // first.
        for (bool texts : {true, false}) {
            SCOPED_TRACE(std::string(e.address) + " " + std::string(e.names) + (texts ? "" : " (nil texts)"));
            const CSample s = SampleOf(e, texts);
            const Datagram datagram = Encode(e, s);
            // The check comes before the decoding, and an ASSERT stops the test there, so
            // DecodeMessage is given only datagrams that passed it.
            ASSERT_EQ(Validate(datagram), OscFault::None);

            COscMessage view;
            DecodeMessage(datagram, view);
            EXPECT_EQ(view.address, e.address);
            // Plain equality would not do: a 'T' in the table appears in the message as 's' or as
            // 'N', depending on whether the text is there.
            EXPECT_TRUE(TypesMatch(e.types, view.types)) << view.types;
            // Has to hold before the loop, which runs to view.count but indexes the entry's types
            // and the sample with it.
            ASSERT_EQ(view.count, e.types.size());
            for (std::size_t k = 0; k < view.count; ++k) {
                const COscArg& a = view.args[k];
                switch (e.types[k]) {
                    case 'i':
                        EXPECT_EQ(a.i, s.ints[k]) << k;
                        break;
                    case 's':
                    case 'T':
                        if (s.texts[k]) {
                            EXPECT_EQ(a.type, 's');
                            EXPECT_EQ(a.s(), *s.texts[k]) << k;
                        } else {
                            EXPECT_EQ(a.type, 'N') << k;
                        }
                        break;
                    case 'b':
                        // The sizes must agree before memcmp, which reads a.size bytes from both
                        // sides.
                        ASSERT_EQ(a.size, s.blobs[k].size());
                        EXPECT_EQ(std::memcmp(a.bytes, s.blobs[k].data(), a.size), 0) << k;
                        break;
                    case 'h':
                        // The view holds the 64 bits unsigned; the cast gives back the signed
                        // value that was written.
                        EXPECT_EQ(static_cast<std::int64_t>(a.u64), s.longs[k]) << k;
                        break;
                }
            }

            // The owned decoding finds the entry again, by its address, its tags and its kind.
            std::vector<CReceived> received = DecodeDatagram(datagram);
            ASSERT_EQ(received.size(), 1u);
            const CReceived& r = received[0];
            // Entry takes one way only, so an entry valid in both is looked up as a request.
            const Direction way = e.direction == Direction::Both ? Direction::Request : e.direction;
            // Compares addresses, not contents: Entry has to return the very element of the table.
            // This is why the outer loop takes e by reference; a copy would never match.
            EXPECT_EQ(r.Entry(way), &e);
            EXPECT_TRUE(r.Is(e.id));
            for (std::size_t k = 0; k < e.types.size(); ++k) {
                if (e.types[k] == 'i') {
                    EXPECT_EQ(r.Int(k), s.ints[k]) << k;
                } else if (e.types[k] == 's' || e.types[k] == 'T') {
                    EXPECT_EQ(r.Text(k), s.texts[k]) << k;
                }
            }

            // A request is taken by the server's check, each number in its named field.
            if (e.direction == Direction::Request && e.id <= MessageId::Bye) {
                COscRequest request;
                CRequestError error;
                // ParseRequest works on the decoded view, so this covers the server's path from
                // the same datagram that DecodeDatagram read above.
                ASSERT_TRUE(ParseRequest(view, request, error)) << error.text;
                // The two enums are compared as integers, so RequestKind and MessageId must list
                // the requests up to Bye with the same values. Inserting one in the middle of
                // either list breaks this line.
                EXPECT_EQ(static_cast<int>(request.kind), static_cast<int>(e.id));
                EXPECT_EQ(request.tagged, e.tagged);
                // The tag is not among the numbered fields; it has a member of its own, checked
                // after the loop.
                for (std::size_t k = e.tagged ? 1 : 0; k < e.types.size(); ++k) {
                    if (e.types[k] == 'i') {
                        // At takes the position in the message, tag included. For /chai/inputs
                        // with 9 and 3, At(1) is the 3, which the request itself keeps as n[0].
                        EXPECT_EQ(request.At(k), s.ints[k]) << k;
                    } else {
                        // Relies on these requests having no arguments but ints and 's' texts, and
                        // no more than one text: the sample is dereferenced here, and a nil 'T' or
                        // a blob has nothing in that slot.
                        EXPECT_EQ(request.text, *s.texts[k]);
                    }
                }
                if (e.tagged) {
                    EXPECT_EQ(request.tag, s.ints[0]);
                }
            }
        }
    }
}

// Takes addresses shared by several messages and checks what decides between them. The hellos and
// their replies differ in their argument types; refresh and value/reply differ in the kind they
// carry.
TEST(Protocol, FormsAndHellosAreToldApart) {
    struct CCase {
        Datagram datagram;
        // The way to look the address up in, since Entry finds a message only in the direction it
        // travels.
        Direction way;
        MessageId expected;
    };
    // The kind's position depends on the message: third in a refresh, which has no tag, and fourth
    // in a value reply, where the tag comes first.
    const CCase cases[] = {
        {COscWriter("/chai/hello").Int(1).String("token").Finish(), Direction::Request, MessageId::Hello},
        {COscWriter("/chai/hello").Int(1).Blob(std::vector<std::uint8_t>(32)).Finish(), Direction::Request,
         MessageId::HelloNonce},
        {COscWriter("/chai/hello/reply").Int(1).Finish(), Direction::Reply, MessageId::HelloReply},
        {COscWriter("/chai/hello/reply").Int(1).Int(9).Blob(std::vector<std::uint8_t>(32)).Finish(),
         Direction::Reply, MessageId::HelloWelcome},
        {COscWriter("/chai/refresh").Int(1).Int(2).Int(kKindText).Int(3).Int(0).Nil().Int(0).Finish(),
         Direction::Push, MessageId::RefreshText},
        {COscWriter("/chai/value/reply")
             .Int(1)
             .Int(2)
             .Int(3)
             .Int(kKindSelector)
             .Int(4)
             .Int(0)
             .Int(5)
             .Nil()
             .Finish(),
         Direction::Reply, MessageId::ValueReplySelector},
    };
    for (const CCase& c : cases) {
        std::vector<CReceived> r = DecodeDatagram(c.datagram);
        ASSERT_EQ(r.size(), 1u);
        const CProtocolEntry* e = r[0].Entry(c.way);
        // Stops before e is dereferenced on the next line when the lookup found nothing.
        ASSERT_NE(e, nullptr) << r[0].address;
        EXPECT_EQ(e->id, c.expected) << r[0].address;
    }
    // A hello with the wrong tags is still a hello (so that a refusal can say what it takes), but none of
    // its forms.
    std::vector<CReceived> odd = DecodeDatagram(COscWriter("/chai/hello").Int(1).Int(2).Finish());
    ASSERT_EQ(odd.size(), 1u);
    // Entry and Is answer different questions: Entry still finds a hello by its address when no
    // form's types fit, and Is then compares the types and says no. Code that reads fields by
    // position needs the second answer as well.
    ASSERT_NE(odd[0].Entry(Direction::Request), nullptr);
    EXPECT_FALSE(odd[0].Is(*odd[0].Entry(Direction::Request)));
    // An unknown kind, an unknown address, or the wrong way: no entry.
    EXPECT_EQ(
        DecodeDatagram(COscWriter("/chai/refresh").Int(1).Int(2).Int(99).Finish())[0].Entry(Direction::Push),
        nullptr);
    // Two separate reasons for no entry: this address is in no direction of the table, while
    // /chai/devices below is known, but as a request and not as a reply.
    EXPECT_EQ(DecodeDatagram(COscWriter("/chai/nothing").Finish())[0].Entry(Direction::Reply), nullptr);
    EXPECT_EQ(DecodeDatagram(COscWriter("/chai/devices").Int(1).Finish())[0].Entry(Direction::Reply),
              nullptr);
}

// What the table's field names stand for in the controller side's messages.
using Expected = std::variant<std::int32_t, std::optional<std::string>>;

// Keeps the low 32 bits by going through the unsigned type, where the conversion is a plain
// modulo. 0x180000001 becomes 0x80000001, which reads as -2147483647; a value that fits already,
// such as -24, comes out unchanged.
std::int32_t Low32(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Maps a field name of the table to the member the encoder should have sent. The alternative held
// by the result also tells the caller how to read the argument: an int32 through Int, an optional
// string through Text. The tag is a parameter because EncodeReply gets the client's tag separately
// from the message.
Expected FieldOf(const Remote::CMessage& m, std::string_view name, std::int32_t tag) {
    if (name == "t")
        return tag;
    if (name == "dev")
        return m.dev;
    if (name == "parent")
        return m.parent;
    if (name == "sub")
        return m.sub;
    // Wrapped explicitly so that the result holds the text alternative of the variant.
    if (name == "name")
        return std::optional<std::string>(m.name);
    if (name == "caps")
        return Low32(m.caps);
    if (name == "extcaps")
        return m.extcaps;
    if (name == "in")
        return m.input;
    if (name == "option")
        return Low32(m.option);
    if (name == "count")
        return m.count;
    if (name == "generation")
        return m.generation;
    if (name == "prop")
        return m.property;
    if (name == "kind")
        return m.kind;
    // One member serves two field names here, and three at "value" below: the table names the
    // field by its role in each message, while CMessage has a single slot for it.
    if (name == "number" || name == "control")
        return m.control;
    if (name == "indexCount")
        return m.indexCount;
    if (name == "position")
        return m.position;
    if (name == "profile")
        return m.profile;
    if (name == "low")
        return m.low;
    if (name == "mid")
        return m.mid;
    if (name == "high")
        return m.high;
    if (name == "c16")
        return m.c16;
    if (name == "c32")
        return Low32(m.c32);
    if (name == "maxItem")
        return m.maxItem;
    if (name == "index")
        return m.index;
    if (name == "value" || name == "raw" || name == "item")
        return m.value;
    // An error's text is expected as a string even when the message has none, so nil turns into an
    // empty text for this type only. Elsewhere nil has to arrive as nil.
    if (name == "text")
        return m.type == Remote::CMessage::Type::Error ? std::optional(m.text.value_or("")) : m.text;
    if (name == "text2")
        return m.text2;
    if (name == "attr")
        return m.attr;
    if (name == "code")
        return m.code;
    if (name == "x")
        return m.x;
    // A field added to the table under a new name ends up here until it is mapped above. The 0
    // only satisfies the return type; the test has failed by then.
    ADD_FAILURE() << "no member for field " << name;
    return 0;
}

// Sends one fully filled message through EncodeReply once per type and kind, then compares each
// argument with the member its field name stands for. A field written in the wrong place shows up
// as a wrong value, because the numbers differ from member to member.
TEST(Protocol, TheServersRepliesAndPushesAreTheTables) {
    using Type = Remote::CMessage::Type;
    Remote::CMessage base;
    base.dev = 11;
    base.input = 12;
    base.parent = 13;
    base.sub = 14;
    base.name = "name";
    base.caps = 0x1'8000'0001LL;  // wider than the wire: its low 32 bits travel
    base.extcaps = 15;
    // Its low 32 bits are 2, so the wire should carry a 2.
    base.option = 0x2'0000'0002LL;
    base.count = 16;
    base.generation = 17;
    base.property = 18;
    base.control = 19;
    base.indexCount = 20;
    base.position = 21;
    base.profile = 22;
    base.low = "low";
    base.high = "high";  // mid stays nil
    base.c16 = 23;
    base.c32 = -24;
    base.maxItem = 25;
    base.index = 26;
    base.value = 27;
    base.text = "text";
    // A text left out, to see that it travels as nil and is not dropped, which would shift the
    // arguments after it.
    base.text2 = std::nullopt;
    base.attr = 28;
    base.code = 29;
    base.x = 30;

    struct CCase {
        Type type;
        // Chooses the form where a type has several; 0 where the type alone settles the entry.
        std::int32_t kind;
        MessageId expected;
    };
    const CCase cases[] = {
        {Type::Device, 0, MessageId::Device},
        {Type::DevicesEnd, 0, MessageId::DevicesEnd},
        {Type::Input, 0, MessageId::Input},
        {Type::InputsEnd, 0, MessageId::InputsEnd},
        {Type::PropertyReply, 0, MessageId::PropertyReply},
        {Type::InfoReply, kKindModifier, MessageId::InfoReplyModifier},
        {Type::InfoReply, kKindSelector, MessageId::InfoReplySelector},
        {Type::InfoReply, kKindText, MessageId::InfoReplyText},
        {Type::ItemReply, 0, MessageId::ItemReply},
        {Type::ValueReply, kKindModifier, MessageId::ValueReplyModifier},
        {Type::ValueReply, kKindSelector, MessageId::ValueReplySelector},
        {Type::ValueReply, kKindText, MessageId::ValueReplyText},
        {Type::QueryEnd, 0, MessageId::QueryEnd},
        {Type::Error, 0, MessageId::Error},
        {Type::Unanswered, 0, MessageId::Unanswered},
        {Type::Subscribed, 0, MessageId::Subscribed},
        {Type::Refresh, kKindModifier, MessageId::RefreshModifier},
        {Type::Refresh, kKindSelector, MessageId::RefreshSelector},
        {Type::Refresh, kKindText, MessageId::RefreshText},
        {Type::InputMessage, 0, MessageId::InputMessage},
        {Type::Declared, 0, MessageId::Declared},
        {Type::Deleted, 0, MessageId::Deleted},
    };
    // Shared by the loop and by EncodeError below, so each encoding has to start the writer
    // afresh. Arguments left over from the case before would give the wrong types or a wrong
    // address.
    COscWriter writer("/");
    for (const CCase& c : cases) {
        Remote::CMessage m = base;
        m.type = c.type;
        m.kind = c.kind;
        const CProtocolEntry& e = Entry(c.expected);
        SCOPED_TRACE(std::string(e.address) + " " + std::string(e.names));
        Datagram out;
        // The tag 5 matches none of the numbers in base, so a tag written into another field, or
        // the reverse, is noticed.
        EncodeReply(m, 5, writer, out);
        std::vector<CReceived> r = DecodeDatagram(out);
        ASSERT_EQ(r.size(), 1u);
        // Both checks stop the case on failure, as the loop below reads the arguments by the
        // entry's positions and would only report follow-on errors.
        ASSERT_EQ(r[0].Entry(e.direction), &e) << r[0].Types();
        ASSERT_TRUE(r[0].Is(e)) << r[0].Types();
        const std::vector<std::string_view> names = Names(e.names);
        // Names and arguments run in parallel: the k-th name describes argument k.
        for (std::size_t k = 0; k < names.size(); ++k) {
            Expected want = FieldOf(m, names[k], 5);
            if (const auto* number = std::get_if<std::int32_t>(&want)) {
                EXPECT_EQ(r[0].Int(k), *number) << names[k];
            } else {
                EXPECT_EQ(r[0].Text(k), std::get<std::optional<std::string>>(want)) << names[k];
            }
        }
    }
    Datagram error;
    // Errors can also be encoded without a CMessage; this path must produce the same table entry.
    EncodeError(3, 2, "why", writer, error);
    std::vector<CReceived> r = DecodeDatagram(error);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].Is(MessageId::Error));
    EXPECT_EQ(r[0].Text(Field::Error::text), "why");
}

// What the bridge takes from plain OSC clients: every type a value may come as, copied out of the datagram.
TEST(Received, KeepsEveryArgumentTypeAndRefusesWhatIsNotOsc) {
    // 1.5f, -2.25 as a double, 2^40 + 3 as an int64, then T F N, an 'S' symbol and a blob.
    osc_test::Bytes d = osc_test::Raw("/v", ",ifdhTFNSb",
                                      {0, 0, 0, 7, 0x3f, 0xc0, 0, 0, 0xc0, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 1,
                                       0, 0, 0, 0, 3,    'x',  0, 0, 0,    0,    0,    0, 1, 9, 0, 0, 0});
    // T, F and N take no payload bytes, so the 'x' with its padding follows directly on the eight
    // bytes of the int64. Then come the blob's length 1, its single byte 9 and three bytes of
    // padding.
    std::vector<CReceived> r = DecodeDatagram(d);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].Types(), "ifdhTFNsb");  // a symbol reads as a string
    const std::vector<CReceivedArg>& a = r[0].args;
    EXPECT_EQ(a[0].i, 7);
    // Floats and doubles both arrive in f. 1.5 and -2.25 are exact in binary, so they can be
    // compared without a tolerance.
    EXPECT_EQ(a[1].f, 1.5);
    EXPECT_EQ(a[2].f, -2.25);
    EXPECT_EQ(a[3].i, (std::int64_t{1} << 40) + 3);
    // T and F carry their value in i as 1 and 0, which is why the type has to be asked before i is
    // taken for a sent integer.
    EXPECT_EQ(a[4].i, 1);
    EXPECT_EQ(a[5].i, 0);
    EXPECT_EQ(r[0].Text(6), std::nullopt);
    EXPECT_EQ(r[0].Text(7), "x");
    // Only an 'i' is an int, whatever else holds a number.
    EXPECT_EQ(r[0].Int(3), 0);
    // The argument at 4 is the T: its i holds 1, yet it does not count as an int.
    EXPECT_FALSE(r[0].IsInt(4));

    // Bundles flattened, in order.
    Datagram bundle = EncodeBundle(
        std::vector<Datagram>{COscWriter("/a").Int(1).Finish(),
                              EncodeBundle(std::vector<Datagram>{COscWriter("/b").String("t").Finish()})});
    r = DecodeDatagram(bundle);
    // The inner bundle leaves no trace of its own, only its message after the outer one's.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "/a");
    EXPECT_EQ(r[1].Text(0), "t");

    const char* fault = nullptr;
    // 0xff can never occur in UTF-8. Terminator and padding are correct, so the encoding is the
    // only thing wrong with this datagram.
    osc_test::Bytes bad = osc_test::Raw("/v", ",s", {0xff, 0, 0, 0});
    EXPECT_TRUE(DecodeDatagram(bad, &fault).empty());
    EXPECT_STREQ(fault, "string not UTF-8");
}

// The validator and the controller API share one UTF-8 check and differ on NUL only: an OSC string cannot
// hold one, a device's text must not.
TEST(Utf8, OneCheckTwoRulesForNul) {
    struct CCase {
        std::string text;
        bool allowed;  // with NUL allowed
        bool refused;  // with NUL refused
    };
    // The two texts with a NUL are built with an explicit length, since a plain literal would end
    // at the NUL and test a shorter string.
    const CCase cases[] = {
        {"", true, true},
        {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9", true, true},
        {std::string("a\0b", 3), true, false},
        {std::string("\0", 1), true, false},
        {"\xc0\xaf", false, false},          // overlong
        {"\xed\xa0\x80", false, false},      // a surrogate
        {"\xf4\x90\x80\x80", false, false},  // past U+10FFFF
        {"\xe2\x82", false, false},          // cut short
        {"\x80", false, false},              // a continuation alone
        {"\xff", false, false},
    };
    for (const CCase& c : cases) {
        EXPECT_EQ(IsUtf8(c.text, Nul::Allowed), c.allowed) << c.text;
        EXPECT_EQ(IsUtf8(c.text, Nul::Refused), c.refused) << c.text;
    }
}

TEST(SocketAddress, ConvertsBothFamiliesBothWays) {
    std::string error;
    // Both families, with the lowest and the highest port among them.
    for (const char* text : {"127.0.0.1:9000", "[::1]:65535", "10.1.2.3:0"}) {
        std::optional<CNetAddress> a = ParseEndpoint(text, error);
        ASSERT_TRUE(a) << error;
        // Left uninitialised on purpose of the check: ToSystem has to set whatever FromSystem
        // reads back.
        sockaddr_storage system;
        const SocketLength length = ToSystem(*a, system);
        // The length is that of the family's own structure, not of the larger sockaddr_storage it
        // is kept in.
        EXPECT_EQ(static_cast<std::size_t>(length),
                  a->family == 6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        EXPECT_EQ(FromSystem(system), *a) << text;
    }
    // A family that is neither IPv4 nor IPv6 gives family 0 instead of a made-up address.
    sockaddr_storage other{};
    other.ss_family = AF_UNSPEC;
    EXPECT_EQ(FromSystem(other).family, 0);
}

}  // namespace
