// OSC 1.0 address patterns: '?' one character, '*' any run of characters, "[a-z]" and "[!abc]" one of (or
// none of) a set, "{foo,bar}" one of a list of strings. A pattern matches an address segment by segment;
// these characters never stand in a segment of the readable address space (the naming escapes them).
#pragma once

#include <string_view>

namespace qvbridge {

// Whether the address holds any of the pattern characters.
bool IsPattern(std::string_view address);
// Whether one segment of a pattern (no '/') matches one segment of an address.
bool MatchSegment(std::string_view pattern, std::string_view segment);

}  // namespace qvbridge
