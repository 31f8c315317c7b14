// OSC 1.0 address patterns, segment by segment.
#include <gtest/gtest.h>

#include <string>

#include "osc_pattern.h"

namespace {

using qvbridge::IsPattern;
using qvbridge::MatchSegment;

// Each row pairs a pattern with a single segment, without slashes. The unclosed "[A-Z" and "{a,b"
// rows expect false: a malformed pattern matches nothing. In "[a-]x" the trailing hyphen stands
// for itself.
TEST(OscPattern, MatchesAsOsc10Says) {
    struct {
        const char* pattern;
        const char* segment;
        bool match;
    } cases[] = {
        {"Synth", "Synth", true},
        {"Synth", "Synth.2", false},
        {"*", "anything", true},
        {"*", "", true},
        {"S*h", "Synth", true},
        {"S*h", "Synthx", false},
        {"*.2", "EQ.2", true},
        {"*.2", "EQ", false},
        {"?Q", "EQ", true},
        {"?Q", "Q", false},
        {"EQ?", "EQ", false},
        {"[A-F]Q", "EQ", true},
        {"[A-D]Q", "EQ", false},
        {"[!A-D]Q", "EQ", true},
        {"[!E]Q", "EQ", false},
        {"[abc]x", "bx", true},
        {"[a-]x", "-x", true},
        {"{EQ,Delay}", "Delay", true},
        {"{EQ,Delay}", "EQ", true},
        {"{EQ,Delay}", "Synth", false},
        {"{EQ,Delay}.2", "EQ.2", true},
        {"{,x}y", "y", true},
        {"[A-Z", "A", false},
        {"{a,b", "a", false},
        {"**a", "ba", true},
        {"*a*b*c", "xaybzc", true},
        {"*a*b*c", "xaybz", false},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // pair tells which row failed.
        EXPECT_EQ(MatchSegment(c.pattern, c.segment), c.match) << c.pattern << " ~ " << c.segment;
    }
    EXPECT_TRUE(IsPattern("/*/Synth"));
    EXPECT_TRUE(IsPattern("/Keys/{EQ,Delay}"));
    EXPECT_FALSE(IsPattern("/Lead_Vox/Caf%C3%A9_Echo"));  // escaped names hold none of the characters
}

TEST(OscPattern, ManyStarsEndInBoundedTime) {
    // The final b never occurs among the 250 a's, so a matcher that retried every split between
    // the stars would practically never return. No clock is read here: that would show as a hang.
    std::string pattern(200, '*');
    for (int k = 0; k < 20; ++k) {
        pattern += "a*";
    }
    pattern += "b";
    EXPECT_FALSE(MatchSegment(pattern, std::string(250, 'a')));
}

}  // namespace
