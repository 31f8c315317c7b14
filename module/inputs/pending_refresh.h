// The pending-refresh list of an input: ten slots of (control << 16) | index keys waiting for the refresh
// timer. The library's threads and the host's thread both schedule, the timer empties; a small mutex
// serialises the list alone and is never held while a value is read or sent.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

class CPendingRefreshList {
  public:
    static constexpr int kSlots = 10;
    // Control 0xFFFE, index 0: never a control, since numbers start at 0xFFFD.
    static constexpr uint32_t kEmpty = 0xFFFE0000u;

    static constexpr uint32_t Key(uint16_t control, uint16_t index) {
        return (static_cast<uint32_t>(control) << 16) | index;
    }

    CPendingRefreshList() { Reset(); }

    void Reset() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_slots.fill(kEmpty);
    }

    // Queues a key. False when it was pending already (the two merge). When every slot is taken, the key
    // goes into slot 0 and *evicted receives the key it displaced, which the caller must send at once;
    // otherwise *evicted is kEmpty. Empty slots fill from the highest one down.
    bool Schedule(uint32_t key, uint32_t* evicted) {
        *evicted = kEmpty;
        std::lock_guard<std::mutex> guard(m_mutex);
        int free = -1;
        for (int i = 0; i < kSlots; ++i) {
            if (m_slots[i] == key) {
                return false;
            }
            if (m_slots[i] == kEmpty) {
                free = i;
            }
        }
        if (free < 0) {
            *evicted = m_slots[0];
            free = 0;
        }
        m_slots[free] = key;
        return true;
    }

    // Reads and empties one slot in one step, so that a key scheduled again while its value is being sent
    // is not swallowed by the clearing.
    uint32_t Take(int slot) {
        std::lock_guard<std::mutex> guard(m_mutex);
        uint32_t key = m_slots[slot];
        m_slots[slot] = kEmpty;
        return key;
    }

    uint32_t Peek(int slot) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_slots[slot];
    }

  private:
    mutable std::mutex m_mutex;
    std::array<uint32_t, kSlots> m_slots{};
};
