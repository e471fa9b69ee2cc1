#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELMediaDecoding/Image.h"
#include "KORVELModels/UserInputProcessor.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// The input processor of the larger Gemma 4 models, whose own processor takes images only. A
// request with video is turned into one with a single image first: frames are sampled from every
// video and laid out, after the request's still images, as one chronological contact sheet of
// 1024 × 1024 pixels on black (the geometry of `KORVELVisualContactSheetLayout`); a chat tells
// the model in the text of the message that receives the sheet how to read it. Requests without
// video go to the wrapped processor unchanged.
//
// Immutable; any number of `prepare` calls may run at once, on any thread.
class KORVELGemma4FrameVideoProcessor final : public models::UserInputProcessor {
public:
    class ProcessorError;

    // Side of the contact sheet, in pixels.
    static constexpr double sheetDimension = 1024;
    // Appended to the text of the message that receives the sheet.
    static const std::string readingNote;

    // ModelError for a null processor or a negative frame count.
    KORVELGemma4FrameVideoProcessor(std::shared_ptr<const models::UserInputProcessor> imageProcessor, std::int64_t maximumVideoFrames);

    // The wrapped processor's input for `input`, or for `replacingVideosWithFrames(input)` when it
    // holds videos. Throws ProcessorError and what the media library and the wrapped processor
    // throw.
    Task<models::LMInput> prepare(models::UserInput input) const override;

    // A copy of `input` without videos, whose images are replaced by the one sheet of its images
    // and at most `maximumVideoFrames` − (number of images) video frames. A plain or template-message
    // prompt keeps its text; a chat's sheet goes to its last message with images or videos, whose
    // text gets `readingNote`, and every message loses its images and videos. ProcessorError
    // (emptyVideo) for a chat without any, a video without frames, or a sheet without images.
    models::UserInput replacingVideosWithFrames(const models::UserInput& input) const;

    // At most `availableSlots` frames of `videos`, in order: each video in turn gets an even share
    // of the slots left (at least one), sampled at one frame per second (30 for clips of at most
    // 1/30 s, one frame for clips shorter than a second). No video is read without slots.
    // ModelError for a video given as an array; ProcessorError (emptyVideo) for one without frames.
    std::vector<media::Image> frameImages(const std::vector<models::InputVideo>& videos, std::int64_t availableSlots) const;

    // The sheet: image i scaled uniformly into cell i, centred, over opaque black, cropped to the
    // square. ProcessorError (emptyVideo) without images or for an image whose extent is empty or
    // not finite.
    static media::Image contactSheet(const std::vector<media::Image>& images);

    // A sampled frame as a picture: [1, H, W, C] loses its first axis, values of at most 1 are
    // scaled to 0 … 255, the rest rounded and clamped to 8 bits.
    static media::Image frameImage(const mx::Array& frame);

    const std::shared_ptr<const models::UserInputProcessor> imageProcessor;
    const std::int64_t maximumVideoFrames;
};

class KORVELGemma4FrameVideoProcessor::ProcessorError final : public Error {
public:
    enum class Kind { emptyVideo };

    explicit ProcessorError(Kind kind = Kind::emptyVideo) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const override;

private:
    Kind kind_;
};

}  // namespace korvel
