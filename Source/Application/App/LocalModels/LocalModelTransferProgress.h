#pragma once

#include <cstdint>
#include <optional>

namespace korvel {

// The figures shown under a running download. Plain value; any thread.
struct LocalModelTransferProgress {
    std::int64_t completedBytes = 0;
    std::int64_t totalBytes = 0;                            // the model's declared size
    std::optional<double> bytesPerSecond;                   // smoothed; none until a rate was measured
    std::optional<double> estimatedRemainingSeconds;        // none without a positive rate or when nothing remains

    friend bool operator==(const LocalModelTransferProgress&, const LocalModelTransferProgress&) = default;
};

}  // namespace korvel
