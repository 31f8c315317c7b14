// The shared token of an endpoint with sessions: whether it is strong enough to be used at all.
#pragma once

#include <string>
#include <string_view>

namespace CPNS::Osc {

inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr double kMinTokenBits = 96;

// An estimate of the token's entropy in bits: its characters drawn from the classes it uses (lower case,
// upper case, digits, other printable, other bytes), less repeats and runs like "aaaa" or "1234", and at
// most twice what its distinct characters could carry.
double TokenBits(std::string_view token);

// True when the token has kMinTokenLength characters and kMinTokenBits; else false with a reason that
// never quotes the token.
bool TokenStrongEnough(std::string_view token, std::string& why);

}  // namespace CPNS::Osc
