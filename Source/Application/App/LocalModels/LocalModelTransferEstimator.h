#pragma once

#include <cstdint>
#include <optional>

#include "KORVELCore/Foundation/Date.h"
#include "LocalModels/LocalModelTransferProgress.h"

namespace korvel {

// Turns the fractions a running installation reports into bytes, a smoothed rate and the time
// left. One per running installation, fed every progress report; not shared between threads.
//
// A sample is taken as the reference when it is the first or brings no growth. Growth counts
// once at least half a second has passed since the reference: its rate blends into the
// smoothed rate (a quarter new, three quarters old) and the sample becomes the reference.
// Growth within half a second changes nothing.
struct LocalModelTransferEstimator {
    std::optional<Date> lastSampleDate;
    std::optional<std::int64_t> lastCompletedBytes;
    std::optional<double> smoothedBytesPerSecond;

    // `fraction` is clamped to 0...1 (a non-finite one counts as 0); the completed bytes are the
    // floor of fraction × `totalBytes`, within 0...totalBytes.
    LocalModelTransferProgress update(double fraction, std::int64_t totalBytes, Date at);

    friend bool operator==(const LocalModelTransferEstimator&, const LocalModelTransferEstimator&) = default;
};

}  // namespace korvel
