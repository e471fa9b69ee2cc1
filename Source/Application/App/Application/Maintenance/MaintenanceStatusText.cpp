/*
 * Formats progress counts, bar fractions and time spans for display. Both progress functions treat
 * an absent count as nothing to show, and both time functions round to whole seconds before
 * sharing one clock formatter.
 */
#include "Application/Maintenance/MaintenanceStatusText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Foundation/KORVELBackupError.h"

namespace korvel {

namespace {

std::string clockText(double wholeSeconds) {
    // Beyond any real operation; keeps the conversion defined.
    const double clamped = std::clamp(wholeSeconds, 0.0, 9.0e15);
    // 3725 seconds gives 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so 1:02:05.
    const auto total = static_cast<long long>(clamped);
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
    return text;
}

}  // namespace

std::string progressCountText(const KORVELMaintenanceProgress& progress) {
    if (!progress.completed || !progress.total || !progress.unit) return {};
    if (*progress.unit == KORVELMaintenanceProgressUnit::bytes) {
        return formattedFileSize(*progress.completed) + " of " + formattedFileSize(*progress.total);
    }
    return std::to_string(*progress.completed) + " of " + std::to_string(*progress.total) + " " + std::string(rawValue(*progress.unit));
}

std::optional<double> progressFraction(const KORVELMaintenanceProgress& progress) {
    // A zero total returns before the division; 7 of 5 would give 1.4 and is capped to 1.
    if (!progress.completed || !progress.total || *progress.total == 0) return std::nullopt;
    return std::min(1.0, static_cast<double>(*progress.completed) / static_cast<double>(*progress.total));
}

std::string elapsedTimeText(double seconds) { return clockText(std::isfinite(seconds) ? std::floor(seconds) : 0); }

// A countdown at 0.2 seconds still reads 0:00:01; NaN and infinity read as zero.
std::string countdownText(double seconds) { return clockText(std::isfinite(seconds) ? std::ceil(seconds) : 0); }

}  // namespace korvel
