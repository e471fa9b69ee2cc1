#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "KORVELCore/JSONCoding.h"

namespace korvel {

// What a media file passed to the runtime is.
enum class KORVELMediaKind { image, audio, video, pdf };

template <>
struct EnumCoding<KORVELMediaKind> {
    using K = KORVELMediaKind;
    static constexpr std::array<std::pair<K, std::string_view>, 4> cases{{
        {K::image, "image"},
        {K::audio, "audio"},
        {K::video, "video"},
        {K::pdf, "pdf"},
    }};
};

// Measured properties of a medium; every field optional.
struct KORVELMediaMetadata {
    std::optional<std::int64_t> pixelWidth;
    std::optional<std::int64_t> pixelHeight;
    std::optional<std::int64_t> durationMilliseconds;
    std::optional<double> sampleRateHz;
    std::optional<std::int64_t> channelCount;
    std::optional<double> nominalFrameRate;

    // Every present field in range, and exactly the fields `kind` calls for present: width and
    // height for an image; duration, sample rate and channels for audio; width, height,
    // duration and frame rate for video; nothing for a PDF.
    bool validate(KORVELMediaKind kind) const;

    friend bool operator==(const KORVELMediaMetadata&, const KORVELMediaMetadata&) = default;
};

JSON toJSON(const KORVELMediaMetadata& metadata);
void fromJSON(const JSON& json, KORVELMediaMetadata& out);

}  // namespace korvel
