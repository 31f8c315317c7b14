// Host texts: the field rule and the conversion to UTF-8.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/ansi_to_utf8.h"
#include "base/records.h"
#include "base/text_field.h"
#include "platform/codepage.h"

namespace {

TEST(AnsiToUtf8, Windows1252) {
    struct Case {
        const char* ansi;
        std::string utf8;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"plain ASCII", "plain ASCII"},
        {"\x80", "\xE2\x82\xAC"},          // euro sign
        {"caf\xE9", "caf\xC3\xA9"},        // Latin-1 range
        {"\x9F", "\xC5\xB8"},              // Y with diaeresis
        {"\x81\x8D", "\xC2\x81\xC2\x8D"},  // undefined bytes become C1 controls
        {"\xFF", "\xC3\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8) << (c.ansi ? c.ansi : "(null)");
    }
}

TEST(AnsiToUtf8, Utf8CodePage) {
#ifdef _WIN32
    if (!platform::SetAnsiCodePage(platform::kCodePageUtf8)) {
        GTEST_SKIP() << "the ANSI code page is the system's, " << platform::AnsiCodePage();
    }
#else
    ASSERT_TRUE(platform::SetAnsiCodePage(platform::kCodePageUtf8));
#endif
    struct Case {
        const char* ansi;
        std::string utf8;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},  // outside the BMP: a surrogate pair in between
        {"a\xFFz", "a\xEF\xBF\xBDz"},              // invalid byte
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8) << c.ansi;
    }
    ASSERT_TRUE(platform::SetAnsiCodePage(platform::kCodePageWindows1252));
    EXPECT_FALSE(platform::SetAnsiCodePage(437));
    EXPECT_EQ(platform::AnsiCodePage(), platform::kCodePageWindows1252);
}

// A double-byte code page, where the system fixes the code page to one (Windows in a Japanese locale; the
// Windows suite runs this under Wine with one): every bad byte becomes U+FFFD, not the code page's default.
TEST(AnsiToUtf8, DoubleByteCodePage) {
    constexpr uint32_t kShiftJis = 932;
    if (!platform::SetAnsiCodePage(kShiftJis)) {
        GTEST_SKIP() << "the ANSI code page is " << platform::AnsiCodePage() << ", not " << kShiftJis;
    }
    struct Case {
        const char* ansi;
        std::string utf8;
    };
    const Case cases[] = {
        {"a\x82\xA0z", "a\xE3\x81\x82z"},              // HIRAGANA LETTER A
        {"\xB1", "\xEF\xBD\xB1"},                      // a single-byte half-width katakana
        {"a\x82", "a\xEF\xBF\xBD"},                    // a lead byte cut off at the end
        {"\x82 z", "\xEF\xBF\xBD z"},                  // a lead byte with a bad trail byte
        {"\xA0\x82\xA0", "\xEF\xBF\xBD\xE3\x81\x82"},  // a byte the code page leaves undefined
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8) << c.ansi;
    }
}

TEST(AnsiToUtf8, BoundedReadStopsAtZeroOrCapacity) {
    char field[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no zero
    EXPECT_EQ(AnsiToUtf8(field, sizeof field), "abcdefgh");
    EXPECT_EQ(AnsiToUtf8(field, 3), "abc");
    field[2] = '\0';
    EXPECT_EQ(AnsiToUtf8(field, sizeof field), "ab");
    EXPECT_EQ(AnsiToUtf8(nullptr, 5), "");
}

TEST(Utf16ToUtf8, UnpairedSurrogateAndSmallBuffer) {
    const char16_t lone[] = {0xD800, u'a'};
    char out[16];
    ASSERT_EQ(platform::Utf16ToUtf8(lone, 2, out, sizeof out), 4);
    EXPECT_EQ(std::string(out, 4),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(platform::Utf16ToUtf8(lone, 2, out, 3), 0);
    EXPECT_EQ(platform::AnsiToUtf16("abc", 3, nullptr, 3), 0);
}

TEST(TextField, WriteCutsAt255AndZeroFills) {
    struct Case {
        std::string text;
        std::size_t kept;
    };
    for (const Case& c :
         {Case{"", 0}, Case{"abc", 3}, Case{std::string(255, 'y'), 255}, Case{std::string(300, 'z'), 255}}) {
        TextField field;
        std::memset(field, 'x', sizeof field);
        WriteTextField(field, c.text.c_str());
        EXPECT_EQ(ReadTextField(field), c.text.substr(0, c.kept));
        for (std::size_t i = c.kept; i < TextFieldSize; ++i) {
            ASSERT_EQ(field[i], '\0') << i;
        }
    }
    TextField field;
    std::memset(field, 'x', sizeof field);
    WriteTextField(field, nullptr);
    EXPECT_EQ(ReadTextField(field), "");
}

TEST(TextField, ReadNeverPassesTheField) {
    struct {
        TextField field;
        char after[8];
    } block;
    std::memset(&block, 'q', sizeof block);
    EXPECT_EQ(ReadTextField(block.field).size(), TextFieldSize);
    EXPECT_EQ(TextFieldToUtf8(block.field), std::string(TextFieldSize, 'q'));
}

TEST(Records, ConstructorsFollowTheFieldRule) {
    PlugInId id{0x41424344, {}};
    std::memcpy(id.fixed, PlugInIdFixedBytes, sizeof id.fixed);
    CPlugInEntryRecord withId(2, -1, "key", &id, "name");
    EXPECT_EQ(std::memcmp(&withId.id, &id, sizeof id), 0);
    EXPECT_EQ(ReadTextField(withId.key), "key");

    CPlugInEntryRecord withoutId(0, -1);
    const PlugInId zero{};
    EXPECT_EQ(std::memcmp(&withoutId.id, &zero, sizeof zero), 0);
    EXPECT_EQ(ReadTextField(withoutId.name), "");

    CTrackTextRecord track(4);
    EXPECT_EQ(track.track, 4);
    EXPECT_EQ(track.name[0], '\0');
    EXPECT_EQ(track.reserved[0], '\0');

    CParameterRecord parameter(1, 2, 3, 0.5, "Cutoff", "Hz", std::string(400, 'd').c_str());
    EXPECT_EQ(parameter.value, 0.5);
    EXPECT_EQ(ReadTextField(parameter.display).size(), 255u);
}

}  // namespace
