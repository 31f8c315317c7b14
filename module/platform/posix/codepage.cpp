// POSIX has no system ANSI code page: Windows-1252 stands in for it, the code page of the hosts this module
// meets, with UTF-8 as the one alternative.
#include "platform/codepage.h"

#include <atomic>

namespace platform {
namespace {

// Atomic so that one thread may switch the page while another converts. Relaxed order is enough
// because no other data depends on the value.
std::atomic<uint32_t> g_codePage{kCodePageWindows1252};

constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 at 0x80-0x9F; the five bytes it leaves undefined map to the C1 controls, as on Windows.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// One byte gives one unit, so the capacity is checked once and a failure writes nothing. Only 0x80
// to 0x9F need the table, as the other bytes equal their Unicode values: 0x80 becomes 0x20AC, 0xE9
// stays 0x00E9.
int Windows1252ToUtf16(const unsigned char* text, int length, char16_t* out, int capacity) {
    if (capacity < length) {
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        unsigned char byte = text[i];
        out[i] = byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t{byte};
    }
    return length;
}

// Decodes one UTF-8 sequence at text[i]; answers its length, or 0 when it is malformed.
int DecodeUtf8(const unsigned char* text, int length, int i, char32_t& code) {
    // The lead byte sets the length, its own payload bits and the smallest code that length may
    // carry. 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upward would pass 0x10FFFF,
    // so they are refused with the stray trail bytes. E2 82 AC starts with 2, becomes 0x82, then
    // 0x20AC.
    unsigned char lead = text[i];
    int size;
    char32_t min;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
        size = 2, code = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        size = 3, code = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        size = 4, code = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Keeps the loop below from reading past the end when the text stops inside a sequence.
    if (length - i < size) {
        return 0;
    }
    for (int k = 1; k < size; ++k) {
        unsigned char next = text[i + k];
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 for 0, codes past the Unicode range, and
    // surrogates, which have no place in UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
        return 0;
    }
    return size;
}

// A malformed sequence costs one byte and yields one U+FFFD, then decoding resumes at the next
// byte; a text ending in E2 82 therefore gives two of them.
int Utf8ToUtf16(const unsigned char* text, int length, char16_t* out, int capacity) {
    int written = 0;
    for (int i = 0; i < length;) {
        char32_t code;
        int size = DecodeUtf8(text, length, i, code);
        if (size == 0) {
            code = kReplacement;
            size = 1;
        }
        int units = code >= 0x10000 ? 2 : 1;
        // Checked before writing, so a surrogate pair is never split. On failure the units already
        // written stay in out, but the answer is 0.
        if (capacity - written < units) {
            return 0;
        }
        if (units == 2) {
            // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
            code -= 0x10000;
            out[written++] = static_cast<char16_t>(0xD800 + (code >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out[written++] = static_cast<char16_t>(code);
        }
        i += size;
    }
    return written;
}

}  // namespace

// Needs an explicit positive length: empty input answers 0 just like a failure, and a negative
// length is not taken as "up to the terminator". No terminator is added. The page is read once per
// call, so a switch meanwhile affects only later calls.
int AnsiToUtf16(const char* text, int length, char16_t* out, int capacity) {
    if (text == nullptr || out == nullptr || length <= 0 || capacity <= 0) {
        return 0;
    }
    auto bytes = reinterpret_cast<const unsigned char*>(text);
    if (g_codePage.load(std::memory_order_relaxed) == kCodePageUtf8) {
        return Utf8ToUtf16(bytes, length, out, capacity);
    }
    return Windows1252ToUtf16(bytes, length, out, capacity);
}

// Has the same argument rules as AnsiToUtf16 but does not depend on the chosen code page. A unit
// needs at most 3 bytes and a surrogate pair 4, so a capacity of three times the length always
// suffices.
int Utf16ToUtf8(const char16_t* text, int length, char* out, int capacity) {
    if (text == nullptr || out == nullptr || length <= 0 || capacity <= 0) {
        return 0;
    }
    int written = 0;
    for (int i = 0; i < length; ++i) {
        char32_t code = text[i];
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // falls through to the replacement. The extra increment skips the low half already used.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = kReplacement;  // an unpaired surrogate
        }
        unsigned char buffer[4];
        int size;
        if (code < 0x80) {
            buffer[0] = static_cast<unsigned char>(code);
            size = 1;
        } else if (code < 0x800) {
            buffer[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
            buffer[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            size = 2;
        } else if (code < 0x10000) {
            buffer[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
            buffer[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            buffer[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            size = 3;
        } else {
            buffer[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
            buffer[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            buffer[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            buffer[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            size = 4;
        }
        // The character is assembled in buffer first, so one that does not fit leaves no partial
        // bytes in out.
        if (capacity - written < size) {
            return 0;
        }
        for (int k = 0; k < size; ++k) {
            out[written++] = static_cast<char>(buffer[k]);
        }
    }
    return written;
}

uint32_t AnsiCodePage() {
    return g_codePage.load(std::memory_order_relaxed);
}

// A refused page leaves the current one in force.
bool SetAnsiCodePage(uint32_t codePage) {
    if (codePage != kCodePageWindows1252 && codePage != kCodePageUtf8) {
        return false;
    }
    g_codePage.store(codePage, std::memory_order_relaxed);
    return true;
}

}  // namespace platform
