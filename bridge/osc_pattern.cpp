/*
 * Matches one address segment against one pattern segment by backtracking over string views,
 * without copying text. MatchSegment sets a work budget for Match, which eats both views from the
 * left and calls itself only at '*' and '{', where there are several ways on. '/' has no special
 * meaning here, so the caller must split addresses first. An unclosed '[' or '{' that is reached
 * gives no match.
 */
#include "osc_pattern.h"

namespace qvbridge {

// A closing bracket alone is enough, though Match takes a stray one literally.
bool IsPattern(std::string_view address) {
    return address.find_first_of("?*[]{}") != std::string_view::npos;
}

namespace {

// A "[...]" at the start of `p` against the character c; the pattern's rest after it in `rest`. False
// (no match) for a set that does not close.
bool MatchSet(std::string_view p, char c, std::string_view& rest) {
    // The first ']' closes the set, so "[]" is empty and matches no character, while "[!]" matches
    // any.
    std::size_t close = p.find(']', 1);
    if (close == std::string_view::npos) {
        return false;
    }
    std::string_view set = p.substr(1, close - 1);
    rest = p.substr(close + 1);
    bool negate = !set.empty() && set[0] == '!';
    if (negate) {
        set.remove_prefix(1);
    }
    bool in = false;
    for (std::size_t k = 0; k < set.size(); ++k) {
        // A '-' is a range only with a character on both sides: "[a-]" holds 'a' and '-'. In
        // "[a-cx]" the range uses three characters and the loop goes on at 'x'.
        if (k + 2 < set.size() && set[k + 1] == '-') {
            in = in || (c >= set[k] && c <= set[k + 2]);
            k += 2;
        } else {
            in = in || c == set[k];
        }
    }
    return in != negate;
}

// `budget` bounds the work of one match: a pattern of many '*' or '{' could otherwise take exponential time.
bool Match(std::string_view pattern, std::string_view segment, long& budget) {
    while (!pattern.empty()) {
        // Shared by reference through the recursion, so all branches draw on one count.
        if (--budget < 0) {
            return false;
        }
        switch (pattern[0]) {
            case '*': {
                // A run of '*' means the same as one; collapsing it saves a level of recursion for
                // each.
                while (!pattern.empty() && pattern[0] == '*') {
                    pattern.remove_prefix(1);
                }
                // Each place the rest could start, the shortest first.
                for (std::size_t k = 0; k <= segment.size(); ++k) {
                    // k may equal the segment's length, so '*' can stand for nothing: "gain*"
                    // matches "gain".
                    if (Match(pattern, segment.substr(k), budget)) {
                        return true;
                    }
                }
                return false;
            }
            case '?':
                if (segment.empty()) {
                    return false;
                }
                pattern.remove_prefix(1);
                segment.remove_prefix(1);
                continue;
            case '[': {
                std::string_view rest;
                if (segment.empty() || !MatchSet(pattern, segment[0], rest)) {
                    return false;
                }
                pattern = rest;
                segment.remove_prefix(1);
                continue;
            }
            case '{': {
                // The first '}' closes the list: lists do not nest, and a '*' inside a choice is
                // literal.
                std::size_t close = pattern.find('}');
                if (close == std::string_view::npos) {
                    return false;
                }
                std::string_view list = pattern.substr(1, close - 1);
                std::string_view rest = pattern.substr(close + 1);
                for (;;) {
                    std::size_t comma = list.find(',');
                    std::string_view choice = list.substr(0, comma);
                    // A fitting choice is not final: for "{a,ab}c" against "abc", "a" leaves "bc",
                    // which fails, then "ab" leaves "c", which matches.
                    if (segment.starts_with(choice) && Match(rest, segment.substr(choice.size()), budget)) {
                        return true;
                    }
                    if (comma == std::string_view::npos) {
                        return false;
                    }
                    list.remove_prefix(comma + 1);
                }
            }
            default:
                if (segment.empty() || segment[0] != pattern[0]) {
                    return false;
                }
                pattern.remove_prefix(1);
                segment.remove_prefix(1);
        }
    }
    // Text left over is a mismatch: "ab" does not match "abc".
    return segment.empty();
}

}  // namespace

bool MatchSegment(std::string_view pattern, std::string_view segment) {
    long budget = 100000;
    return Match(pattern, segment, budget);
}

}  // namespace qvbridge
