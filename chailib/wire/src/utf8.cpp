/*
 * Checks that bytes are well-formed UTF-8 in one forward pass, stopping at the first bad sequence.
 * The lead byte sets how many continuation bytes follow and the smallest code point that length
 * may carry; empty text passes.
 */
#include "chai/wire/utf8.h"

namespace CPNS::Osc {

bool IsUtf8(std::span<const std::uint8_t> text, Nul nul) {
    const std::size_t length = text.size();
    std::size_t k = 0;
    while (k < length) {
        std::uint8_t c = text[k];
        if (c == 0 && nul == Nul::Refused) {
            return false;
        }
        if (c < 0x80) {
            ++k;
            continue;
        }
        std::size_t extra;
        std::uint32_t code;
        std::uint32_t least;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            code = c & 0x1f;
            least = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            code = c & 0x0f;
            least = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            code = c & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        // Keeps text[k + e] in range: with 2 bytes left, a lead byte wanting 2 more fails.
        if (length - k <= extra) {
            return false;  // cut short
        }
        for (std::size_t e = 1; e <= extra; ++e) {
            std::uint8_t next = text[k + e];
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        // Refuses overlong forms (C0 80 gives 0, below 0x80), surrogates (ED A0 80 gives 0xD800)
        // and values past the last code point (F4 90 80 80 gives 0x110000).
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        k += extra + 1;
    }
    return true;
}

}  // namespace CPNS::Osc
