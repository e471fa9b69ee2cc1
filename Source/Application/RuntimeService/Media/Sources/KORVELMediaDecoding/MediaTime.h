#pragma once

#include <cstdint>

namespace korvel::media {

// A point or span on a media timeline: `value` ticks of 1/`timescale` second, the way containers
// count. `timescale` is positive.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1;

    double seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }

    friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

}  // namespace korvel::media
