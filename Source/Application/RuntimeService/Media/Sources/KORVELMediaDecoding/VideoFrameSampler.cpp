/*
 * Turns a video into evenly spaced RGB float frames. The path overload opens the asset and passes
 * it to the other overload, which gives the caller's rate function the duration, settles the count
 * with sampledFrameCount and requests one frame per time. Times go out in rising order, so the
 * asset can decode onward instead of seeking.
 */
#include "KORVELMediaDecoding/VideoFrameSampler.h"

#include <algorithm>
#include <cmath>

namespace korvel::media {

namespace {

// Drops the alpha byte without blending and divides by 255, so 51 becomes 0.2 and 255 becomes 1.
mx::Array unitFloatFrame(const Image& image) {
    const mx::Array rgba = image.pixels();
    const std::int64_t height = rgba.shape(0);
    const std::int64_t width = rgba.shape(1);
    mx::Array out = mx::Array::empty({1, height, width, 3}, mx::float32);
    const auto* in = rgba.data<std::uint8_t>();
    auto* o = static_cast<float*>(out.mutable_data());
    const std::int64_t count = height * width;
    for (std::int64_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) o[i * 3 + c] = static_cast<float>(in[i * 4 + c]) / 255.0f;
    }
    return out;
}

}  // namespace

std::int64_t sampledFrameCount(double durationSeconds, double rate, std::int64_t maximumFrames) {
    const double wanted = std::round(durationSeconds * rate);
    // An unknown duration is zero, which still asks for one frame; so do NaN and a maximum below
    // 1.
    if (std::isnan(wanted) || wanted < 1 || maximumFrames < 1) return 1;
    // Compared as doubles before the cast, because converting an infinite or huge value to an
    // integer is undefined.
    if (wanted >= static_cast<double>(maximumFrames)) return maximumFrames;
    return static_cast<std::int64_t>(wanted);
}

std::vector<SampledVideoFrame> sampleVideoFrames(VideoAsset& asset, const std::function<double(double durationSeconds)>& rate,
                                                 std::int64_t maximumFrames) {
    const MediaTime duration = asset.duration();
    const double seconds = duration.seconds();
    const std::int64_t count = sampledFrameCount(seconds, rate(seconds), maximumFrames);
    std::vector<SampledVideoFrame> frames;
    frames.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        // linspace(0, duration, count) in whole ticks.
        const __int128 numerator = static_cast<__int128>(duration.value) * i * 2 + (count - 1);
        // Adding half the divisor rounds to the nearest tick: 10 ticks over 4 frames give 0, 3, 7
        // and 10. A single frame would divide by zero, so it takes time 0.
        const std::int64_t value = count == 1 ? 0 : static_cast<std::int64_t>(numerator / (2 * (count - 1)));
        std::optional<VideoFrame> shown = asset.frame({value, duration.timescale});
        if (!shown) continue;
        frames.push_back({unitFloatFrame(shown->image), shown->time});
    }
    return frames;
}

std::vector<SampledVideoFrame> sampleVideoFrames(const std::filesystem::path& path,
                                                 const std::function<double(double durationSeconds)>& rate,
                                                 std::int64_t maximumFrames) {
    VideoAsset asset(path);
    return sampleVideoFrames(asset, rate, maximumFrames);
}

}  // namespace korvel::media
