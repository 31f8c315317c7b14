/*
 * Turns a received datagram, single message or bundle, into CReceived values that hold their own
 * copies of the text. DecodeDatagram validates, decodes each message in place and converts its
 * arguments; Entry then finds a message's place in the protocol, and Shaped checks its arguments
 * against a tag pattern.
 */
#include "chai/wire/received.h"

#include <bit>

#include "chai/wire/decoder.h"
#include "chai/wire/validator.h"

namespace CPNS::Osc {

bool CReceived::Shaped(std::string_view tags) const {
    if (tags.size() != args.size()) {
        return false;
    }
    for (std::size_t k = 0; k < tags.size(); ++k) {
        char have = args[k].type;
        // Same rule as TypesMatch, but read straight from the arguments without building a string.
        if (tags[k] == 'T' ? (have != 's' && have != 'N') : have != tags[k]) {
            return false;
        }
    }
    return true;
}

std::string CReceived::Types() const {
    std::string types;
    types.reserve(args.size());
    for (const CReceivedArg& arg : args) {
        types.push_back(arg.type);
    }
    return types;
}

const CProtocolEntry* CReceived::Entry(Direction direction) const {
    // A form chosen by the kind is found by the int in the kind's field, which the address decides.
    for (const CProtocolEntry& e : Protocol()) {
        if (e.kind != 0 && e.address == address && e.direction == direction) {
            // The first entry with a kind at this address decides which field is read. If no entry
            // has that kind, Identify falls back to those without one.
            return Identify(address, Types(), direction, Int(e.kindField));
        }
    }
    return Identify(address, Types(), direction);
}

std::vector<CReceived> DecodeDatagram(std::span<const std::uint8_t> datagram, const char** fault) {
    // A refused datagram gives an empty list. The fault pointer is written only then, so a caller
    // that reads it afterwards should set it to null beforehand.
    std::vector<CReceived> out;
    // A host is trusted no more than any peer: nothing is decoded that has not been validated whole.
    OscFault f = Validate(datagram);
    if (f != OscFault::None) {
        if (fault != nullptr) {
            *fault = FaultText(f);
        }
        return out;
    }
    ForEachMessage(datagram, [&](std::span<const std::uint8_t> packet) {
        COscMessage m;
        DecodeMessage(packet, m);
        CReceived message;
        message.address = std::string(m.address);
        message.args.reserve(m.count);
        for (std::size_t k = 0; k < m.count; ++k) {
            const COscArg& a = m.args[k];
            CReceivedArg arg;
            arg.type = a.type;
            switch (a.type) {
                case 'i':
                case 'c':
                case 'r':
                case 'm':
                    arg.i = a.i;
                    break;
                case 'f':
                    // The decoder left the float as raw bits in an int, so they are reinterpreted,
                    // not converted.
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
                    // Both string tags become 's', so Types and Shaped need to know only one.
                    arg.type = 's';
                    arg.s = std::string(a.s());
                    break;
                case 'T':
                    arg.i = 1;
                    break;
                default:
                    break;
            }
            message.args.push_back(std::move(arg));
        }
        out.push_back(std::move(message));
    });
    return out;
}

}  // namespace CPNS::Osc
