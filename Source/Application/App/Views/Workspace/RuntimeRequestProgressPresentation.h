#pragma once

#include <QLocale>
#include <QString>

#include <optional>

#include "KORVELCore/Runtime/RuntimeRequestProgress.h"

namespace korvel {

// What a request the runtime is preparing or generating shows: a title, a count and the measured
// rate. The transcript's progress view and the companion's dock view share it. Plain value; main
// thread only (it formats through QLocale).
struct RuntimeRequestProgressPresentation {
    QString title;
    QString countLabel;
    std::optional<QString> measuredRateLabel;

    // Counts in `locale` with digit grouping; the rate with one decimal and a full stop whatever
    // the locale.
    explicit RuntimeRequestProgressPresentation(const RuntimeRequestProgress& progress, const QLocale& locale = QLocale());

    // Whole seconds, truncated: "59s", "1m 0s", "1h 0m 0s" (hours are never folded into days).
    // "Unavailable" for a negative, infinite or NaN value; -0 counts as 0. Values above 2^62
    // seconds read as 2^62.
    static QString durationLabel(double seconds);

    friend bool operator==(const RuntimeRequestProgressPresentation&, const RuntimeRequestProgressPresentation&) = default;
};

}  // namespace korvel
