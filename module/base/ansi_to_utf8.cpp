#include "base/ansi_to_utf8.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "platform/codepage.h"

std::string AnsiToUtf8(const char* text) {
    return AnsiToUtf8(text, text == nullptr ? 0 : std::strlen(text));
}

std::string AnsiToUtf8(const char* text, std::size_t capacity) {
    if (text == nullptr) {
        return {};
    }
    std::size_t length = strnlen(text, capacity);
    // Four UTF-8 bytes per UTF-16 unit must fit the platform's int counts.
    if (length == 0 || length > INT_MAX / 4) {
        return {};
    }
    int bytes = static_cast<int>(length);

    // As many UTF-16 units as the input has bytes: no code page makes more units than bytes.
    std::unique_ptr<char16_t[]> wide(new (std::nothrow) char16_t[length]);
    if (!wide) {
        return {};
    }
    int units = platform::AnsiToUtf16(text, bytes, wide.get(), bytes);
    if (units <= 0) {
        return {};
    }

    std::string utf8(static_cast<std::size_t>(units) * 4, '\0');
    int written = platform::Utf16ToUtf8(wide.get(), units, utf8.data(), units * 4);
    if (written <= 0) {
        return {};
    }
    utf8.resize(static_cast<std::size_t>(written));
    return utf8;
}
