#include "osc/token.h"

namespace CPNS::Osc {

bool TokenMatches(std::string_view expected, std::string_view received) {
    if (expected.empty()) {
        return false;
    }
    unsigned difference = expected.size() != received.size() ? 1u : 0u;
    for (std::size_t k = 0; k < received.size(); ++k) {
        difference |= static_cast<unsigned char>(received[k]) ^
                      static_cast<unsigned char>(expected[k % expected.size()]);
    }
    return difference == 0;
}

}  // namespace CPNS::Osc
