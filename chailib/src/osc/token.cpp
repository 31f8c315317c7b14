/*
 * Estimates how hard a token is to guess from its character classes, runs and variety, and refuses
 * one that is too short or scores too low.
 */
#include "osc/token.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdlib>

namespace CPNS::Osc {

double TokenBits(std::string_view token) {
    bool lower = false, upper = false, digit = false, symbol = false, other = false;
    std::bitset<256> distinct;
    std::size_t counted = 0;
    for (std::size_t k = 0; k < token.size(); ++k) {
        const auto c = static_cast<unsigned char>(token[k]);
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
        symbol |= c >= 0x20 && c < 0x7f && !std::isalnum(c);
        other |= c < 0x20 || c >= 0x7f;
        distinct.set(c);
        // A repeat or the next step of a run adds next to nothing.
        const int step = k == 0 ? 2 : std::abs(int(c) - int(static_cast<unsigned char>(token[k - 1])));
        // The first character gets step 2 and so counts; "1234" as a whole counts once.
        counted += step > 1 ? 1 : 0;
    }
    const int pool =
        (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (symbol ? 33 : 0) + (other ? 128 : 0);
    // Each byte sets a flag, so only an empty token has no pool; log2(0) would be minus infinity.
    if (pool == 0) {
        return 0;
    }
    const double perCharacter = std::log2(pool);
    // Variety caps the count: "azazazazazazazaz" counts 16, but its two distinct characters allow
    // 4, giving 4 * log2(26), about 19 bits.
    return std::min(static_cast<double>(counted), 2.0 * static_cast<double>(distinct.count())) * perCharacter;
}

bool TokenStrongEnough(std::string_view token, std::string& why) {
    const double bits = TokenBits(token);
    // Both limits matter: 15 characters from the four printable classes can reach about 98 bits
    // and still fail.
    if (token.size() >= kMinTokenLength && bits >= kMinTokenBits) {
        return true;
    }
    why = "the token is too weak: " + std::to_string(token.size()) + " characters, about " +
          std::to_string(static_cast<int>(bits)) + " bits of entropy; at least " +
          std::to_string(kMinTokenLength) + " characters and " + std::to_string(int(kMinTokenBits)) +
          " bits are needed (32 random hexadecimal digits, for example)";
    return false;
}

}  // namespace CPNS::Osc
