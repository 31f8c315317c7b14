// Wrong guesses of the bridge's token with a made-up clock: the wait per address, the ceiling over all, and
// the addresses that proved the token, which neither holds back.
#include "guess_limit.h"

#include <gtest/gtest.h>

#include "options.h"

namespace {

using namespace std::chrono_literals;
using qvbridge::CGuessLimit;
using Verdict = CGuessLimit::Verdict;

boost::asio::ip::address Ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

TEST(GuessLimit, WrongTokensWaitPerAddressUnderACeilingThatSparesProvenAddresses) {
    CGuessLimit limit;
    auto now = CGuessLimit::Clock::time_point{} + 1h;
    int looked = 0;
    auto guess = [&](const char* from, bool right = false) {
        return limit.Check(
            Ip(from),
            [&] {
                ++looked;
                return right;
            },
            now);
    };
    // One address: a second try at once, then 1 s, 2 s, 4 s; what it presents meanwhile is not looked at.
    std::vector<Verdict> seen;
    for (auto step : {0ms, 0ms, 0ms, 999ms, 1ms, 1000ms, 1000ms, 3999ms, 1ms}) {
        now += step;
        seen.push_back(guess("10.0.0.1"));
    }
    EXPECT_EQ(seen, (std::vector<Verdict>{Verdict::Wrong, Verdict::Wrong, Verdict::Held, Verdict::Held,
                                          Verdict::Wrong, Verdict::Held, Verdict::Wrong, Verdict::Held,
                                          Verdict::Wrong}));
    EXPECT_EQ(looked, 5);
    EXPECT_EQ(limit.RetryAfter(Ip("10.0.0.1"), now), 8);
    EXPECT_EQ(guess("10.0.0.1", true), Verdict::Held);

    // The holder of the token proves it once; then 200 addresses guess at once, beyond the ceiling.
    now += 1h;
    EXPECT_EQ(guess("10.0.0.9", true), Verdict::Right);
    int wrong = 0;
    for (int k = 0; k < 200; ++k) {
        const std::string from = "10.1.0." + std::to_string(k);
        wrong += guess(from.c_str()) == Verdict::Wrong ? 1 : 0;
    }
    EXPECT_EQ(wrong, 10);
    EXPECT_EQ(guess("10.2.0.1", true), Verdict::Held);  // a newcomer waits with the guessers
    EXPECT_EQ(guess("10.0.0.9", true), Verdict::Right);
    // Guesses from the proven address itself are looked at (no wait), within its own ceiling.
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(guess("10.0.0.9"), Verdict::Wrong);
        EXPECT_EQ(guess("10.0.0.9", true), Verdict::Right);
    }
    now += 1s;
    EXPECT_EQ(guess("10.2.0.1", true), Verdict::Right);
}

TEST(GuessLimit, TheBridgesTokenFollowsTheHostsStrengthRule) {
    for (const char* weak : {"a", "Password1!Password1!", "Summer2024!Summer2024!", "Aa1!Bb2@Cc3#Dd4$"}) {
        qvbridge::COptions options;
        std::string error;
        EXPECT_FALSE(qvbridge::ParseOptions({"--token", weak}, options, error)) << weak;
        EXPECT_NE(error.find("too weak"), std::string::npos) << error;
    }
    qvbridge::COptions options;
    std::string error;
    EXPECT_TRUE(qvbridge::ParseOptions({"--token", "4c9e1a7f2b8d3e6a0f5c9b1d7e2a4f8c", "--http", "0.0.0.0:0"},
                                       options, error))
        << error;
}

}  // namespace
