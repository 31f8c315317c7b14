/*
 * Checks the structure of an OSC datagram in place and reports the first fault found. Validate
 * starts ValidatePacket at depth 0, which tells a bundle from a message by the first byte, calls
 * itself on each bundle element and hands messages to ValidateMessage. That one walks address,
 * type tags and arguments with a single offset that must land exactly on the packet's end.
 * ScanString serves the padded strings, and one message counter is shared by the whole datagram.
 */
#include "chai/wire/validator.h"

#include <cstring>

#include "chai/wire/message.h"
#include "chai/wire/utf8.h"

namespace CPNS::Osc {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
constexpr std::size_t Pad4(std::size_t n) {
    return (n + 3) & ~static_cast<std::size_t>(3);
}

std::uint32_t ReadBE32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// The end of the padded string at pos, or kNone with the fault. Its NUL and padding lie before end.
std::size_t ScanString(const std::uint8_t* p, std::size_t pos, std::size_t end, OscFault& fault,
                       std::size_t* lengthOut = nullptr) {
    // The search is bounded by end, so a missing NUL can't lead it into the bytes after the
    // packet.
    const void* nul = std::memchr(p + pos, 0, end - pos);
    if (nul == nullptr) {
        fault = OscFault::UnterminatedString;
        return kNone;
    }
    std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (p + pos));
    if (lengthOut != nullptr) {
        *lengthOut = length;
    }
    // The NUL counts toward the padded size: a length of 3 takes 4 bytes, a length of 4 takes 8.
    std::size_t next = pos + Pad4(length + 1);
    if (next > end) {
        fault = OscFault::Truncated;
        return kNone;
    }
    for (std::size_t k = pos + length + 1; k < next; ++k) {
        if (p[k] != 0) {
            fault = OscFault::BadPadding;
            return kNone;
        }
    }
    return next;
}

// Needs a size of at least 1, since p[0] is read at once; ValidatePacket has refused empty input
// by then.
OscFault ValidateMessage(const std::uint8_t* p, std::size_t size) {
    if (p[0] != '/') {
        return OscFault::BadAddress;
    }
    OscFault fault = OscFault::None;
    std::size_t pos = ScanString(p, 0, size, fault);
    if (pos == kNone) {
        return fault;
    }
    // ScanString has found the NUL that ends this loop. Only printable ASCII without the space
    // passes.
    for (std::size_t k = 0; p[k] != 0; ++k) {
        if (p[k] < 0x21 || p[k] > 0x7e) {
            return OscFault::BadAddress;
        }
    }
    if (pos == size || p[pos] != ',') {
        return OscFault::NoTypeTags;
    }
    // Skips the comma, so that count below is the number of tags; a lone "," means no arguments.
    std::size_t tags = pos + 1;
    pos = ScanString(p, pos, size, fault);
    if (pos == kNone) {
        return fault;
    }
    std::size_t count = std::strlen(reinterpret_cast<const char*>(p + tags));
    if (count > kMaxArguments) {
        return OscFault::TooManyArguments;
    }
    // pos never passes size, so left can't wrap around; a case that takes bytes checks them
    // against the end before the next tag is read.
    for (std::size_t a = 0; a < count; ++a) {
        std::size_t left = size - pos;
        switch (p[tags + a]) {
            case 'i':
            case 'f':
            case 'c':
            case 'r':
            case 'm':
                if (left < 4) {
                    return OscFault::Truncated;
                }
                pos += 4;
                break;
            case 'h':
            case 't':
            case 'd':
                if (left < 8) {
                    return OscFault::Truncated;
                }
                pos += 8;
                break;
            case 's':
            case 'S': {
                // With no bytes left the fault is Truncated, where ScanString would report an
                // unterminated string.
                if (left == 0) {
                    return OscFault::Truncated;
                }
                std::size_t start = pos;
                std::size_t length = 0;
                pos = ScanString(p, pos, size, fault, &length);
                if (pos == kNone) {
                    return fault;
                }
                // Only 's' must be UTF-8; 'S' passes with any bytes before its NUL.
                if (p[tags + a] == 's' && !IsUtf8(std::span(p + start, length), Nul::Allowed)) {
                    return OscFault::BadUtf8;
                }
                break;
            }
            case 'b': {
                if (left < 4) {
                    return OscFault::Truncated;
                }
                std::uint32_t length = ReadBE32(p + pos);
                // Bounding the length first keeps Pad4 from wrapping where size_t has 32 bits:
                // 0xffffffff would round to 0.
                if (length > 0x7fffffffu) {
                    return OscFault::BadBlobLength;
                }
                pos += 4;
                if (Pad4(length) > size - pos) {
                    return OscFault::Truncated;
                }
                for (std::size_t k = pos + length; k < pos + Pad4(length); ++k) {
                    if (p[k] != 0) {
                        return OscFault::BadPadding;
                    }
                }
                pos += Pad4(length);
                break;
            }
            // These tags carry no argument bytes, so pos stays.
            case 'T':
            case 'F':
            case 'N':
            case 'I':
                break;
            default:
                return OscFault::UnknownTypeTag;
        }
    }
    return pos == size ? OscFault::None : OscFault::TrailingBytes;
}

