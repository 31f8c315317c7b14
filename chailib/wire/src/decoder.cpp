/*
 * Reads one OSC message into a COscMessage without copying its text or blobs. ReadString and
 * DecodeMessage walk the packet with a shared position and check no bounds, so the packet must
 * have passed Validate first. The strings and blobs in the result point into the packet, which has
 * to outlive them.
 */
#include "chai/wire/decoder.h"

#include <cstring>

namespace CPNS::Osc {

namespace {

std::uint32_t ReadBE32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// A padded string at pos; moves pos past its padding.
std::string_view ReadString(const std::uint8_t* p, std::size_t& pos) {
    const char* text = reinterpret_cast<const char*>(p + pos);
    std::size_t length = std::strlen(text);
    // The terminating zero counts towards the padding: length 3 moves pos by 4, and length 4 moves
    // it by 8.
    pos += (length + 4) & ~static_cast<std::size_t>(3);
    return {text, length};
}

}  // namespace

void DecodeMessage(std::span<const std::uint8_t> packet, COscMessage& out) {
    const std::uint8_t* p = packet.data();
    std::size_t pos = 0;
    out.address = ReadString(p, pos);
    // Drops the leading comma, so types[a] belongs to args[a]. An empty tag string would make
    // substr throw.
    out.types = ReadString(p, pos).substr(1);
    out.count = out.types.size();
    for (std::size_t a = 0; a < out.count; ++a) {
        COscArg& arg = out.args[a];
        arg.type = out.types[a];
        // Cleared because out may be reused; entries from count on are not touched.
        arg.i = 0;
        arg.u64 = 0;
        arg.bytes = nullptr;
        arg.size = 0;
        switch (arg.type) {
            case 'i':
            case 'f':
            case 'c':
            case 'r':
            case 'm':
                arg.i = static_cast<std::int32_t>(ReadBE32(p + pos));
                pos += 4;
                break;
            case 'h':
            case 't':
            case 'd':
                // A double stays as raw bits in u64, as a float does in i; the reader has to
                // convert them.
                arg.u64 = (static_cast<std::uint64_t>(ReadBE32(p + pos)) << 32) | ReadBE32(p + pos + 4);
                pos += 8;
                break;
            case 's':
            case 'S': {
                std::string_view text = ReadString(p, pos);
                arg.bytes = text.data();
                arg.size = text.size();
                break;
            }
            case 'b': {
                std::size_t length = ReadBE32(p + pos);
                arg.bytes = reinterpret_cast<const char*>(p + pos + 4);
                arg.size = length;
                // A blob has no terminator, so its padding can be nothing: 5 bytes take 8, and 8
                // bytes take 8.
                pos += 4 + ((length + 3) & ~static_cast<std::size_t>(3));
                break;
            }
            default:  // T F N I carry no data
                break;
        }
    }
}

}  // namespace CPNS::Osc
