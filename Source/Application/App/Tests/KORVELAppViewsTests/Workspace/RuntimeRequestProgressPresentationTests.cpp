/*
 * Checks the texts made from a runtime progress value: the duration label, the title, the count
 * with its unit, and the measured rate. Tables of inputs and expected strings cover the edges of
 * the number range and the four stages listed here. Locales are passed in explicitly, so results
 * don't depend on the machine's settings, and a German one separates the grouped counts from the
 * rate, whose format stays fixed.
 */
#include <gtest/gtest.h>

#include <QLocale>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Views/Workspace/RuntimeRequestProgressPresentation.h"

using namespace korvel;

namespace {

RuntimeRequestProgress progress(RuntimeRequestProgressStage stage, std::int64_t completed, std::int64_t total, double elapsed) {
    return RuntimeRequestProgress{stage, completed, total, elapsed};
}

}  // namespace

TEST(RuntimeRequestProgressPresentation, DurationLabelTruncatesToWholeSecondsMinutesAndHours) {
    struct Case {
        double seconds;
        const char* label;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // Fractions are cut off, not rounded, and hours don't roll over into days: 90061 = 25 * 3600 +
    // 61 gives "25h 1m 1s". Large finite values stop at 2^62 seconds, which is why 1e300 shows the
    // same label as 4611686018427387904. The sign has to be tested before truncation, because
    // -1e-9 would otherwise become 0; negative zero still counts as zero. Infinities and NaN have
    // no duration.
    const std::vector<Case> cases{
        {0, "0s"},
        {-0.0, "0s"},
        {0.99, "0s"},
        {59.9, "59s"},
        {60, "1m 0s"},
        {3599, "59m 59s"},
        {3600, "1h 0m 0s"},
        {90061, "25h 1m 1s"},
        {4611686018427387904.0, "1281023894007607h 45m 4s"},
        {1e300, "1281023894007607h 45m 4s"},
        {std::numeric_limits<double>::max(), "1281023894007607h 45m 4s"},
        {-1, "Unavailable"},
        {-1e-9, "Unavailable"},
        {std::nan(""), "Unavailable"},
        {infinity, "Unavailable"},
        {-infinity, "Unavailable"},
    };
    for (const Case& c : cases) {
        // The seconds are streamed into the failure message because the rows have no names.
        EXPECT_EQ(RuntimeRequestProgressPresentation::durationLabel(c.seconds).toStdString(), c.label) << c.seconds;
    }
}

TEST(RuntimeRequestProgressPresentation, TitlesCountsAndUnitsByStage) {
    using S = RuntimeRequestProgressStage;
    struct Case {
        S stage;
        const char* title;
        const char* count;
        const char* rate;
    };
    // While generating, the total is a limit and not an amount to reach, so the count reads "limit
    // 4,000" where the other stages say "of 4,000". The rate uses the same unit as the count: 1200
    // / 500 = 2.4.
    const std::vector<Case> cases{
        {S::preparingDocument, "Preparing attachments", "1,200 of 4,000 attachments", "2.4 attachments/s at last update"},
        {S::analyzingImages, "Analyzing page images and media", "1,200 of 4,000 images", "2.4 images/s at last update"},
        {S::readingInput, "Reading input", "1,200 of 4,000 tokens", "2.4 tokens/s at last update"},
        {S::generating, "Generating response", "1,200 tokens \u00B7 limit 4,000", "2.4 tokens/s at last update"},
    };
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // 24 units over 10 s would be the same rate; the count and rate come from one value here.
        const RuntimeRequestProgressPresentation presentation(progress(c.stage, 1200, 4000, 500), english);
        EXPECT_EQ(presentation.title.toStdString(), c.title);
        EXPECT_EQ(presentation.countLabel.toStdString(), c.count);
        // Stops here if there is no rate, because the next line dereferences the optional.
        ASSERT_TRUE(presentation.measuredRateLabel);
        EXPECT_EQ(presentation.measuredRateLabel->toStdString(), c.rate);
    }
}

TEST(RuntimeRequestProgressPresentation, RateOnlyWithUnitsAndTimeAndAlwaysWithAFullStop) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Fixes stage and total, so that completed units, elapsed time and locale are what varies.
    const auto rate = [&](std::int64_t completed, double elapsed, const QLocale& locale) {
        return RuntimeRequestProgressPresentation(progress(RuntimeRequestProgressStage::readingInput, completed, 4000, elapsed), locale)
            .measuredRateLabel;
    };
    ASSERT_TRUE(rate(24, 10, english));
    EXPECT_EQ(rate(24, 10, english)->toStdString(), "2.4 tokens/s at last update");
    // One decimal is kept: 1 / 3 = 0.333 becomes "0.3". The next case shows that a large rate gets
    // no grouping, even in a locale that groups its counts.
    EXPECT_EQ(rate(1, 3, english)->toStdString(), "0.3 tokens/s at last update");
    EXPECT_EQ(rate(123456, 1, english)->toStdString(), "123456.0 tokens/s at last update");
    // Without completed units there is nothing to measure, and without elapsed time the division
    // has no meaning, so both give no rate at all and not "0.0".
    EXPECT_EQ(rate(0, 10, english), std::nullopt);
    EXPECT_EQ(rate(24, 0, english), std::nullopt);

    // A German locale groups the counts its way; the rate keeps its full stop and no grouping.
    const QLocale german(QLocale::German, QLocale::Germany);
    const RuntimeRequestProgressPresentation presentation(progress(RuntimeRequestProgressStage::readingInput, 12345, 40000, 10), german);
    EXPECT_EQ(presentation.countLabel.toStdString(), "12.345 of 40.000 tokens");
    EXPECT_EQ(presentation.measuredRateLabel->toStdString(), "1234.5 tokens/s at last update");
}