OscFault ValidatePacket(const std::uint8_t* p, std::size_t size, int depth, std::size_t& messages) {
    if (size == 0) {
        return OscFault::Empty;
    }
    if (size % 4 != 0) {
        return OscFault::NotAligned;
    }
    if (p[0] != '#') {
        // The count runs across all nested bundles, as messages is passed by reference.
        if (++messages > kMaxMessagesPerDatagram) {
            return OscFault::TooManyMessages;
        }
        return ValidateMessage(p, size);
    }
    // The header and the time tag must both be there before the name is compared.
    if (size < 16 || std::memcmp(p, "#bundle", 8) != 0) {
        return OscFault::BadBundleHeader;
    }
    // The outermost bundle has depth 0, so kMaxBundleDepth is the number of bundle levels
    // accepted; a message may still sit inside the innermost.
    if (depth >= kMaxBundleDepth) {
        return OscFault::TooDeep;
    }
    // Elements start after the 8-byte name and the 8-byte time tag; a bundle of just 16 bytes is
    // valid and empty.
    std::size_t pos = 16;
    while (pos < size) {
        if (size - pos < 4) {
            return OscFault::BadElementSize;
        }
        std::uint32_t length = ReadBE32(p + pos);
        pos += 4;
        // The length is compared with the bytes left, not added to pos, where the sum could
        // overflow. With size 32 and pos 20, a length of 12 is accepted and 16 is not.
        if (length == 0 || length % 4 != 0 || length > size - pos) {
            return OscFault::BadElementSize;
        }
        OscFault fault = ValidatePacket(p + pos, length, depth + 1, messages);
        if (fault != OscFault::None) {
            return fault;
        }
        pos += length;
    }
    return OscFault::None;
}

}  // namespace

const char* FaultText(OscFault fault) {
    switch (fault) {
        case OscFault::None:
            return "well-formed";
        case OscFault::Empty:
            return "empty datagram";
        case OscFault::NotAligned:
            return "size not a multiple of 4";
        case OscFault::BadAddress:
            return "bad address pattern";
        case OscFault::UnterminatedString:
            return "unterminated string";
        case OscFault::BadPadding:
            return "padding not zero";
        case OscFault::NoTypeTags:
            return "missing type tags";
        case OscFault::UnknownTypeTag:
            return "unknown type tag";
        case OscFault::TooManyArguments:
            return "too many arguments";
        case OscFault::Truncated:
            return "argument past the end";
        case OscFault::BadBlobLength:
            return "bad blob length";
        case OscFault::BadUtf8:
            return "string not UTF-8";
        case OscFault::TrailingBytes:
            return "bytes after the arguments";
        case OscFault::BadBundleHeader:
            return "bad bundle header";
        case OscFault::BadElementSize:
            return "bad bundle element size";
        case OscFault::TooDeep:
            return "bundles nested too deep";
        case OscFault::TooManyMessages:
            return "too many messages";
    }
    // Reached only by a value outside the cases above.
    return "?";
}

OscFault Validate(std::span<const std::uint8_t> datagram) {
    std::size_t messages = 0;
    return ValidatePacket(datagram.data(), datagram.size(), 0, messages);
}

}  // namespace CPNS::Osc
