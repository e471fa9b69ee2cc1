/*
 * Turns a progress report into ready-made display texts at construction and, independently of
 * that, formats durations in `durationLabel`.
 */
#include "Views/Workspace/RuntimeRequestProgressPresentation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "Runtime/RuntimeRequestProgressTitle.h"

namespace korvel {

namespace {

// As "%.1f" writes it in the C locale. printf follows the C library's locale, which a program
// may change; to_chars never does.
QString oneDecimal(double value) {
    // The largest double has 309 digits before the point; with sign, point and one decimal that
    // makes 312 characters, so the buffer cannot run out and the error code is not checked.
    std::array<char, 400> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(written.ptr - text.data()));
}

}  // namespace

RuntimeRequestProgressPresentation::RuntimeRequestProgressPresentation(const RuntimeRequestProgress& progress, const QLocale& locale) {
    const std::string_view stageUnit = runtimeRequestProgressUnit(progress.stage);
    const std::string_view stageTitle = runtimeRequestProgressTitle(progress.stage);
    const QString unit = QString::fromLatin1(stageUnit.data(), static_cast<qsizetype>(stageUnit.size()));
    title = QString::fromLatin1(stageTitle.data(), static_cast<qsizetype>(stageTitle.size()));
    const QString completed = locale.toString(static_cast<qlonglong>(progress.completedUnits));
    const QString total = locale.toString(static_cast<qlonglong>(progress.totalUnits));
    // While generating, the total is a limit, not a goal: 1234 and 4096 read "1,234 tokens · limit
    // 4,096" in a US English locale. Other stages read like "12 of 40" followed by the unit.
    countLabel = progress.stage == RuntimeRequestProgressStage::generating ? completed + " tokens \u00B7 limit " + total
                                                                             : completed + " of " + total + " " + unit;
    // Without a measured rate the label stays empty as an optional, not as an empty string.
    if (const auto rate = progress.unitsPerSecond()) {
        measuredRateLabel = oneDecimal(*rate) + " " + unit + "/s at last update";
    }
}

QString RuntimeRequestProgressPresentation::durationLabel(double seconds) {
    if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0) return "Unavailable";
    constexpr double cap = 4611686018427387904.0;  // 2^62
    // Capped before the cast, because converting a double beyond the range of int64 is undefined;
    // 2^62 is exact in both types.
    const auto s = static_cast<std::int64_t>(std::trunc(std::min(seconds, cap)));
    if (s < 60) return QString::number(s) + "s";
    if (s < 3600) return QString::number(s / 60) + "m " + QString::number(s % 60) + "s";
    // 3725.9 is cut to 3725, which gives 1 hour, 125 / 60 = 2 minutes and 3725 % 60 = 5 seconds:
    // "1h 2m 5s".
    return QString::number(s / 3600) + "h " + QString::number((s % 3600) / 60) + "m " + QString::number(s % 60) + "s";
}

}  // namespace korvel
