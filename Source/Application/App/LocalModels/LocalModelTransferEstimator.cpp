/*
 * Measures the rate between a stored reference sample and the current one, blends it into a
 * running average and divides the remaining bytes by it. The three optional fields persist between
 * calls, so reports must arrive in time order.
 */
#include "LocalModels/LocalModelTransferEstimator.h"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr double minimumSampleSeconds = 0.5;
constexpr double newRateWeight = 0.25;

std::int64_t completedBytes(double fraction, std::int64_t totalBytes) {
    if (totalBytes <= 0 || !std::isfinite(fraction)) return 0;
    const double bytes = std::floor(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(totalBytes));
    // Compared as doubles first: a total near the 64-bit limit rounds up to 2^63, which does not
    // convert back.
    if (bytes >= static_cast<double>(totalBytes)) return totalBytes;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(bytes));
}

}  // namespace

LocalModelTransferProgress LocalModelTransferEstimator::update(double fraction, std::int64_t totalBytes, Date at) {
    const std::int64_t completed = completedBytes(fraction, totalBytes);
    if (lastSampleDate && lastCompletedBytes && completed > *lastCompletedBytes) {
        const double elapsed = at.timeIntervalSinceReferenceDate - lastSampleDate->timeIntervalSinceReferenceDate;
        if (elapsed >= minimumSampleSeconds) {
            const double rate = static_cast<double>(completed - *lastCompletedBytes) / elapsed;
            if (std::isfinite(rate) && rate > 0) {
                // The first rate is taken whole. With 1000 bytes/s stored and 4000 bytes gained in
                // 2 s, the new rate is 2000 and the result 0.25 × 2000 + 0.75 × 1000 = 1250.
                smoothedBytesPerSecond =
                    smoothedBytesPerSecond ? newRateWeight * rate + (1 - newRateWeight) * *smoothedBytesPerSecond : rate;
            }
            lastSampleDate = at;
            lastCompletedBytes = completed;
        }
    } else {
        // Moving the reference without growth keeps stalled time out of the next rate; the
        // smoothed rate stays as it was.
        lastSampleDate = at;
        lastCompletedBytes = completed;
    }

    LocalModelTransferProgress progress{completed, totalBytes, smoothedBytesPerSecond, std::nullopt};
    if (smoothedBytesPerSecond && *smoothedBytesPerSecond > 0 && completed < totalBytes) {
        progress.estimatedRemainingSeconds = static_cast<double>(totalBytes - completed) / *smoothedBytesPerSecond;
    }
    return progress;
}

}  // namespace korvel
