// The host model as a JSON file: the sample file is the built-in demo model, a model survives being written
// and read back, and a bad file is refused with where and what.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "demo_model.h"
#include "host_codepage.h"
#include "model_json.h"
#include "parameter_display.h"
#include "test_model.h"

namespace {

// Checks the model's JSON reader and writer, and the text checks they lean on, by feeding them
// small inputs with known answers. Good models go out through ModelToJson and back through
// ParseModel and must compare equal, while refused ones must leave an error that begins with the
// file's name and then gives the place and the reason. LoadModelFile is tried on paths, ParseModel
// on text in memory, so most cases need no file. The last two tests call the display format check
// and the code page conversion directly. The tests share no state and may run in any order.
TEST(ModelJson, TheSampleFileIsTheDemoModel) {
    std::string error;
    std::optional<CHostData> sample = LoadModelFile(QV_DEMO_MODEL, error);
    ASSERT_TRUE(sample) << error;
    EXPECT_TRUE(*sample == DemoModel())
        << "regenerate it: quorvantis-host --dump-model > hostsim/models/demo.json";
}

TEST(ModelJson, WrittenModelsReadBackEqual) {
    CHostData changed = TestModel();
    changed.tracks[0].performances[0].chain[0]->currentProgram = 0;
    // 0.125 is a power of two and so exact in binary; the comparison below cannot fail over a
    // rounded digit.
    changed.tracks[0].performances[0].chain[0]->parameters[1].value = 0.125;
    changed.tracks[0].performances[0].chain[0]->title = "Renamed";
    changed.tracks[1].name = "Caf\xE9";  // Windows-1252 é and €
    // The blank after \x80 also ends the escape, which would otherwise take in any hex digits that
    // followed.
    changed.tracks[1].banks = {"\x80 price"};
    // The braces copy `changed`, so the three models are independent. The name "written" stands in
    // for a file name and would appear only in an error.
    for (const CHostData& model : {DemoModel(), TestModel(), changed}) {
        std::string error;
        std::optional<CHostData> back = ParseModel(ModelToJson(model), "written", error);
        ASSERT_TRUE(back) << error;
        EXPECT_TRUE(*back == model) << ModelToJson(model);
    }
    // Texts are UTF-8 in the file and Windows-1252 in the host.
    EXPECT_NE(ModelToJson(changed).find("\"Caf\xC3\xA9\""), std::string::npos);
    EXPECT_NE(ModelToJson(changed).find("\"\xE2\x82\xAC price\""), std::string::npos);
}

TEST(ModelJson, AShortFileGetsItsDefaults) {
    std::string error;
    // The chain shows the three forms an entry can take: a bare key, null for an empty position,
    // and an object that sets parameters by name. Everything else is left out on purpose, to be
    // filled by defaults.
    std::optional<CHostData> model = ParseModel(R"({
        "plugIns": [{"key": "x", "parameters": [{"name": "Level", "steps": ["Lo", "Mid", "Hi"]}]}],
        "tracks": [{"name": "Only", "chain": ["x", null, {"plugIn": "x", "values": {"Level": 0.9}}]}]
    })",
                                                "short", error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->tempo, 120.0);
    const CHostPlugIn& x = model->plugIns[0];
    // The file gives this plug-in nothing but a key, so name, title and input name must all fall
    // back to it.
    EXPECT_EQ(x.name, "x");
    EXPECT_EQ(x.title, "x");
    EXPECT_EQ(x.inputName, "x");
    EXPECT_TRUE(x.loadable);
    // Null counts as a position, so the third entry sits at index 2. The size is asserted because
    // the lines below index into the chain.
    ASSERT_EQ(model->tracks[0].chain.size(), 3u);
    const CHostParameter& level = model->tracks[0].chain[2]->parameters[0];
    EXPECT_EQ(level.value, 0.9);
    // With three steps over 0 to 1, 0.9 shows the last one, while the first entry, left at its
    // default value, shows the first.
    EXPECT_EQ(DisplayText(level), "Hi");
    EXPECT_EQ(DisplayText(model->tracks[0].chain[0]->parameters[0]), "Lo");
}

