// Which devices moved since the last layout (a track renamed, a plug-in moved along its chain), in an order
// that a client can apply in turn, in place of their removal and addition.
#include <algorithm>
#include <string_view>

#include "address_space.h"

namespace qvbridge {

namespace {

bool Under(std::string_view address, std::string_view top) {
    return address.starts_with(top) && (address.size() == top.size() || address[top.size()] == '/');
}

}  // namespace

void CAddressSpace::FindRenames(std::map<CDeviceKey, std::string>&& devices, CDiff& diff) {
    std::map<CDeviceKey, std::string> before = std::move(m_devices);
    m_devices = std::move(devices);
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& [key, address] : m_devices) {
        auto old = before.find(key);
        if (old != before.end() && old->second != address) {
            moves.emplace_back(old->second, address);
        }
    }
    if (moves.empty()) {
        return;
    }
    // A device below a moved one moves with it.
    std::vector<std::pair<std::string, std::string>> tops;
    for (const auto& m : moves) {
        bool carried = std::any_of(moves.begin(), moves.end(), [&](const auto& other) {
            return &other != &m && Under(m.first, other.first) && Under(m.second, other.second) &&
                   m.first.substr(other.first.size()) == m.second.substr(other.second.size());
        });
        if (!carried) {
            tops.push_back(m);
        }
    }
    // In an order that can be applied in turn: a move waits for the one that frees its new address. Moves
    // in a ring (two plug-ins swapping names) are announced as removed and added.
    std::vector<std::pair<std::string, std::string>> ordered;
    while (!tops.empty()) {
        auto free = std::find_if(tops.begin(), tops.end(), [&](const auto& m) {
            return std::none_of(tops.begin(), tops.end(), [&](const auto& o) { return o.first == m.second; });
        });
        if (free == tops.end()) {
            for (const auto& m : tops) {
                diff.removed.push_back(m.first);
                diff.added.push_back(m.second);
            }
            break;
        }
        ordered.push_back(*free);
        tops.erase(free);
    }
    auto underAny = [&](const std::string& a, bool from) {
        return std::any_of(ordered.begin(), ordered.end(),
                           [&](const auto& m) { return Under(a, from ? m.first : m.second); });
    };
    // What the layout compared at the moved addresses compared different devices: the moves say it all.
    std::erase_if(diff.removed,
                  [&](const std::string& a) { return underAny(a, true) || underAny(a, false); });
    std::erase_if(diff.added, [&](const std::string& a) { return underAny(a, true) || underAny(a, false); });
    std::erase_if(diff.changed,
                  [&](const std::string& a) { return underAny(a, true) || underAny(a, false); });
    for (std::size_t k = 0; k < ordered.size(); ++k) {
        const auto& [from, to] = ordered[k];
        // What held the new address before, unless an earlier move took it away, goes first.
        const CNode* at = Find(to);
        bool vacated = std::any_of(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(k),
                                   [&](const auto& m) { return m.first == to; });
        if (at != nullptr && at->born != m_pass && !vacated) {
            diff.removed.push_back(to);
        }
        // Plug-ins that went from a moved track go before it moves; those that came to it, after.
        for (const auto& [key, address] : before) {
            if (Under(address, from) && address != from && m_devices.count(key) == 0) {
                diff.removed.push_back(address);
            }
        }
        for (const auto& [key, address] : m_devices) {
            if (Under(address, to) && address != to && before.count(key) == 0) {
                diff.added.push_back(address);
            }
        }
        // What holds the old address now, unless a move brought it, comes after.
        bool filled =
            std::any_of(ordered.begin(), ordered.end(), [&](const auto& m) { return m.second == from; });
        if (Find(from) != nullptr && !filled) {
            diff.added.push_back(from);
        }
    }
    diff.renamed = std::move(ordered);
}

}  // namespace qvbridge
