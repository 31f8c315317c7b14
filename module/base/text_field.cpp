/*
 * Keeps reads and writes of the host's fixed-size text fields inside their bounds.
 */
#include "base/text_field.h"

#include <cstring>

#include "base/ansi_to_utf8.h"

void WriteTextField(TextField& field, const char* text) {
    std::size_t length = text == nullptr ? 0 : strnlen(text, TextFieldSize - 1);
    // memcpy needs a valid source even for zero bytes, hence the empty literal.
    std::memcpy(field, text == nullptr ? "" : text, length);
    std::memset(field + length, 0, TextFieldSize - length);
}

std::string_view ReadTextField(const TextField& field) {
    return {field, strnlen(field, TextFieldSize)};
}

std::string TextFieldToUtf8(const TextField& field) {
    return AnsiToUtf8(field, TextFieldSize);
}
