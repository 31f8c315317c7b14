// Reads datagrams that Validate has passed. Nothing here checks bounds again: never call it on bytes that
// have not been validated whole.
//
// Threads: pure functions; any thread, no lock.
#pragma once

#include <cstdint>
#include <span>

#include "chai/wire/message.h"

namespace CPNS::Osc {

// One message (a packet that does not start with '#').
void DecodeMessage(std::span<const std::uint8_t> packet, COscMessage& out);

// Calls f(span) for each message of a packet in order, bundles flattened, time tags ignored.
template <typename F>
void ForEachMessage(std::span<const std::uint8_t> packet, F&& f) {
    if (packet[0] != '#') {
        f(packet);
        return;
    }
    std::size_t pos = 16;
    while (pos < packet.size()) {
        std::size_t length = (static_cast<std::size_t>(packet[pos]) << 24) |
                             (static_cast<std::size_t>(packet[pos + 1]) << 16) |
                             (static_cast<std::size_t>(packet[pos + 2]) << 8) | packet[pos + 3];
        ForEachMessage(packet.subspan(pos + 4, length), f);
        pos += 4 + length;
    }
}

}  // namespace CPNS::Osc
