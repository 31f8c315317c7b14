// The one conversion by which host texts (ANSI code page) become UTF-8.
#pragma once

#include <cstddef>
#include <string>

// Converts `text` up to its terminating zero; null or empty gives an empty string, and so does any failure of
// the conversion (no error is raised for it).
std::string AnsiToUtf8(const char* text);

// The same for a text that may fill `capacity` bytes without a terminating zero: reads up to the first zero
// or `capacity` bytes, whichever comes first.
std::string AnsiToUtf8(const char* text, std::size_t capacity);
