// The strict check every datagram passes before anything decodes it: each length, string and padding is
// proven to stay inside the datagram, so the decoder may read without checks.
//
// Threads: pure functions; any thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace CPNS::Osc {

enum class OscFault {
    None,
    Empty,
    NotAligned,          // a size that is not a multiple of 4
    BadAddress,          // no leading '/', or a character outside printable ASCII
    UnterminatedString,  // no NUL before the end
    BadPadding,          // padding bytes that are not NUL
    NoTypeTags,          // the type tag string is missing or does not start with ','
    UnknownTypeTag,      // a tag this decoder does not know (arrays included)
    TooManyArguments,
    Truncated,  // an argument runs past the end
    BadBlobLength,
    BadUtf8,          // an 's' argument that is not UTF-8
    TrailingBytes,    // bytes after the last argument
    BadBundleHeader,  // '#' without "#bundle" and a time tag
    BadElementSize,   // a bundle element size that is 0, unaligned or past the end
    TooDeep,          // bundles nested deeper than kMaxBundleDepth
    TooManyMessages,  // more than kMaxMessagesPerDatagram
};

const char* FaultText(OscFault fault);

// Checks a whole datagram: one message, or a bundle of messages and bundles.
OscFault Validate(std::span<const std::uint8_t> datagram);

}  // namespace CPNS::Osc
