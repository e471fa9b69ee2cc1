/*
 * Samples a video at a fixed rate and adds its frames to the message content in small labelled
 * groups. appendVideoAttachment() derives the sample count from the duration, then decodes,
 * checks, shrinks and encodes one frame at a time. The time of the last accepted frame carries
 * over between groups, so frame times cannot run backwards across the whole video.
 */
#include "KORVELBrightArcNative/KORVELFlashVideoMedia.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELMediaDecoding/ImageEncoding.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELMediaDecoding/VideoAsset.h"

namespace korvel::brightarc {

namespace {

constexpr double framesPerSecond = 2;
constexpr double longestDuration = 60;
constexpr std::int64_t framesPerGroup = 2;
constexpr std::uint64_t framePeakBytes = 536870912;
constexpr double largestFrameSide = 4096;
// Requests are expressed in ticks of 1/600 second, so half a second is exactly 300 ticks.
constexpr std::int32_t requestTimescale = 600;
constexpr int frameQuality = 95;

// The frame scaled down, keeping its shape, to fit 4096 × 4096.
media::Image fitted(const media::Image& image) {
    const media::Rect extent = image.extent();
    // The tighter side decides: 8192 × 2048 gets the factor 0.5 and becomes 4096 × 1024. The 1.0
    // keeps small frames from being enlarged.
    const double factor = std::min({1.0, largestFrameSide / extent.width, largestFrameSide / extent.height});
    if (factor >= 1) return image;
    // Rounding could take a very thin side to 0, so it is held at 1 pixel: 100000 × 5 becomes 4096
    // × 1.
    const auto width = static_cast<std::int64_t>(std::max(1.0, std::round(extent.width * factor)));
    const auto height = static_cast<std::int64_t>(std::max(1.0, std::round(extent.height * factor)));
    return image.resized(width, height);
}

}  // namespace

std::int64_t videoSampleCount(double duration) {
    if (!std::isfinite(duration) || !(duration > 0) || duration > longestDuration) {
        throw KORVELFlashError("invalid_video_duration");
    }
    // A last part interval still gets its sample: 2.1 seconds give 5 frames, and the longest
    // duration gives 120.
    return static_cast<std::int64_t>(std::ceil(framesPerSecond * duration));
}

double videoTimestamp(media::MediaTime actual, double duration, std::optional<double> previous) {
    const double t = actual.seconds();
    // Equal times pass, so two requests that decode to the same frame are accepted.
    const bool valid = std::isfinite(duration) && duration > 0 && std::isfinite(t) && t >= 0 && t < duration &&
                       (!previous || t >= *previous);
    if (!valid) throw KORVELFlashError("invalid_video_frame_time");
    return t == 0 ? 0.0 : t;  // −0 reads as 0
}

std::string videoGroupLabel(double seconds) {
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 1);
    return "<" + std::string(digits, result.ptr) + " seconds>";
}

void appendVideoAttachment(const KORVELFlashMedia& media, KORVELFlashMediaBudget& budget, KORVELFlashMediaContent& content) {
    media::VideoAsset asset(media.url);
    const double duration = asset.duration().seconds();
    const std::int64_t count = videoSampleCount(duration);
    const double last = std::nextafter(duration, 0.0);
    std::optional<double> previous;
    // With an odd count the last group holds a single frame: 5 samples make groups of 2, 2 and 1.
    for (std::int64_t start = 0; start < count; start += framesPerGroup) {
        KORVELFlashVisualGroup group{{}, KORVELFlashVisualGroup::videoMarkerTokenID};
        double sum = 0;
        std::int64_t taken = 0;
        for (std::int64_t i = start; i < std::min(count, start + framesPerGroup); ++i) {
            // Both checks precede the decoding, so a refusal comes before the frame's memory is
            // needed.
            budget.safetyCheck();
            budget.mediaPeak(framePeakBytes);
            // Sample 3 asks for 1.5 seconds, or 900 ticks. The cap holds the request below the
            // duration.
            const double requested = std::min(static_cast<double>(i) / framesPerSecond, last);
            const media::MediaTime time{std::llround(requested * requestTimescale), requestTimescale};
            std::optional<media::VideoFrame> frame = asset.frame(time);
            if (!frame) {
                throw media::MediaDecodingError(media::MediaDecodingError::Kind::invalidData,
                                                "no frame can be decoded at " + std::to_string(requested) + " s");
            }
            // The label and the order check use the time the decoder reports, not the requested
            // one.
            const double t = videoTimestamp(frame->time, duration, previous);
            std::vector<std::uint8_t> jpeg;
            // Only resizing and encoding failures are renamed here; a decoding failure above keeps
            // its own error.
            try {
                jpeg = media::encodeJPEG(fitted(frame->image).pixels(), frameQuality);
            } catch (const media::MediaDecodingError&) {
                throw KORVELFlashError("video_frame_encoding");
            }
            if (jpeg.empty()) throw KORVELFlashError("video_frame_encoding");
            budget.retainMedia(jpeg.size());
            group.frames.push_back(std::move(jpeg));
            sum += t;
            ++taken;
            previous = t;
        }
        // Added once all frames of the group have succeeded, so no label stands without its
        // frames. The mean divides by the frames taken, which is right for a single-frame group
        // too: 1.0 and 1.5 give 1.25.
        content.appendText(videoGroupLabel(sum / static_cast<double>(taken)));
        content.appendVideoItem();
        content.visualGroups.push_back(std::move(group));
    }
}

}  // namespace korvel::brightarc
