// The writer's own texts and numbers are what nlohmann-json's dump() writes for them, on each side of every
// boundary where it stops copying a byte as it is.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_writer.h"
#include "namespace_json.h"

namespace {

using qvbridge::CJsonWriter;
using json = nlohmann::ordered_json;

// The text that the writer makes of what `write` writes, into `out` after what it holds.
template <typename F>
std::string Written(F&& write, std::string out = {}) {
    CJsonWriter w(out);
    w.Attach();
    write(w);
    w.Detach();
    return out;
}

TEST(JsonWriter, TextsAreTheSerializersOnEveryBoundary) {
    std::vector<std::string> texts = {"",
                                      "plain /a/b_c",
                                      std::string(1, '\0'),
                                      "\x1f",
                                      " ",
                                      "~\x7f",
                                      "\"",
                                      "\\",
                                      "/",
                                      "\b\t\n\f\r",
                                      "a\x01z\x0b\x0e",
                                      "Caf\u00e9",
                                      "\u20ac \U0001F3B9",
                                      "quote \" then \u00fc",
                                      std::string(100000, 'x') + "\n"};
    for (int b = 0; b < 0x80; ++b) {
        texts.push_back("<" + std::string(1, static_cast<char>(b)) + ">");
    }
    // Each byte that needs care at every place of the first words and of the tail.
    for (const std::string& special :
         std::vector<std::string>{"\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\u00e9"}) {
        for (std::size_t at = 0; at < 19; ++at) {
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                texts.push_back(std::string(at, 'a') + special + std::string(after, 'z'));
            }
        }
    }
    for (const std::string& t : texts) {
        EXPECT_EQ(Written([&](CJsonWriter& w) { w.String(t); }), json(t).dump()) << json(t).dump();
    }
    // Bytes that are no UTF-8 come out replaced, the text still JSON; nothing is thrown.
    for (const std::string bad : {"\xff", "ab\xc3", "\xc3(x", "ok \xed\xa0\x80"}) {
        std::string text;
        EXPECT_NO_THROW(text = Written([&](CJsonWriter& w) { w.String(bad); }));
        EXPECT_EQ(text, json(bad).dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << text;
    }
}

TEST(JsonWriter, NumbersAreTheSerializers) {
    const std::int64_t ints[] = {0,
                                 1,
                                 -1,
                                 9,
                                 10,
                                 -65535,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
    for (std::int64_t v : ints) {
        EXPECT_EQ(Written([&](CJsonWriter& w) { w.Int(v); }), json(v).dump());
    }
    for (std::uint64_t v : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(Written([&](CJsonWriter& w) { w.Unsigned(v); }), json(v).dump());
    }
    const double inf = std::numeric_limits<double>::infinity();
    const double floats[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             0.1,
                             1.0 / 3,
                             -7.25,
                             1e15,
                             1e16,
                             1e17,
                             1.5e300,
                             1e-4,
                             1e-5,
                             1.25e-7,
                             123456789.125,
                             5e-324,
                             std::numeric_limits<double>::max(),
                             0.30000001192092896,
                             inf,
                             -inf,
                             std::nan("")};
    for (double v : floats) {
        EXPECT_EQ(Written([&](CJsonWriter& w) { w.Float(v); }), json(v).dump()) << v;
    }
    // A value of each type as ValueJson gives it (a float widened as the tree widens it).
    for (const qvbridge::CValue& v :
         {qvbridge::CValue{'f', 0.1f, 0, {}}, qvbridge::CValue{'f', -3e-9f, 0, {}},
          qvbridge::CValue{'i', 0, -42, {}}, qvbridge::CValue{'s', 0, 0, "a\tb"}}) {
        EXPECT_EQ(Written([&](CJsonWriter& w) { w.Value(v); }), qvbridge::ValueJson(v).dump());
    }
}

// Members and elements are put together as dump() puts them, and the text goes after what was there,
// through every growth of the buffer.
TEST(JsonWriter, StructureAndGrowth) {
    json expected = json::array();
    std::string text = Written(
        [&](CJsonWriter& w) {
            w.Open('[');
            for (int k = 0; k < 5000; ++k) {
                const std::string key = "k" + std::to_string(k);
                w.Open('{');
                w.EscapedKey(key);
                w.Open('[');
                w.Int(k);
                w.String(std::string(static_cast<std::size_t>(k % 50), 'v'));
                w.Value(json::object({{"x", json::array()}}));
                w.Open('{');
                w.Close('}');
                w.Bool(k % 2 == 0);
                w.Raw("[1,2]");
                w.Close(']');
                w.Key("end");
                w.Open('[');
                w.Close(']');
                w.Close('}');
                expected.push_back(
                    json::object({{key, json::array({k, std::string(static_cast<std::size_t>(k % 50), 'v'),
                                                     json::object({{"x", json::array()}}), json::object(),
                                                     k % 2 == 0, json::array({1, 2})})},
                                  {"end", json::array()}}));
            }
            w.Close(']');
        },
        "before:");
    EXPECT_EQ(text, "before:" + expected.dump());
}

}  // namespace
