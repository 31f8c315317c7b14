// The system's own conversions: the ANSI code page is the one Windows is set to, and the two steps are its
// MultiByteToWideChar and WideCharToMultiByte, which also replace what they cannot represent with U+FFFD.
#include "platform/codepage.h"

#include <windows.h>

namespace platform {

static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 units are wchar_t on Windows");

int AnsiToUtf16(const char* text, int length, char16_t* out, int capacity) {
    if (text == nullptr || out == nullptr || length <= 0 || capacity <= 0) {
        return 0;
    }
    return MultiByteToWideChar(CP_ACP, 0, text, length, reinterpret_cast<wchar_t*>(out), capacity);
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
