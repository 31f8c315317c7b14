// The system's ANSI code page, converted in the two steps the platform offers: ANSI to UTF-16, UTF-16 to
// UTF-8. Each conversion answers the number of units it wrote, or 0 when it failed (bad arguments, an
// output too small); each byte that the code page does not define, and a lead byte without its trail byte,
// becomes U+FFFD on every platform.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kCodePageWindows1252 = 1252;
inline constexpr uint32_t kCodePageUtf8 = 65001;

int AnsiToUtf16(const char* text, int length, char16_t* out, int capacity);
int Utf16ToUtf8(const char16_t* text, int length, char* out, int capacity);

// The code page that AnsiToUtf16 reads. Where the system fixes it (Windows), SetAnsiCodePage accepts only
// that one; elsewhere it chooses between the code pages above (Windows-1252 by default) and answers false
// for any other.
uint32_t AnsiCodePage();
bool SetAnsiCodePage(uint32_t codePage);

}  // namespace platform
