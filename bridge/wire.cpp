/*
 * Turns a received datagram into CMessage objects that hold their own copies of the strings. The
 * whole datagram is validated before anything is decoded, so one fault yields no messages at all.
 * Shaped lets a receiver check the number and types of the arguments before it reads them.
 */
#include "wire.h"

#include <bit>
#include <cstring>

#include "osc/decoder.h"
#include "osc/validator.h"

namespace qvbridge {

// In tags, 'T' stands for a string or nil, not for the OSC true: "iT" fits (i, s) and (i, N).
// Other tags have to match exactly.
bool CMessage::Shaped(std::string_view tags) const {
    if (tags.size() != args.size()) {
        return false;
    }
    for (std::size_t k = 0; k < tags.size(); ++k) {
        char have = args[k].type;
        if (tags[k] == 'T' ? (have != 's' && have != 'N') : have != tags[k]) {
            return false;
        }
    }
    return true;
}

std::vector<CMessage> DecodeDatagram(std::span<const std::uint8_t> datagram, const char** fault) {
    std::vector<CMessage> out;
    CPNS::Osc::OscFault f = CPNS::Osc::Validate(datagram);
    // *fault is written only in this branch, so a caller that reads it has to set it beforehand.
    if (f != CPNS::Osc::OscFault::None) {
        if (fault != nullptr) {
            *fault = CPNS::Osc::FaultText(f);
        }
        return out;
    }
    CPNS::Osc::ForEachMessage(datagram, [&](std::span<const std::uint8_t> packet) {
        CPNS::Osc::COscMessage m;
        CPNS::Osc::DecodeMessage(packet, m);
        CMessage message;
        message.address = std::string(m.address);
        for (std::size_t k = 0; k < m.count; ++k) {
            const CPNS::Osc::COscArg& a = m.args[k];
            CArg arg;
            arg.type = a.type;
            switch (a.type) {
                case 'i':
                case 'c':
                case 'r':
                case 'm':
                    arg.i = a.i;
                    break;
                case 'f':
                    // a.i holds the bit pattern: 0x3F800000 becomes 1.0, where a numeric
                    // conversion would give 1065353216.
                    arg.f = std::bit_cast<float>(a.i);
                    break;
                case 'h':
                    arg.i = static_cast<std::int64_t>(a.u64);
                    break;
                case 'd':
                    arg.f = std::bit_cast<double>(a.u64);
                    break;
                case 's':
                case 'S':
                    arg.type = 's';
                    arg.s = std::string(a.s());
                    break;
                case 'T':
                    arg.i = 1;
                    break;
                // Tags not listed above, such as 'F' and 'N', pass on only their type.
                default:
                    break;
            }
            message.args.push_back(std::move(arg));
        }
        out.push_back(std::move(message));
    });
    return out;
}

}  // namespace qvbridge
