#pragma once

// Turns encoded image files (PNG, JPEG, WebP; one picture or a pair of video frames) into the
// vision encoder's input: the EXIF orientation applied, resized with the bicubic filter to a
// target that keeps the aspect ratio within the configuration's pixel bounds and the request's
// extra limit (both sides multiples of 32), drawn over opaque white, each byte b mapped to
// b / 127.5 − 1. Images are taken as sRGB. A JPEG is decoded straight at the smallest DCT scale
// that still covers the target, so no bitmap much larger than the target is made.
//
// No state; runs on the caller's thread. The hooks are called only during the call:
// `beforeAllocation` with the bytes about to be used (it may throw to refuse), `safetyCheck`
// before the first frame and before and after each frame (it may throw to stop). Their errors
// pass through unchanged, as does the allocator's MemoryLimitError; nothing partial is returned.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "KORVELBrightArcNative/BrightArcImageConfiguration44.h"
#include "KORVELBrightArcNative/BrightArcVisionInput44.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

struct Qwen4ExpImageProcessor44 {
    struct Size {
        std::int64_t width = 0;
        std::int64_t height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    using SafetyCheck = std::function<void()>;

    // The target for a width × height source (displayed size). `maximumPixels`, when given,
    // lowers the configuration's ceiling. Throws BrightArcVisionError44 invalidDimensions for a
    // side below 1, a ceiling below 32², a side ratio above 200 or a size that does not fit.
    static Size targetSize(std::int64_t width, std::int64_t height, const BrightArcImageConfiguration44& configuration,
                           std::optional<std::int64_t> maximumPixels = std::nullopt);

    // One or two frames; a second frame is drawn at the first's target size whatever its own.
    // Throws BrightArcVisionError44: invalidPixelShape (not 1 or 2 frames, or a temporal patch
    // size other than 2; before any hook), invalidImage (a file that is not exactly one readable
    // PNG, JPEG or WebP picture within the decoder's bounds, or that fails to decode),
    // invalidDimensions (from targetSize); CancellationError when `stop` is requested.
    // `beforeAllocation` receives per frame W × H × 32 bytes, then the decoded bitmap's bytes.
    static BrightArcVisionInput44 load(const std::vector<std::span<const std::uint8_t>>& frames,
                                       const BrightArcImageConfiguration44& configuration,
                                       std::optional<std::int64_t> maximumPixels, const BeforeAllocation& beforeAllocation,
                                       const SafetyCheck& safetyCheck, std::stop_token stop = {});
    static BrightArcVisionInput44 load(std::span<const std::uint8_t> data, const BrightArcImageConfiguration44& configuration,
                                       std::optional<std::int64_t> maximumPixels, const BeforeAllocation& beforeAllocation,
                                       const SafetyCheck& safetyCheck, std::stop_token stop = {});
};

}  // namespace korvel::brightarc
