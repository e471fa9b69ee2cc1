/*
 * Pins the exact text that the model formatting helpers produce for numbers, sizes, token counts
 * and relative dates, and the folding that prepares catalogue text for search. The tests are
 * tables of input and expected string, so a change in rounding, unit choice or locale separators
 * shows up as a text difference.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Application/LocalModelsPresentation/CatalogueTextFolding.h"
#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"

namespace korvel {
namespace {

using namespace LocalModelsFormatting;

TEST(LocalModelsFormattingTests, NumbersAndSizes) {
    EXPECT_EQ(groupedInteger(131072, "en_US"), "131,072");
    EXPECT_EQ(percent(0.42, "en_US"), "42%");
    EXPECT_EQ(percent(1, "en_US"), "100%");
    EXPECT_EQ(binaryGiB(4 * 1073741824LL, "en_US"), "4.0 GiB");
    // 18468359782 / 1073741824 is just over 17.2, so this is ordinary rounding and not a tie.
    EXPECT_EQ(binaryGiB(18468359782LL, "en_US"), "17.2 GiB");
    // 0.25 GiB and 0.75 GiB: ties go to the even digit.
    EXPECT_EQ(binaryGiB(1073741824LL / 4 * 1, "en_US"), "0.2 GiB");
    EXPECT_EQ(binaryGiB(1073741824LL / 4 * 3, "en_US"), "0.8 GiB");
    EXPECT_EQ(binaryGiB(1073741824LL * 3 / 2, "de_DE"), "1,5 GiB");

    struct Tokens {
        std::int64_t value;
        const char* text;
    };
    // Token counts scale by 1000, not 1024, and keep at most one decimal: 131072 gives 131.072 and
    // so 131.1K, while 1048576 gives 1.05 cut to 1M because a zero decimal is dropped. Below 1000
    // the number stands alone.
    for (const Tokens& t : {Tokens{131072, "131.1K"}, Tokens{32768, "32.8K"}, Tokens{4096, "4.1K"}, Tokens{1048576, "1M"}, Tokens{512, "512"},
                            Tokens{1000, "1K"}, Tokens{2500000, "2.5M"}}) {
        EXPECT_EQ(compactTokens(t.value, "en_US"), t.text) << t.value;
    }
    EXPECT_EQ(compactTokens(131072, "de_DE"), "131,1K");
}

TEST(LocalModelsFormattingTests, BinaryByteCounts) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Precision grows with the unit: 1536 bytes is 1.5 KB but shows as 2 KB, while MB keeps one
    // decimal and GB two. 1048575 bytes would round to 1024 KB, so it moves up to 1 MB. Values
    // above the signed 64-bit maximum are held at it, hence 8 EB twice.
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {1023, "1,023 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1048575, "1 MB"},
        {1048576, "1 MB"},
        {1572864, "1.5 MB"},
        {std::uint64_t{1} << 31, "2 GB"},
        {(std::uint64_t{1} << 30) * 5 / 4, "1.25 GB"},
        {std::uint64_t{1} << 40, "1 TB"},
        {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "8 EB"},
        {std::numeric_limits<std::uint64_t>::max(), "8 EB"},
    };
    for (const Case& c : cases) EXPECT_EQ(binaryByteCount(c.bytes, "en_US"), c.text) << c.bytes;
    EXPECT_EQ(binaryByteCount(1572864, "de_DE"), "1,5 MB");
}

TEST(LocalModelsFormattingTests, RelativeDatesUseNamedFormsCountedTowardsZero) {
    const Date now = Date::fromUnixTime(1'800'000'000);
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions of a unit are cut, not rounded: 7199 seconds is one second short of two hours and
    // reads as 1 hour, and 179 seconds reads as 2 minutes.
    const Case cases[] = {
        {120, "in 2 minutes"}, {86400, "tomorrow"}, {-120, "2 minutes ago"}, {30, "in 30 seconds"},
        {7199, "in 1 hour"},   {-86400 * 3 - 5, "3 days ago"}, {179, "in 2 minutes"},
    };
    for (const Case& c : cases) EXPECT_EQ(relativeDate(now.addingSeconds(c.seconds), now, "en_US"), c.text) << c.seconds;
}

// Composed and decomposed accents must fold to the same text, and ß grows to two letters, so
// folded text can differ in length from its source.
TEST(CatalogueTextFoldingTests, FoldsCaseAndDiacritics) {
    EXPECT_EQ(foldedCatalogueText("Gemma 3"), "gemma 3");
    EXPECT_EQ(foldedCatalogueText("G\u00e9mma"), "gemma");
    EXPECT_EQ(foldedCatalogueText("Ge\u0301mma"), "gemma");
    EXPECT_EQ(foldedCatalogueText("Stra\u00dfe"), "strasse");
    EXPECT_EQ(foldedCatalogueText("\u00c5ngstr\u00f6m"), "angstrom");
}

}  // namespace
}  // namespace korvel
