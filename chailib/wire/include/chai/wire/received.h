// A received OSC message with its arguments copied out of the datagram, so that it outlives it: what a
// controller reads of the endpoint's replies and pushes, and what the bridge reads of plain OSC clients.
// Only a datagram that Validate passes whole is decoded.
//
// Threads: plain values and pure functions; any thread, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chai/wire/protocol.h"

namespace CPNS::Osc {

struct CReceivedArg {
    char type = 0;       // the OSC type tag; 'S' is kept as 's'; a blob keeps its tag only
    std::int64_t i = 0;  // i, h, c, r, m; T 1 and F 0
    double f = 0;        // f, d
    std::string s;       // s
};

struct CReceived {
    std::string address;
    std::vector<CReceivedArg> args;

    std::size_t Count() const { return args.size(); }
    bool IsInt(std::size_t k) const { return k < args.size() && args[k].type == 'i'; }
    // The int at k, or 0 when there is none there.
    std::int32_t Int(std::size_t k) const { return IsInt(k) ? static_cast<std::int32_t>(args[k].i) : 0; }
    // The text at k; nothing for nil or none.
    std::optional<std::string> Text(std::size_t k) const {
        return k < args.size() && args[k].type == 's' ? std::optional<std::string>(args[k].s) : std::nullopt;
    }
    // Exactly these type tags ('T' stands for a text: 's' or 'N').
    bool Shaped(std::string_view tags) const;
    // The type tags of the arguments, in order.
    std::string Types() const;
    // The protocol's entry for this message coming the given way, its form chosen by its kind field; null
    // for an address the protocol does not have.
    const CProtocolEntry* Entry(Direction direction) const;
    // True when the message is exactly the entry's: its address and every type tag.
    bool Is(const CProtocolEntry& entry) const { return address == entry.address && Shaped(entry.types); }
    bool Is(MessageId id) const { return Is(CPNS::Osc::Entry(id)); }
    // True when the message has the address of the entry, whatever its type tags (or its form).
    bool HasAddress(MessageId id) const { return address == CPNS::Osc::Entry(id).address; }
};

// Every message of the datagram, bundles flattened; empty with the reason in fault (when given) when the
// datagram is not well-formed OSC.
std::vector<CReceived> DecodeDatagram(std::span<const std::uint8_t> datagram, const char** fault = nullptr);

}  // namespace CPNS::Osc
