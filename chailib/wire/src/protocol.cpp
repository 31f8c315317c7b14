/*
 * Finds the protocol table's entry for a message by its address, direction and either its type
 * tags or its kind.
 */
#include "chai/wire/protocol.h"

namespace CPNS::Osc {

std::span<const CProtocolEntry> Protocol() {
    return kProtocol;
}

bool TypesMatch(std::string_view pattern, std::string_view actual) {
    if (pattern.size() != actual.size()) {
        return false;
    }
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        // A 'T' in the pattern stands for optional text: an 's' or an 'N'.
        if (pattern[k] == 'T' ? (actual[k] != 's' && actual[k] != 'N') : actual[k] != pattern[k]) {
            return false;
        }
    }
    return true;
}

const CProtocolEntry* Identify(std::string_view address, std::string_view types, Direction direction,
                               std::int32_t kindValue) {
    const CProtocolEntry* first = nullptr;
    for (const CProtocolEntry& e : kProtocol) {
        if (e.address != address || (e.direction != direction && e.direction != Direction::Both)) {
            continue;
        }
        // An entry with a kind is chosen by kindValue alone; its types are not compared.
        if (e.kind != 0) {
            if (e.kind == kindValue) {
                return &e;
            }
            continue;
        }
        if (TypesMatch(e.types, types)) {
            return &e;
        }
        if (first == nullptr) {
            first = &e;
        }
    }
    // The address was known but no types matched, so a non-null result does not prove that the
    // types fit.
    return first;
}

}  // namespace CPNS::Osc
