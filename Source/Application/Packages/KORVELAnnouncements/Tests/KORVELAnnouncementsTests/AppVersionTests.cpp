/*
 * Pins down how version texts become numeric components, how versions of different lengths
 * compare, and how an audience builds its equality on that comparison. Parsing is strict and gives
 * an empty optional on failure, while comparison is lenient about trailing zeros.
 */
#include <gtest/gtest.h>

#include "KORVELAnnouncements/AnnouncementAudience.h"
#include "KORVELAnnouncements/AppVersion.h"

namespace korvel {

TEST(AppVersion, ParsesOneToFourDecimalComponentsOnly) {
    EXPECT_EQ(AppVersion::parse("1")->components, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(AppVersion::parse("1.2.3.4")->components, (std::vector<std::int64_t>{1, 2, 3, 4}));
    // Leading zeros are accepted and lost: "01" becomes 1.
    EXPECT_EQ(AppVersion::parse("01.2")->components, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(AppVersion::parse("9223372036854775807")->components, (std::vector<std::int64_t>{INT64_MAX}));
    // The long numbers test overflow: 9223372036854775808 is INT64_MAX plus one, and
    // 18446744073709551615 would turn into -1 if narrowed from unsigned.
    for (const char* text : {"", ".", "1.", ".1", "1..2", "1.2.3.4.5", "v1.2", "1.2-beta", " 1", "1 ", "-1", "+1", "1,2",
                             "18446744073709551615", "9223372036854775808", "12345678901234567890"}) {
        EXPECT_FALSE(AppVersion::parse(text)) << '"' << text << '"';
    }
}

TEST(AppVersion, ComparesWithMissingComponentsAsZeroAndDescribesItsOwnComponents) {
    // Dereferences without a check, so pass only texts that parse.
    const auto v = [](const char* text) { return *AppVersion::parse(text); };
    EXPECT_EQ(v("1.2"), v("1.2.0"));
    EXPECT_EQ(v("1.2"), v("1.2.0.0"));
    EXPECT_EQ(v("1.2").description(), "1.2");
    EXPECT_EQ(v("1.2.0").description(), "1.2.0");
    // The description is rebuilt from the numbers but keeps the component count, so equal versions
    // can have different descriptions.
    EXPECT_EQ(v("1.02.0").description(), "1.2.0");
    EXPECT_GT(v("1.10"), v("1.9"));
    EXPECT_GT(v("2"), v("1.99.99.99"));
    EXPECT_LT(v("1.2"), v("1.2.0.1"));
    EXPECT_LE(v("1.2"), v("1.2.0"));
    EXPECT_GE(v("1.2.0"), v("1.2"));
    EXPECT_NE(v("1.2"), v("1.3"));
    EXPECT_EQ(AppVersion::zero().description(), "0");
}

TEST(AnnouncementAudience, EqualWhenVersionsCompareEqualAndTextsAreIdentical) {
    const AnnouncementAudience audience{*AppVersion::parse("1.2"), "standard", "live"};
    // 1.2 equals 1.2.0 here too, while the two texts must match exactly, including case.
    EXPECT_EQ(audience, (AnnouncementAudience{*AppVersion::parse("1.2.0"), "standard", "live"}));
    EXPECT_NE(audience, (AnnouncementAudience{*AppVersion::parse("1.2.1"), "standard", "live"}));
    EXPECT_NE(audience, (AnnouncementAudience{*AppVersion::parse("1.2"), "Standard", "live"}));
    EXPECT_NE(audience, (AnnouncementAudience{*AppVersion::parse("1.2"), "standard", "beta"}));
}

}  // namespace korvel
