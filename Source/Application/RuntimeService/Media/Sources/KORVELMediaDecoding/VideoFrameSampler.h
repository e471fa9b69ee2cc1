#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELMediaDecoding/MediaTime.h"
#include "KORVELMediaDecoding/VideoAsset.h"

namespace korvel::media {

// One sampled frame: float32 [1, H, W, 3] with values in [0, 1], row 0 the top, and the time of
// the frame actually shown.
struct SampledVideoFrame {
    mx::Array frame;
    MediaTime time;
};

// The number of frames sampled from a video of `durationSeconds` at `rate` frames per second:
// max(1, min(maximumFrames, duration × rate rounded to the nearest integer)).
std::int64_t sampledFrameCount(double durationSeconds, double rate, std::int64_t maximumFrames);

// Samples frames evenly over a video: n = sampledFrameCount(duration, rate(duration), maximum)
// frames at the times linspace(0, duration, n), counted in the ticks of the duration's time
// scale, each the frame shown then (see VideoAsset::frame). A time whose frame cannot be decoded
// is skipped, so fewer than n frames (or none) may come back; their times never decrease.
// Throws what VideoAsset throws.
std::vector<SampledVideoFrame> sampleVideoFrames(VideoAsset& asset, const std::function<double(double durationSeconds)>& rate,
                                                 std::int64_t maximumFrames);
std::vector<SampledVideoFrame> sampleVideoFrames(const std::filesystem::path& path,
                                                 const std::function<double(double durationSeconds)>& rate,
                                                 std::int64_t maximumFrames);

}  // namespace korvel::media
