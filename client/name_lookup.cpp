/*
 * Folds and compares names one byte at a time.
 */
#include "name_lookup.h"

#include <cctype>

namespace qvclient {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise reach tolower
        // as a negative int, which is undefined.
        if (std::tolower(static_cast<unsigned char>(a[k])) !=
            std::tolower(static_cast<unsigned char>(b[k]))) {
            return false;
        }
    }
    return true;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace qvclient
