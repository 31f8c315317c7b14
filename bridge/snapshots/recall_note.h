// A recall report's lists of addresses, each kept to its first kMaxReported.
#pragma once

#include <string>
#include <vector>

#include "recall.h"

namespace qvbridge {

inline void Note(std::vector<std::string>& list, const std::string& address) {
    if (list.size() < kMaxReported) {
        list.push_back(address);
    }
}

}  // namespace qvbridge
