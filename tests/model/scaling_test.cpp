// The scales between host units and raw values, case by case, with the ends of every range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/scaling.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TempoScale, RawToTempoRoundsToOneDecimal) {
    struct Case {
        uint16_t raw;
        double bpm;
    };
    for (Case c : {Case{0, 1.0}, Case{65535, 281.0}, Case{32768, 141.0}, Case{27852, 120.0}, Case{1, 1.0}}) {
        EXPECT_DOUBLE_EQ(scaling::RawToTempo(c.raw), c.bpm) << c.raw;
    }
}

// Tempos the host holds outside 1..281 go to the nearest end instead of wrapping round 16 bits.
TEST(TempoScale, TempoToRawTruncatesAndHoldsTheEnds) {
    struct Case {
        double bpm;
        uint16_t raw;
    };
    for (Case c : {Case{120.0, 27852}, Case{1.0, 0}, Case{281.0, 65535}, Case{141.0, 32767}, Case{0.5, 0},
                   Case{-40.0, 0}, Case{282.0, 65535}, Case{999.0, 65535}, Case{kNaN, 0}}) {
        EXPECT_EQ(scaling::TempoToRaw(c.bpm), c.raw) << c.bpm;
    }
}

TEST(BankScale, BankToRaw) {
    struct Case {
        int32_t bank, count;
        uint16_t raw;
    };
    // A count of 0 reads like a single bank.
    for (Case c :
         {Case{2, 5, 32768}, Case{4, 5, 65535}, Case{0, 5, 0}, Case{1, 2, 65535}, Case{0, 1, 0},
          Case{3, 1, 0}, Case{0, 0, 0}, Case{7, 0, 0}, Case{-1, -3, 0}, Case{9, 5, 65535}, Case{-1, 5, 0}}) {
        EXPECT_EQ(scaling::BankToRaw(c.bank, c.count), c.raw) << c.bank << " of " << c.count;
    }
}

TEST(BankScale, RawToBank) {
    struct Case {
        uint16_t raw;
        int32_t count, bank;
    };
    for (Case c :
         {Case{49151, 5, 3}, Case{32768, 5, 2}, Case{8191, 5, 0}, Case{8192, 5, 1}, Case{65535, 5, 4},
          Case{65535, 1, 0}, Case{40000, 0, 0}, Case{40000, -2, 0}, Case{65535, 70000, 4463}}) {
        EXPECT_EQ(scaling::RawToBank(c.raw, c.count), c.bank) << c.raw << " of " << c.count;
    }
}

// Host values outside 0..1 go to the nearest end; halves round to even.
TEST(ParameterScale, ValueToRaw) {
    struct Case {
        double value;
        uint16_t raw;
    };
    for (Case c : {Case{0.5, 32768}, Case{1.0, 65535}, Case{0.0, 0}, Case{1.5 / 65535, 2},
                   Case{2.5 / 65535, 2}, Case{-0.25, 0}, Case{1.75, 65535}, Case{kNaN, 0}}) {
        EXPECT_EQ(scaling::ParameterToRaw(c.value), c.raw) << c.value;
    }
}

TEST(ParameterScale, RawToValue) {
    EXPECT_DOUBLE_EQ(scaling::RawToParameter(32768), 32768 / 65535.0);
    EXPECT_NE(scaling::RawToParameter(32768), 0.5);
    EXPECT_EQ(scaling::RawToParameter(65535), 1.0);
    EXPECT_EQ(scaling::RawToParameter(0), 0.0);
}

}  // namespace
