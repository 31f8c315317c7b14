// The one strength rule for shared tokens: the endpoint's (CHAI_OSC_TOKEN) and the bridge's own (--token,
// QV_BRIDGE_TOKEN). docs/protocol.md says how the estimate is made.
//
// Threads: pure functions over constant data; any thread, no lock.
#pragma once

#include <string>
#include <string_view>

namespace CPNS::Osc {

inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr double kMinTokenBits = 96;

// An estimate of the token's entropy in bits: the cheapest way to spell it out of characters drawn from the
// classes it uses (lower case, upper case, digits, other printable, other bytes), common words and names
// (capitals and look-alike digits or symbols allowed), years, repeats of what came before, and runs or
// strides like "aaaa", "1234" or "Aa1!Bb2@Cc3#"; and at most twice what its distinct characters could carry.
double TokenBits(std::string_view token);

// True when the token has kMinTokenLength characters and kMinTokenBits; else false with a reason that
// never quotes the token.
bool TokenStrongEnough(std::string_view token, std::string& why);

}  // namespace CPNS::Osc
