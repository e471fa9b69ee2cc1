#pragma once

#include <memory>
#include <vector>

#include "Companion/CompanionSpriteImage.h"
#include "KORVELPlatform/Result.h"

namespace korvel {

// Builds the mouth frames of a still head: frame 0 is the art unchanged, frame 32 the mouth at
// its widest, by pulling the upper lip up and the lower lip and jaw down inside the mouth box and
// filling the gap with the mouth's colour. An `oska` head (192 × 48, the top of its first idle
// cell) is first drawn at twice its size (384 × 96, bilinear over pixel centres, edges clamped);
// a `tarin` figure (384 × 416, its whole cell) is used as it is. Only mouth-box pixels change
// and their alpha never does. A pure function of its input; any thread.
struct OriginalArtSpeechFaceRig {
    enum class Failure { invalidHead, bitmapAllocation };

    static constexpr int frameCount = 33;
    using Frames = std::vector<std::shared_ptr<const CompanionSpriteImage>>;

    static Result<Frames, Failure> frames(const CompanionSpriteImage& head, bool isTarin);
};

}  // namespace korvel
