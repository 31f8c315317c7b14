/*
 * Checks the library's small value types by themselves, with no instance, controller or thread
 * involved: texts that may be null, flag words, raw values, end points and device IDs.
 */
#include <gtest/gtest.h>

#include "chai/chai.h"

namespace {

TEST(Utf8String, NullAndEmptyAreDifferentTexts) {
    CPT::UTF8String null(static_cast<const char*>(nullptr));
    CPT::UTF8String empty;
    EXPECT_TRUE(null.IsNull());
    EXPECT_FALSE(empty.IsNull());
    EXPECT_TRUE(null.IsEmpty());
    EXPECT_STREQ(null.c_str(), "");
    EXPECT_FALSE(null == empty);
    EXPECT_TRUE(null == nullptr);
    // Appending turns a null text into a real one.
    null += "x";
    EXPECT_FALSE(null.IsNull());
    EXPECT_EQ(null.str(), "x");
}

TEST(Utf8String, SetFloat64WritesTheGivenDecimals) {
    // Decimals outside the usable range are limited: -4 acts like 0, so 2.5 becomes "2", and 40
    // yields 17 decimals for 0.1.
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {{120.0, 1, "120.0"},     {141.0023, 1, "141.0"}, {1.25, 0, "1"},
                 {-3.14159, 3, "-3.142"}, {2.5, -4, "2"},         {0.1, 40, "0.10000000000000001"}};
    for (const auto& c : cases) {
        // Starts out null to show that writing a number makes the text non-null.
        CPT::UTF8String text(static_cast<const char*>(nullptr));
        text.SetFloat64(c.value, c.decimals);
        EXPECT_EQ(text.str(), c.text) << c.value << " with " << c.decimals;
        EXPECT_FALSE(text.IsNull());
    }
}

TEST(CombinedEnums, KeepsTheFlagWordInItsStorage) {
    CPT::CombinedEnums<CPNS::Enums::ExtendedDeviceCapabilities, unsigned short> caps(0x38);
    EXPECT_TRUE(caps.Has(CPNS::Enums::EDC_HasSubDevices));
    caps.Clear(CPNS::Enums::EDC_HasSubDevices);
    // Clearing takes the bit 0x10 out of 0x38 and leaves 0x28.
    EXPECT_EQ(caps.GetValue(), 0x28);
    EXPECT_EQ((caps | CPNS::Enums::EDC_HasSubDevices).GetValue(), 0x38);
    CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long> one = 1;
    EXPECT_EQ(one.GetValue(), 1u);
}

TEST(Value, CarriesRawNumberAndItsSignedReading) {
    CPNS::Value value;
    EXPECT_FALSE(value.IsSet());
    value.SetRawValue(static_cast<unsigned short>(-1000), 0);
    EXPECT_TRUE(value.IsSet());
    // -1000 stored in 16 bits is 65536 - 1000 = 64536; the signed reading gives -1000 back.
    EXPECT_EQ(value.GetRawValue(), 64536);
    EXPECT_EQ(value.GetRelativeValue(), -1000);
}

TEST(EndPoint, NullEndPointAddressesEveryone) {
    EXPECT_TRUE(CPT::CEndPoint::NullEndPoint.IsNull());
    EXPECT_FALSE(CPT::CEndPoint(3).IsNull());
    EXPECT_EQ(CPT::CDeviceID(7, 0x0101).GetSubDeviceNumber(), 0x0101);
}

}  // namespace