TEST(ModelJson, BadFilesSayWhereAndWhat) {
    // `error` is a part of the expected message, not all of it, so an entry may leave out the
    // front of a long path.
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"{\n  \"tempo\": 120,\n  oops\n}", "bad.json: parse error at line 3, column 3"},
        {"[]", "bad.json: (top): expected an object, found array"},
        {R"({"tmpo": 120})", "bad.json: tmpo: unknown field"},
        {R"({"tempo": "fast"})", "bad.json: tempo: expected a number, found string"},
        {R"({"tempo": 5000})", "bad.json: tempo: the number 5000 is outside 0.1 to 999"},
        {R"({"engine": {"version": "one"}})", "bad.json: engine.version: expected \"MAJOR.MINOR\""},
        {R"({"engine": {"productName": "\u4e2d"}})",
         "engine.productName: the text has a character that the host's code page"},
        {R"({"engine": {"productName": "a\u0000b"}})",
         "engine.productName: a text may not hold a zero character"},
        {R"({"features": {"TkBank": 1.5}})", "features.TkBank: expected a whole number, found a fraction"},
        {R"({"plugIns": [{"name": "x"}]})", "plugIns[0]: a plug-in needs \"key\""},
        {R"({"plugIns": [{"key": "a b"}]})", "plugIns[0].key: a key has 1 to 255 characters, no blanks"},
        {R"({"plugIns": [{"key": "a"}, {"key": "a"}]})", "plugIns[1].key: another plug-in has the same key"},
        {R"({"plugIns": [{"key": "a", "id": "ABC"}]})",
         "plugIns[0].id: expected a code of four ASCII characters"},
        {R"({"plugIns": [{"key": "a", "programs": ["p"], "currentProgram": 1}]})",
         "plugIns[0].currentProgram: the number 1 is outside 0 to 0"},
        {R"({"plugIns": [{"key": "a", "currentProgram": 0}]})",
         "plugIns[0].currentProgram: there are no programs to choose from"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "value": 1.5}]}]})",
         "plugIns[0].parameters[0].value: the number 1.5 is outside 0 to 1"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": {"format": "%s"}}]}]})",
         "plugIns[0].parameters[0].display.format: not a display format: a conversion other than"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": {"format": "%.1f %.1f"}}]}]})",
         "display.format: not a display format: not exactly one conversion"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": {"format": "%100f"}}]}]})",
         "display.format: not a display format: a width of more than two digits"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": {"format": "%Lf"}}]}]})",
         "display.format: not a display format"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": {"text": "t", "below": 0.5}}]}]})",
         "display.below: the last segment covers the rest"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": [{"text": "a"}, {"text": "b"}]}]}]})",
         "display[0]: every segment but the last needs \"below\""},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": [{"below": 0.6, "text": "a"}, {"below": 0.5, "text": "b"}, {"text": "c"}]}]}]})",
         "display[1].below: the segments' \"below\" must increase"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": {"format": "%f", "min": 0, "max": 1, "curve": "log"}}]}]})",
         "display: a logarithmic curve needs \"min\" and \"max\" above 0"},
        {R"({"plugIns": [{"key": "a", "parameters": [{"name": "p", "display": {"text": "t"}, "steps": ["a"]}]}]})",
         "parameters[0]: a parameter has \"display\" or \"steps\", not both"},
        {R"({"tracks": [{"name": "t", "chain": ["nope"]}]})",
         "tracks[0].chain[0]: no plug-in has the key \"nope\""},
        {R"({"plugIns": [{"key": "a"}], "tracks": [{"name": "t", "chain": [{"plugIn": "a", "values": {"x": 0.1}}]}]})",
         "tracks[0].chain[0].values.x: the plug-in has no parameter of that name"},
        {R"({"tracks": [{"name": "t", "chain": [], "performances": []}]})",
         "tracks[0]: a track has \"performances\", each with its own chain, or one \"chain\", not both"},
        {R"({"tracks": [{"name": "t", "banks": ["a"], "currentBank": -1}]})",
         "tracks[0].currentBank: the number -1 is outside 0 to 0"},
        {R"({"tracks": [{"name": "t", "performances": [{"chain": []}]}]})",
         "tracks[0].performances[0]: a performance needs \"name\""},
        {R"({"tracks": [{"name": "t", "chain": [5]}]})",
         "tracks[0].chain[0]: expected null, a plug-in key or an object, found number"},
        // Beyond a double: refused by the parser, not thrown past it.
        {R"({"tempo": 1e400})", "bad.json: number overflow parsing '1e400'"},
        {R"({"tempo": -1e309})", "bad.json: number overflow parsing '-1e309'"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, so that a message left by the case before cannot match.
        std::string error;
        EXPECT_FALSE(ParseModel(c.text, "bad.json", error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << "error: " << error << "\nexpected: " << c.error;
    }
    std::string error;
    // A file that cannot be opened is reported under its path, in the same way as a fault in its
    // text.
    EXPECT_FALSE(LoadModelFile("/nonexistent/model.json", error));
    EXPECT_EQ(error, "/nonexistent/model.json: cannot open the file");
}

// Only a regular file of bounded size is read: a device or a directory would be read without end or not at
// all, and a huge file is refused before it is parsed.
TEST(ModelJson, OnlyARegularFileWithinTheLimitIsRead) {
    std::string error;
#ifndef _WIN32
    EXPECT_FALSE(LoadModelFile("/dev/zero", error));
    EXPECT_EQ(error, "/dev/zero: not a regular file");
#endif
    EXPECT_FALSE(LoadModelFile(".", error));
    EXPECT_EQ(error, ".: not a regular file");

    const std::string big = testing::TempDir() + "big_model.json";
    {
        // Binary mode keeps the byte count exact. The inner scope closes the stream, so the whole
        // file is on disk before it is loaded.
        std::ofstream file(big, std::ios::binary);
        const std::string blanks(1024 * 1024, ' ');
        file << "{}";
        // The <= adds one block beyond the limit: with 16 MiB that is 17 blocks of 1 MiB after the
        // "{}". Blanks are valid JSON, so size is the one reason to refuse the file.
        for (std::size_t k = 0; k <= kMaxModelFileBytes / blanks.size(); ++k) {
            file << blanks;
        }
    }
    EXPECT_FALSE(LoadModelFile(big, error));
    EXPECT_EQ(error, big + ": the file is larger than 16 MiB, the limit for a model");
    // The same text within the limit is a good (empty) model.
    std::filesystem::resize_file(big, 1024);
    // Cutting to 1024 bytes keeps the "{}" at the front and 1022 blanks.
    EXPECT_TRUE(LoadModelFile(big, error)) << error;
    std::remove(big.c_str());
}

TEST(ModelJson, DisplayFormats) {
    // One floating-point conversion with flags, a width and a precision is allowed, and %% may
    // stand before or after it as a literal percent sign.
    for (const char* good : {"%f", "%.1f dB", "%+6.2e", "%g%%", "100%% %.0F", "%-#08.3G"}) {
        EXPECT_TRUE(IsDisplayFormat(good)) << good;
    }
    // In printf, %n and %s take a pointer and %d an int where a double is passed, and %* takes one
    // more argument. The others have no conversion, a lone %, two conversions, a length modifier
    // or a three-digit precision.
    for (const char* bad : {"", "dB", "%", "%d", "%n", "%s", "%.1f%", "%*f", "%.123f", "%lf", "%f %f"}) {
        EXPECT_FALSE(IsDisplayFormat(bad)) << bad;
    }
}

TEST(ModelJson, HostCodePage) {
    // Three characters of two and three UTF-8 bytes become one byte each: é is E9, the en dash 96
    // and the euro sign 80.
    EXPECT_EQ(Utf8ToHostText("Caf\xC3\xA9 \xE2\x80\x93 \xE2\x82\xAC"), "Caf\xE9 \x96 \x80");
    EXPECT_FALSE(Utf8ToHostText("\xC3"));              // cut short
    EXPECT_FALSE(Utf8ToHostText("\xC0\xAF"));          // overlong
    EXPECT_FALSE(Utf8ToHostText("\xED\xA0\x80"));      // a surrogate
    EXPECT_FALSE(Utf8ToHostText("\xF0\x9F\x8E\xB9"));  // not in the code page
    // The way back does not fail: 0x81 has no character in Windows-1252 and becomes U+FFFD, the
    // replacement character.
    EXPECT_EQ(HostTextToUtf8("Caf\xE9 \x96 \x81"), "Caf\xC3\xA9 \xE2\x80\x93 \xEF\xBF\xBD");
}

}  // namespace
