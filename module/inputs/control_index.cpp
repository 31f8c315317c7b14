/*
 * Appends controls to the lookup maps and to one doubly linked chain per kind; Add relies on
 * positions arriving in table order.
 */
#include "inputs/control_index.h"

void CControlIndex::Add(ControlKind kind, uint16_t number, uint16_t profile, int32_t position) {
    const uint32_t kindKey = static_cast<uint32_t>(kind);
    int32_t previous = Find(m_lastOfKind, kindKey);
    // The allocations come before the links change, so that a failing one leaves the walk intact.
    m_links.resize(static_cast<std::size_t>(position) + 1, Links{-1, -1});
    // emplace leaves an existing entry alone, so a repeated kind or number keeps its first
    // position, while m_lastOfKind below is overwritten to move the chain's tail.
    m_firstOfKind.emplace(kindKey, position);
    m_firstOf.emplace(Key(kind, number), position);
    if (kind == ControlKind::Modifier && (profile & kProfileNoLearning) == 0) {
        m_firstAnnounced.emplace(number, position);
    }
    m_lastOfKind[kindKey] = position;
    m_links[position] = Links{previous, -1};
    if (previous >= 0) {
        m_links[previous].next = position;
    }
}

void CControlIndex::Clear() {
    m_firstOfKind.clear();
    m_lastOfKind.clear();
    m_firstOf.clear();
    m_firstAnnounced.clear();
    m_links.clear();
}
