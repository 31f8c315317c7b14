/*
 * Keeps a map of endpoints, each with the source that last touched it and the time of that touch.
 * Touch drops lapsed entries, then renews a known endpoint or makes room for a new one through
 * Held and Oldest. Contains only looks, so lapsed entries stay in the map until the next Touch or
 * Live.
 */
#include "shared_table.h"

namespace qvbridge {

void CSharedTable::Expire(Clock::time_point now) {
    std::erase_if(m_entries, [&](const auto& e) { return now - e.second.last > m_lease; });
}

std::size_t CSharedTable::Held(const std::string& source) const {
    std::size_t n = 0;
    for (const auto& [endpoint, entry] : m_entries) {
        n += entry.source == source ? 1 : 0;
    }
    return n;
}

std::map<CSharedTable::Endpoint, CSharedTable::CEntry>::iterator CSharedTable::Oldest(
    const std::string& source) {
    std::string from = source;
    if (from.empty()) {
        std::map<std::string, std::size_t> held;
        std::size_t most = 0;
        for (const auto& [endpoint, entry] : m_entries) {
            // For entries from a, b, b the count reaches 2 at the second b, so b is chosen; on a
            // tie the source that got there first stays.
            if (std::size_t n = ++held[entry.source]; n > most) {
                most = n;
                from = entry.source;
            }
        }
    }
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->second.source == from &&
            (oldest == m_entries.end() || it->second.last < oldest->second.last)) {
            oldest = it;
        }
    }
    return oldest;
}

void CSharedTable::Touch(const Endpoint& entry, const std::string& source, Clock::time_point now) {
    Expire(now);
    auto it = m_entries.find(entry);
    if (it != m_entries.end()) {
        // A renewal takes no new slot, so neither limit is checked, and the entry now counts for
        // this source.
        it->second = {source, now};
        return;
    }
    if (m_perSource != 0 && Held(source) >= m_perSource) {
        // Held is at least 1 here, so there is an entry to remove, which also frees a slot in a
        // full table.
        m_entries.erase(Oldest(source));
    } else if (m_entries.size() >= m_limit) {
        m_entries.erase(Oldest(""));
    }
    if (m_entries.size() < m_limit) {
        m_entries.emplace(entry, CEntry{source, now});
    }
}

bool CSharedTable::Contains(const Endpoint& entry, Clock::time_point now) const {
    auto it = m_entries.find(entry);
    return it != m_entries.end() && now - it->second.last <= m_lease;
}

std::vector<CSharedTable::Endpoint> CSharedTable::Live(Clock::time_point now) {
    Expire(now);
    std::vector<Endpoint> out;
    out.reserve(m_entries.size());
    for (const auto& [endpoint, entry] : m_entries) {
        out.push_back(endpoint);
    }
    return out;
}

}  // namespace qvbridge
