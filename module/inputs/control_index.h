// An index beside an input's control table, so that a controller walking the controls one request at a time
// costs constant time per step instead of a scan of the table. It answers exactly what a forward or backward
// scan of the table would find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "inputs/control_def.h"

class CControlIndex {
  public:
    // Records the control declared at `position`, which is the table's next position.
    void Add(ControlKind kind, uint16_t number, uint16_t profile, int32_t position);
    void Clear();

    // Positions, or -1.
    int32_t FirstOfKind(ControlKind kind) const { return Find(m_firstOfKind, static_cast<uint32_t>(kind)); }
    // The first declared record with (kind, number), as a scan from the table's start meets it.
    int32_t FirstOf(ControlKind kind, uint16_t number) const { return Find(m_firstOf, Key(kind, number)); }
    // The first modifier with that number that learning announcements may name.
    int32_t FirstAnnounced(uint16_t number) const { return Find(m_firstAnnounced, number); }
    int32_t NextOfKind(int32_t position) const { return m_links[position].next; }
    int32_t PreviousOfKind(int32_t position) const { return m_links[position].previous; }

  private:
    struct Links {
        int32_t previous;
        int32_t next;
    };

    static uint64_t Key(ControlKind kind, uint16_t number) {
        return (static_cast<uint64_t>(kind) << 16) | number;
    }
    template <typename Map>
    static int32_t Find(const Map& map, typename Map::key_type key) {
        auto it = map.find(key);
        return it != map.end() ? it->second : -1;
    }

    std::unordered_map<uint32_t, int32_t> m_firstOfKind;
    std::unordered_map<uint32_t, int32_t> m_lastOfKind;
    std::unordered_map<uint64_t, int32_t> m_firstOf;
    std::unordered_map<uint16_t, int32_t> m_firstAnnounced;
    std::vector<Links> m_links;  // one per table position, the terminator excluded
};
