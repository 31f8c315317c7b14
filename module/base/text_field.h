// The text fields of host records: char[256], NUL-terminated, in the host's ANSI code page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <quorvantis/userexit.h>

using TextField = char[TextFieldSize];

// Copies at most 255 characters of `text` (null: none) and zero-fills the rest, byte 255 included.
void WriteTextField(TextField& field, const char* text);

// The text up to its first zero, and never past the field when the host left it unterminated.
std::string_view ReadTextField(const TextField& field);

// The field's text converted to UTF-8 (AnsiToUtf8), read by the same bound.
std::string TextFieldToUtf8(const TextField& field);
