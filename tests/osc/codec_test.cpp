// The codec: what the validator accepts and refuses, what the decoder reads from what it accepts, and
// agreement with liblo's own encoder and decoder on valid messages.
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <cstring>
#include <string>

#include "chai/wire/decoder.h"
#include "chai/wire/encoder.h"
#include "chai/wire/validator.h"
#include "osc_bytes.h"

namespace {

using CPNS::Osc::COscMessage;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;
using CPNS::Osc::DecodeMessage;
using CPNS::Osc::EncodeBundle;
using CPNS::Osc::OscFault;
using CPNS::Osc::Validate;
using osc_test::Bytes;
using osc_test::PutBE32;
using osc_test::PutPadded;
using osc_test::Raw;

// liblo's arguments need not be aligned for their union type: read them as bytes.
std::int32_t LoInt(const lo_arg* arg) {
    std::int32_t v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}

// Each pass makes the previous result the only element of a new bundle, so the message ends up
// inside exactly `levels` bundles; 0 returns it as it came. The table uses 8 as the deepest
// nesting accepted and 9 as the first refused.
Bytes Nest(Bytes inner, int levels) {
    for (int k = 0; k < levels; ++k) {
        inner = EncodeBundle(std::vector<Datagram>{inner});
    }
    return inner;
}

// The arguments are the ints 0 to count - 1, so nothing but their number can be at fault. The
// table sets the limit between 32 and 33.
Bytes WithArgs(std::size_t count) {
    COscWriter w("/many");
    for (std::size_t k = 0; k < count; ++k) {
        w.Int(static_cast<std::int32_t>(k));
    }
    return w.Finish();
}

// All elements are copies of one valid message, and the bundle is flat, so only the number of
// messages can cause a refusal: 64 pass, 65 do not.
Bytes BundleOf(std::size_t messages) {
    std::vector<Datagram> elements(messages, COscWriter("/m").Int(1).Finish());
    return EncodeBundle(elements);
}

// Puts arbitrary bytes in a string argument with correct termination and padding, so that the text
// itself is the only thing left to refuse.
Bytes StringArg(std::initializer_list<std::uint8_t> text) {
    Bytes out = Raw("/s", ",s");
    out.insert(out.end(), text.begin(), text.end());
    // Adds 1 to 4 zeros, never none, so the string has its NUL even when the text ends on a 4-byte
    // boundary. After the 8 bytes of address and tags, one byte of text gives 9 and is filled to
    // 12; four bytes give 12 and are filled to 16.
    out.resize(out.size() + 4 - out.size() % 4, 0);
    return out;
}

// One row of the validator's table. OscFault::None as the expected value means that the datagram
// must be accepted; the name only serves to identify the row when it fails.
struct CFaultCase {
    const char* name;
    Bytes datagram;
    OscFault expected;
};

TEST(OscValidator, AcceptsAndRefusesByTable) {
    Bytes blobLengthOnly = Raw("/b", ",b");  // the length itself is missing
    Bytes hugeBlob = Raw("/b", ",b");
    // Still positive as a signed 32-bit number and a multiple of 4, so the only thing wrong is
    // that the data is not there: the row expects Truncated, not BadBlobLength.
    PutBE32(hugeBlob, 0x7ffffff0);
    Bytes negativeBlob = Raw("/b", ",b");
    // With the top bit set the length is negative as an int32, which has a fault of its own,
    // distinct from a length that is merely too long.
    PutBE32(negativeBlob, 0x80000000);
    Bytes blobBadPad = Raw("/b", ",b");
    PutBE32(blobBadPad, 1);
    // The declared length is 1, so 7 is the data and 0, 1, 0 are its padding. The nonzero byte is
    // in the middle, so a check of only the first or the last padding byte would miss it.
    blobBadPad.insert(blobBadPad.end(), {7, 0, 1, 0});
    Bytes elementZero = EncodeBundle({});
    // An empty bundle is just its header and time tag, so a word appended to it is read as the
    // size of a first element. The next cases are built the same way.
    PutBE32(elementZero, 0);
    Bytes elementUnaligned = EncodeBundle({});
    PutBE32(elementUnaligned, 6);
    // Eight zero bytes follow, so the 6 bytes claimed do fit and the whole datagram stays a
    // multiple of 4 long. That leaves the element's own size as the fault, rather than NotAligned
    // or an overrun.
    elementUnaligned.resize(elementUnaligned.size() + 8, 0);
    Bytes elementPastEnd = EncodeBundle({});
    // Claims 12 bytes where the address and the empty type tags below supply only 8, so the
    // element is well formed but its size reaches 4 bytes past the end.
    PutBE32(elementPastEnd, 12);
    PutPadded(elementPastEnd, "/a");
    PutPadded(elementPastEnd, ",");
    Bytes noTimeTag;
    PutPadded(noTimeTag, "#bundle");
    Bytes badName = EncodeBundle({});
    // Index 6 is the 'e' of \"#bundle\". The first bytes still look like a bundle, so the fault
    // expected is BadBundleHeader and not BadAddress.
    badName[6] = 'x';
    // The first element is valid and the second lacks its int. The fault of an inner message must
    // come out as the fault of the whole datagram, and a good first element must not end the check
    // early.
    Bytes badInner = EncodeBundle(std::vector<Datagram>{COscWriter("/ok").Finish(), Raw("/x", ",i")});

    const CFaultCase cases[] = {
        // Well-formed, at the edges of padding, sizes and bounds.
        {"no arguments", Raw("/a", ","), OscFault::None},
        {"address filling 4 bytes with its NUL", Raw("/ab", ","), OscFault::None},
        {"address of 4 characters", Raw("/abc", ","), OscFault::None},
        {"ints", COscWriter("/v").Int(1).Int(-1).Finish(), OscFault::None},
        {"empty string", COscWriter("/s").String("").Finish(), OscFault::None},
        {"3-byte string", COscWriter("/s").String("abc").Finish(), OscFault::None},
        {"4-byte string", COscWriter("/s").String("abcd").Finish(), OscFault::None},
        {"UTF-8 of 2, 3 and 4 bytes",
         COscWriter("/s").String("\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e").Finish(), OscFault::None},
        {"nil", COscWriter("/n").Nil().Finish(), OscFault::None},
        {"empty blob", COscWriter("/b").Blob({}).Finish(), OscFault::None},
        {"5-byte blob", COscWriter("/b").Blob(Bytes{1, 2, 3, 4, 5}).Finish(), OscFault::None},
        {"data-less tags T F I", Raw("/t", ",TFI"), OscFault::None},
        {"8-byte h t d",
         Raw("/h", ",htd", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}),
         OscFault::None},
        {"symbol, not checked as UTF-8", Raw("/S", ",S", {0xff, 0, 0, 0}), OscFault::None},
        {"32 arguments", WithArgs(32), OscFault::None},
        {"empty bundle", EncodeBundle({}), OscFault::None},
        {"64 messages in a bundle", BundleOf(64), OscFault::None},
        {"bundles 8 deep", Nest(COscWriter("/a").Finish(), 8), OscFault::None},

        // Malformed.
        {"empty", {}, OscFault::Empty},
        {"5 bytes", {'/', 'a', 0, 0, 0}, OscFault::NotAligned},
        {"address without '/'", Raw("abc", ","), OscFault::BadAddress},
        {"address with a space", Raw("/a b", ","), OscFault::BadAddress},
        {"address with a control character", Raw("/a\x01", ","), OscFault::BadAddress},
        {"address unterminated", {'/', 'a', 'b', 'c'}, OscFault::UnterminatedString},
        {"address padding not zero", {'/', 'a', 0, 'x', ',', 0, 0, 0}, OscFault::BadPadding},
        {"no type tags at all", {'/', 'a', 0, 0}, OscFault::NoTypeTags},
        {"type tags without ','", Raw("/a", "i", {0, 0, 0, 1}), OscFault::NoTypeTags},
        {"type tags unterminated", {'/', 'a', 0, 0, ',', 'i', 'i', 'i'}, OscFault::UnterminatedString},
        {"unknown type tag", Raw("/a", ",x"), OscFault::UnknownTypeTag},
        {"array tags", Raw("/a", ",[i]", {0, 0, 0, 1}), OscFault::UnknownTypeTag},
        {"33 arguments", WithArgs(33), OscFault::TooManyArguments},
        {"int without data", Raw("/a", ",i"), OscFault::Truncated},
        {"second int missing", Raw("/a", ",ii", {0, 0, 0, 1}), OscFault::Truncated},
        {"double with 4 bytes", Raw("/a", ",d", {0, 0, 0, 1}), OscFault::Truncated},
        {"bytes after the arguments", Raw("/a", ",i", {0, 0, 0, 1, 0, 0, 0, 2}), OscFault::TrailingBytes},
        {"string argument missing", Raw("/a", ",s"), OscFault::Truncated},
        {"string unterminated", Raw("/a", ",s", {'a', 'b', 'c', 'd'}), OscFault::UnterminatedString},
        {"string padding not zero", Raw("/a", ",s", {'a', 0, 0, 1}), OscFault::BadPadding},
        {"invalid UTF-8 byte", StringArg({0xff}), OscFault::BadUtf8},
        {"overlong UTF-8", StringArg({0xc0, 0x80}), OscFault::BadUtf8},
        {"UTF-8 surrogate", StringArg({0xed, 0xa0, 0x80}), OscFault::BadUtf8},
        {"UTF-8 past U+10FFFF", StringArg({0xf4, 0x90, 0x80, 0x80}), OscFault::BadUtf8},
        {"UTF-8 cut short", StringArg({'a', 0xe2, 0x82}), OscFault::BadUtf8},
        {"blob length missing", blobLengthOnly, OscFault::Truncated},
        {"blob longer than the datagram", hugeBlob, OscFault::Truncated},
        {"negative blob length", negativeBlob, OscFault::BadBlobLength},
        {"blob padding not zero", blobBadPad, OscFault::BadPadding},
        {"short '#bun'", {'#', 'b', 'u', 'n'}, OscFault::BadBundleHeader},
        {"'#bundle' without time tag", noTimeTag, OscFault::BadBundleHeader},
        {"'#bundlx'", badName, OscFault::BadBundleHeader},
        {"bundle element of size 0", elementZero, OscFault::BadElementSize},
        {"bundle element of size 6", elementUnaligned, OscFault::BadElementSize},
        {"bundle element past the end", elementPastEnd, OscFault::BadElementSize},
        {"malformed message inside a bundle", badInner, OscFault::Truncated},
        {"bundles 9 deep", Nest(COscWriter("/a").Finish(), 9), OscFault::TooDeep},
        {"65 messages in a bundle", BundleOf(65), OscFault::TooManyMessages},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. The streamed text,
    // with its second call to Validate, is evaluated only when the comparison fails.
    for (const CFaultCase& c : cases) {
        EXPECT_EQ(Validate(c.datagram), c.expected)
            << c.name << ": got " << CPNS::Osc::FaultText(Validate(c.datagram));
    }
}

// No prefix of a valid message is accepted, and no corruption of one byte makes the validator read outside
// it (ASan watches the exact-size copies).
TEST(OscValidator, RefusesEveryTruncationAndSurvivesEveryByteFlip) {
    // Mixes ints, strings, a nil, a blob that needs padding and multi-byte UTF-8, so that cuts and
    // changed bytes fall in each of these kinds of field.
    Datagram message = COscWriter("/chai/info/reply")
                           .Int(7)
                           .Int(1)
                           .Int(2)
                           .Int(16)
                           .String("Cutoff")
                           .Nil()
                           .Blob(Bytes{1, 2, 3})
                           .String("\xc3\xa9t\xc3\xa9")
                           .Finish();
    // Holds the message both directly and inside an inner bundle, so element sizes at two levels
    // get cut and corrupted too.
    Datagram bundle =
        EncodeBundle(std::vector<Datagram>{message, EncodeBundle(std::vector<Datagram>{message})});
    // Goes through pointers so that `valid` is the original object and not a copy; the address
    // comparison below, which tells the message from the bundle, depends on it.
    for (const Datagram* each : {&message, &bundle}) {
        const Datagram& valid = *each;
        ASSERT_EQ(Validate(valid), OscFault::None);
        for (std::size_t n = 0; n < valid.size(); ++n) {
            Bytes prefix(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
            // A bundle cut between its elements is a shorter bundle; a message cut anywhere is malformed.
            if (&valid == &message) {
                EXPECT_NE(Validate(prefix), OscFault::None) << "prefix of " << n << " bytes";
            } else {
                // The result is ignored because some prefixes are valid: the first 16 bytes alone
                // are an empty bundle, which the table accepts. Only staying within the buffer is
                // tested here.
                Validate(prefix);
            }
        }
        for (std::size_t k = 0; k < valid.size(); ++k) {
            // In the top byte of a size, 0x7f makes it huge and 0x80 or 0xff makes it negative. In
            // text, 0x00 ends the string early, 0x80 is a stray continuation byte and 0xff never
            // occurs in UTF-8.
            for (std::uint8_t value : {0x00, 0x7f, 0x80, 0xff}) {
                Bytes flipped = valid;
                flipped[k] = value;
                // A changed byte can leave the datagram valid, for example inside an int. The
                // decoder then has to stay within the buffer as well; it is run only on what the
                // validator accepted. ForEachMessage is used for both the lone message and the
                // bundle.
                if (Validate(flipped) == OscFault::None) {
                    CPNS::Osc::ForEachMessage(flipped, [](std::span<const std::uint8_t> packet) {
                        COscMessage decoded;
                        DecodeMessage(packet, decoded);
                    });
                }
            }
        }
    }
}

TEST(OscDecoder, ReadsWhatTheWriterWrote) {
    // The explicit length 8 carries the embedded NUL into the writer; a plain literal would
    // already end at \"with\". Text writes a string when it has a value and a nil when it has
    // none, hence the closing \"sN\" in the types below.
    Datagram datagram = COscWriter("/chai/value/reply")
                            .Int(-5)
                            .Int(65535)
                            .String("")
                            .String(std::string_view("with\0nul", 8))
                            .Nil()
                            .Blob(Bytes{9, 8, 7, 6, 5})
                            .Text(std::string("yes"))
                            .Text(std::nullopt)
                            .Finish();
    ASSERT_EQ(Validate(datagram), OscFault::None);
    COscMessage m;
    DecodeMessage(datagram, m);
    EXPECT_EQ(m.address, "/chai/value/reply");
    EXPECT_EQ(m.types, "iissNbsN");
    // Fatal on a mismatch, because the lines below index the arguments. A nil takes a slot too,
    // which is why the blob is at 5 and the string after it at 6.
    ASSERT_EQ(m.count, 8u);
    EXPECT_EQ(m.args[0].i, -5);
    EXPECT_EQ(m.args[1].i, 65535);
    EXPECT_EQ(m.args[2].s(), "");
    EXPECT_EQ(m.args[3].s(), "with");  // a string ends at its NUL
    // A blob is read through s() like a string, but its extent comes from its length field.
    EXPECT_EQ(m.args[5].s(), std::string_view("\x09\x08\x07\x06\x05", 5));
    EXPECT_EQ(m.args[6].s(), "yes");
}

TEST(OscDecoder, FlattensBundlesInOrder) {
    Datagram a = COscWriter("/a").Int(1).Finish();
    Datagram b = COscWriter("/b").Int(2).Finish();
    Datagram c = COscWriter("/c").Int(3).Finish();
    // The inner bundle sits between two plain messages, so a walk that left nested bundles until
    // last would give /a1 /c3 /b2 and fail.
    Datagram datagram = EncodeBundle(std::vector<Datagram>{a, EncodeBundle(std::vector<Datagram>{b}), c});
    ASSERT_EQ(Validate(datagram), OscFault::None);
    std::string seen;
    CPNS::Osc::ForEachMessage(datagram, [&](std::span<const std::uint8_t> packet) {
        COscMessage m;
        DecodeMessage(packet, m);
        seen += std::string(m.address) + std::to_string(m.args[0].i) + " ";
    });
    EXPECT_EQ(seen, "/a1 /b2 /c3 ");
}

// liblo's encoder and ours agree byte for byte, and each side decodes what the other wrote.
TEST(OscCodec, AgreesWithLiblo) {
    // Arguments are added in the order of these fields: ints, texts, nil, blob. The read-back
    // below relies on the same order. An empty blob here means no blob argument at all.
    struct CCase {
        const char* address;
        std::vector<std::int32_t> ints;
        std::vector<std::string> texts;
        bool nil;
        Bytes blob;
    };
    // The texts of 3, 4 and 5 bytes lie on both sides of a padding boundary. \"Tr\\xc3\\xa4\" is
    // split from \"ck 1\" because the c would otherwise be read as another digit of the hex
    // escape.
    const CCase cases[] = {
        {"/chai/devices", {1}, {}, false, {}},
        {"/chai/value/reply", {3, 1, 2, 16, 0, 0, 32768}, {"50 %", ""}, true, {}},
        {"/chai/device",
         {1, 4, 0, 0},
         {"Tr\xc3\xa4"
          "ck 1"},
         false,
         {1, 2, 3, 4, 5, 6, 7}},
        {"/x", {INT32_MIN, INT32_MAX}, {"abc", "abcd", "abcde"}, true, {}},
    };
    for (const CCase& c : cases) {
        lo_message lm = lo_message_new();
        COscWriter ours(c.address);
        for (std::int32_t v : c.ints) {
            lo_message_add_int32(lm, v);
            ours.Int(v);
        }
        for (const std::string& t : c.texts) {
            lo_message_add_string(lm, t.c_str());
            ours.String(t);
        }
        if (c.nil) {
            lo_message_add_nil(lm);
            ours.Nil();
        }
        // Stays null when the case has no blob, and is tested further down to decide whether there
        // is one to compare and free.
        lo_blob blob = nullptr;
        if (!c.blob.empty()) {
            blob = lo_blob_new(static_cast<std::int32_t>(c.blob.size()), c.blob.data());
            lo_message_add_blob(lm, blob);
            ours.Blob(c.blob);
        }
        std::size_t size = 0;
        // Given no buffer, liblo allocates one and reports its length in size. The bytes are
        // copied into `theirs` before the buffer is freed.
        void* raw = lo_message_serialise(lm, c.address, nullptr, &size);
        Bytes theirs(static_cast<std::uint8_t*>(raw), static_cast<std::uint8_t*>(raw) + size);
        std::free(raw);
        EXPECT_EQ(ours.Finish(), theirs) << c.address;

        ASSERT_EQ(Validate(theirs), OscFault::None) << c.address;
        COscMessage m;
        DecodeMessage(theirs, m);
        EXPECT_EQ(m.address, c.address);
        EXPECT_EQ(std::string(m.types), std::string(lo_message_get_types(lm)));

        // Finish is called a second time on the same writer, so it must not use up or alter what
        // was written.
        Datagram mine = ours.Finish();
        int result = 0;
        lo_message back = lo_message_deserialise(mine.data(), mine.size(), &result);
        ASSERT_NE(back, nullptr) << c.address << ": liblo error " << result;
        // Once the types agree, one index addresses the same argument in liblo's list and in ours;
        // without that, the casts below could read an argument as the wrong type.
        ASSERT_EQ(std::string(lo_message_get_types(back)), std::string(m.types));
        lo_arg** argv = lo_message_get_argv(back);
        std::size_t k = 0;
        for (std::int32_t v : c.ints) {
            EXPECT_EQ(LoInt(argv[k]), v);
            EXPECT_EQ(m.args[k++].i, v);
        }
        for (const std::string& t : c.texts) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(argv[k])), t);
            EXPECT_EQ(m.args[k++].s(), t);
        }
        if (c.nil) {
            // The nil has no data to compare but takes a slot in both lists, so the index must
            // step over it to reach the blob.
            ++k;
        }
        if (blob != nullptr) {
            EXPECT_EQ(std::string_view(m.args[k].s()),
                      std::string_view(reinterpret_cast<const char*>(c.blob.data()), c.blob.size()));
            // liblo's argument pointer for a blob points at its length field, with the data behind
            // it, so it can be used as an lo_blob.
            EXPECT_EQ(lo_blob_datasize(reinterpret_cast<lo_blob>(argv[k])), c.blob.size());
            lo_blob_free(blob);
        }
        lo_message_free(back);
        lo_message_free(lm);
    }
}

