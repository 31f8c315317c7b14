/*
 * Converts text between UTF-8 and the host's single-byte code page. Both directions share one
 * table for bytes 0x80 to 0x9F; the other bytes equal their code points. Towards the host a single
 * bad or unmappable character rejects the whole text, while the way back always yields a text.
 */
#include "host_codepage.h"

#include <cstdint>

namespace {

// Windows-1252 bytes 0x80-0x9F; 0 where the code page defines no character.
constexpr char16_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::optional<char> ByteOf(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<char>(c);
    }
    // The code points U+0080 to U+009F have no entry in the table, so they are refused like any
    // other character it lacks.
    for (int i = 0; i < 32; ++i) {
        if (kHigh[i] != 0 && kHigh[i] == c) {
            return static_cast<char>(0x80 + i);
        }
    }
    return std::nullopt;
}

// Three bytes are enough: the callers pass only bytes, table entries and U+FFFD, all below
// 0x10000.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::optional<std::string> Utf8ToHostText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto lead = static_cast<uint8_t>(utf8[i]);
        int extra = lead < 0x80             ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
        // A stray continuation byte or a sequence cut off by the end of the text is refused before
        // its bytes are read.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= utf8.size()) {
            return std::nullopt;
        }
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
        // bytes. C3 A9 thus gives 3, then 0xE9.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            auto next = static_cast<uint8_t>(utf8[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms and surrogates are not UTF-8.
        static constexpr char32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
        // C0 80, for example, decodes to 0, below the 0x80 a two-byte form must reach.
        if (c < kLeast[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            return std::nullopt;
        }
        std::optional<char> byte = ByteOf(c);
        if (!byte) {
            return std::nullopt;
        }
        out += *byte;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::string HostTextToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char byte : text) {
        auto b = static_cast<uint8_t>(byte);
        if (b < 0x80 || b >= 0xA0) {
            AppendUtf8(out, b);
        } else {
            char16_t c = kHigh[b - 0x80];
            AppendUtf8(out, c != 0 ? c : 0xFFFD);
        }
    }
    return out;
}
