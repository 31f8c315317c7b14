// The one rule by which a controller finds something by its name: exactly, else without regard to case when
// only one name matches so. Names are compared byte by byte, ASCII letters folded.
//
// Threads: pure functions; any thread, no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvclient {

bool SameIgnoringCase(std::string_view a, std::string_view b);
std::string Lower(std::string_view text);

// The places among `count` names that match `wanted`: every exact match, or when there is none, every match
// without regard to case. `nameOf(k)` gives the k-th name, or null for a place without one (or one left out).
// `narrow` may thin out each pass's matches (a kind wanted among several); a pass left with none gives way to
// the next.
template <typename NameOf, typename Narrow>
std::vector<std::size_t> NamesMatching(std::size_t count, std::string_view wanted, NameOf nameOf,
                                       Narrow narrow) {
    for (bool ignoringCase : {false, true}) {
        std::vector<std::size_t> found;
        for (std::size_t k = 0; k < count; ++k) {
            const std::string* name = nameOf(k);
            if (name != nullptr && (ignoringCase ? SameIgnoringCase(*name, wanted) : *name == wanted)) {
                found.push_back(k);
            }
        }
        narrow(found);
        if (!found.empty()) {
            return found;
        }
    }
    return {};
}

template <typename NameOf>
std::vector<std::size_t> NamesMatching(std::size_t count, std::string_view wanted, NameOf nameOf) {
    return NamesMatching(count, wanted, nameOf, [](std::vector<std::size_t>&) {});
}

// The place named `wanted`: the first exact match, else the only match without regard to case; nothing when
// there is neither.
template <typename NameOf>
std::optional<std::size_t> FindName(std::size_t count, std::string_view wanted, NameOf nameOf) {
    std::optional<std::size_t> loose;
    int looseCount = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string* name = nameOf(k);
        if (name == nullptr) {
            continue;
        }
        if (*name == wanted) {
            return k;
        }
        if (SameIgnoringCase(*name, wanted)) {
            loose = k;
            ++looseCount;
        }
    }
    return looseCount == 1 ? loose : std::nullopt;
}

}  // namespace qvclient
