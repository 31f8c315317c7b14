// The host's notices to the module: what changed inside the host, sent as the opcode of that subject. An
// order the host carries out, or a change of its own, yields a few of them, which the host sends once it
// holds no lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <quorvantis/userexit.h>

struct CHostNotice {
    uint32_t opcode = 0;  // OpTempo, OpCurrentBank, OpParameterUpdate, ...
    int32_t track = 0;
    int32_t second = 0;  // performance index or position, by opcode
    int32_t third = 0;   // parameter index
    double tempo = 0.0;  // OpTempo: the tempo the record carries

    static CHostNotice Tempo(double bpm) { return {OpTempo, 0, 0, 0, bpm}; }
    static CHostNotice Track(uint32_t opcode, int32_t track) { return {opcode, track, 0, 0, 0.0}; }
    static CHostNotice Pair(uint32_t opcode, int32_t track, int32_t second) {
        return {opcode, track, second, 0, 0.0};
    }
    static CHostNotice ParameterUpdate(int32_t track, int32_t position, int32_t index) {
        return {OpParameterUpdate, track, position, index, 0.0};
    }
    bool operator==(const CHostNotice&) const = default;
};

// The notices of one change, in the order they go out; no allocation.
class CNoticeBatch {
  public:
    static constexpr std::size_t kCapacity = 4;

    void Add(const CHostNotice& notice) {
        if (m_count == kCapacity) {
            throw std::logic_error("more host notices for one change than a batch holds");
        }
        m_items[m_count++] = notice;
    }
    bool Empty() const { return m_count == 0; }
    std::size_t Size() const { return m_count; }
    const CHostNotice* begin() const { return m_items.data(); }
    const CHostNotice* end() const { return m_items.data() + m_count; }
    const CHostNotice& operator[](std::size_t i) const { return m_items[i]; }

  private:
    std::array<CHostNotice, kCapacity> m_items{};
    std::size_t m_count = 0;
};

// The name of a notice opcode, for the host's log; "?" for another opcode.
const char* NoticeName(uint32_t opcode);
