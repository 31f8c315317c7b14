// The system's own conversions: the ANSI code page is the one Windows is set to, and the two steps are its
// MultiByteToWideChar and WideCharToMultiByte. Left to itself MultiByteToWideChar gives a byte that the code
// page does not define that code page's default character ('?' or the like), and a lead byte without its
// trail byte the same; such input is converted a character at a time here, with U+FFFD for each bad byte.
#include "platform/codepage.h"

#include <windows.h>

namespace platform {

static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 units are wchar_t on Windows");

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Only reached with input the fast path refused.
int ConvertEachCharacter(UINT codePage, const char* text, int length, wchar_t* out, int capacity) {
    int written = 0;
    for (int i = 0; i < length;) {
        int size = i + 1 < length && IsDBCSLeadByteEx(codePage, static_cast<BYTE>(text[i])) ? 2 : 1;
        wchar_t units[2];
        int got = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text + i, size, units, 2);
        if (got <= 0 && size == 2) {
            size = 1;  // a lead byte with a bad trail byte: the lead byte is bad, the next one starts afresh
        }
        if (got <= 0) {
            units[0] = kReplacement;
            got = 1;
        }
        if (written + got > capacity) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        for (int k = 0; k < got; ++k) {
            out[written++] = units[k];
        }
        i += size;
    }
    return written;
}

}  // namespace

int AnsiToUtf16(const char* text, int length, char16_t* out, int capacity) {
    if (text == nullptr || out == nullptr || length <= 0 || capacity <= 0) {
        return 0;
    }
    auto* wide = reinterpret_cast<wchar_t*>(out);
    const UINT codePage = GetACP();
    if (codePage == CP_UTF8) {
        return MultiByteToWideChar(CP_UTF8, 0, text, length, wide, capacity);  // U+FFFD already
    }
    const int written = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, length, wide, capacity);
    if (written > 0 || GetLastError() != ERROR_NO_UNICODE_TRANSLATION) {
        return written;
    }
    return ConvertEachCharacter(codePage, text, length, wide, capacity);
}

int Utf16ToUtf8(const char16_t* text, int length, char* out, int capacity) {
    if (text == nullptr || out == nullptr || length <= 0 || capacity <= 0) {
        return 0;
    }
    return WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(text), length, out, capacity,
                               nullptr, nullptr);
}

uint32_t AnsiCodePage() {
    return GetACP();
}

bool SetAnsiCodePage(uint32_t codePage) {
    return codePage == GetACP();
}

}  // namespace platform
