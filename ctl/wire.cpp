/*
 * Turns a received datagram into CReply records that own their text, and answers questions about
 * their arguments. DecodeDatagram validates the whole datagram, then copies each message into a
 * record; Text and Shaped work on those stored copies alone.
 */
#include "wire.h"

#include "osc/decoder.h"
#include "osc/validator.h"

namespace qvctl {

std::optional<std::string> CReply::Text(std::size_t k) const {
    if (k < args.size() && args[k].type == 's') {
        return args[k].s;
    }
    return std::nullopt;
}

bool CReply::Shaped(std::string_view tags) const {
    // Equal lengths are settled first, so that args[k] below stays in range.
    if (tags.size() != args.size()) {
        return false;
    }
    for (std::size_t k = 0; k < tags.size(); ++k) {
        char have = args[k].type;
        // "iT" fits an int followed by a text or a nil. An argument whose own tag is 'T' fits no
        // pattern.
        if (tags[k] == 'T' ? (have != 's' && have != 'N') : have != tags[k]) {
            return false;
        }
    }
    return true;
}

std::vector<CReply> DecodeDatagram(std::span<const std::uint8_t> datagram) {
    std::vector<CReply> out;
    // The host is trusted no more than any peer: nothing is decoded that has not been validated whole.
    if (CPNS::Osc::Validate(datagram) != CPNS::Osc::OscFault::None) {
        return out;
    }
    CPNS::Osc::ForEachMessage(datagram, [&](std::span<const std::uint8_t> packet) {
        CPNS::Osc::COscMessage m;
        CPNS::Osc::DecodeMessage(packet, m);
        CReply reply;
        reply.address = std::string(m.address);
        for (std::size_t k = 0; k < m.count; ++k) {
            CArg arg;
            arg.type = m.args[k].type;
            if (arg.type == 'i') {
                arg.i = m.args[k].i;
            } else if (arg.type == 's' || arg.type == 'S') {
                // Symbols are folded into 's', so Text and Shaped know one text tag only.
                arg.type = 's';
                arg.s = std::string(m.args[k].s());
            }
            reply.args.push_back(std::move(arg));
        }
        out.push_back(std::move(reply));
    });
    return out;
}

}  // namespace qvctl