// The OSC 1.0 types the bridge sends and accepts, in any mix: ours byte for byte as liblo writes them, and
// liblo's read back by our decoder with the same values.
TEST(OscCodec, AgreesWithLibloOnEveryType) {
    // The second and third values lie close to the smallest normal float and to the largest finite
    // one.
    const float floats[] = {0.25f, -1.5e-38f, 3.4e38f};
    const double doubles[] = {0.1, -2.5e300, 1.0 / 3.0};
    // The middle value has eight different bytes, so any mistake in byte order shows; the other
    // two test the sign.
    const std::int64_t longs[] = {INT64_MIN, 0x0102030405060708, -1};
    const std::uint8_t blob[] = {0xde, 0xad, 0xbe};
    // The round picks the values and also sets the lengths: the string has 0, 1, then 2 characters
    // and the blob 1, 2, then 3 bytes, so padding varies. Three rounds use up the three-element
    // arrays above.
    for (int round = 0; round < 3; ++round) {
        lo_message lm = lo_message_new();
        COscWriter ours("/qv/all types");
        lo_message_add_float(lm, floats[round]);
        ours.Float(floats[round]);
        lo_message_add_double(lm, doubles[round]);
        ours.Double(doubles[round]);
        lo_message_add_int64(lm, longs[round]);
        ours.Int64(longs[round]);
        if (round % 2 == 0) {
            lo_message_add_true(lm);
        } else {
            lo_message_add_false(lm);
        }
        ours.Bool(round % 2 == 0);
        lo_message_add_infinitum(lm);
        ours.Impulse();
        lo_message_add_nil(lm);
        ours.Nil();
        lo_message_add_int32(lm, round - 1);
        ours.Int(round - 1);
        lo_message_add_string(lm, std::string(static_cast<std::size_t>(round), 'x').c_str());
        ours.String(std::string(static_cast<std::size_t>(round), 'x'));
        lo_blob lb = lo_blob_new(round + 1, blob);  // liblo makes no empty blob
        lo_message_add_blob(lm, lb);
        ours.Blob(std::span<const std::uint8_t>(blob, static_cast<std::size_t>(round) + 1));

        std::size_t size = 0;
        void* raw = lo_message_serialise(lm, "/qv/all types", nullptr, &size);
        Bytes theirs(static_cast<std::uint8_t*>(raw), static_cast<std::uint8_t*>(raw) + size);
        std::free(raw);
        EXPECT_EQ(ours.Finish(), theirs) << round;

        COscMessage m;
        // Decoded without a call to Validate: this address contains a space, which the validator's
        // table expects to be refused as BadAddress.
        DecodeMessage(theirs, m);
        // The order gives the indices used below: 0 to 2 are the float, double and int64, 3 to 5
        // are tags without data, and 6 to 8 are the int, string and blob.
        ASSERT_EQ(std::string(m.types), "fdh" + std::string(round % 2 == 0 ? "T" : "F") + "INisb");
        float f;
        // The decoder leaves a float as its 32-bit pattern in the integer field. Copying the bytes
        // restores it, whereas a cast would convert the number: 0.25f has the pattern 0x3e800000
        // and would become 1048576000. The double below is handled the same way with 64 bits.
        std::memcpy(&f, &m.args[0].i, sizeof f);
        EXPECT_EQ(f, floats[round]);
        double d;
        std::memcpy(&d, &m.args[1].u64, sizeof d);
        EXPECT_EQ(d, doubles[round]);
        // The 64 bits are held unsigned, so -1 arrives as all ones and the cast brings back the
        // sign.
        EXPECT_EQ(static_cast<std::int64_t>(m.args[2].u64), longs[round]);
        EXPECT_EQ(m.args[6].i, round - 1);
        EXPECT_EQ(m.args[7].s(), std::string(static_cast<std::size_t>(round), 'x'));
        EXPECT_EQ(m.args[8].size, static_cast<std::size_t>(round) + 1);
        lo_blob_free(lb);
        lo_message_free(lm);
    }
}

}  // namespace
