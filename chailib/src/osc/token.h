// The shared token of an endpoint beyond loopback.
#pragma once

#include <string_view>

namespace CPNS::Osc {

// Compares a received token with the expected one in time that depends on the received length only.
bool TokenMatches(std::string_view expected, std::string_view received);

}  // namespace CPNS::Osc
