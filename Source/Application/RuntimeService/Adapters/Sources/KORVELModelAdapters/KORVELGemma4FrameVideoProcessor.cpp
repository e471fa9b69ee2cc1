/*
 * Rewrites a request with videos so that an image-only processor can read it: still images and
 * sampled frames are drawn on one sheet, which replaces them all. `prepare` calls
 * `replacingVideosWithFrames`, which gets frames from `frameImages`, joins them to the still
 * images and passes the list to `contactSheet`. Tile order is list order, so what is collected
 * first is read first. Nothing is kept between calls; each works on its own copy of the request.
 */
#include "KORVELModelAdapters/KORVELGemma4FrameVideoProcessor.h"

#include <algorithm>
#include <cmath>

#include "KORVELArray/Ops.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELMediaDecoding/VideoFrameSampler.h"
#include "KORVELModels/InputMedia.h"
#include "KORVELModels/ModelError.h"

namespace korvel {

namespace {

using ProcessorError = KORVELGemma4FrameVideoProcessor::ProcessorError;

// The sheet as the input image the wrapped processor reads.
models::InputImage sheetInput(const media::Image& sheet) { return sheet.pixels(); }

}  // namespace

const std::string KORVELGemma4FrameVideoProcessor::readingNote =
    "\n\nKORVEL represented the video as one chronological contact sheet. Read its tiles from left to right, then top to bottom, "
    "and describe the sequence as a video.";

std::string ProcessorError::description() const { return "The selected video contains no decodable frames."; }

KORVELGemma4FrameVideoProcessor::KORVELGemma4FrameVideoProcessor(std::shared_ptr<const models::UserInputProcessor> processor,
                                                                 std::int64_t maximum)
    : imageProcessor(std::move(processor)), maximumVideoFrames(maximum) {
    // The test reads the member because `processor` has been moved from. Zero is accepted: no
    // frame is sampled then, and a request with videos but no still image ends in the error
    // `contactSheet` raises for an empty list.
    if (!imageProcessor || maximumVideoFrames < 0) throw models::ModelError("The frame-video processor needs an image processor and a frame count.");
}

Task<models::LMInput> KORVELGemma4FrameVideoProcessor::prepare(models::UserInput input) const {
    if (input.videos.empty()) co_return co_await imageProcessor->prepare(std::move(input));
    models::UserInput replaced = replacingVideosWithFrames(input);
    co_return co_await imageProcessor->prepare(std::move(replaced));
}

models::UserInput KORVELGemma4FrameVideoProcessor::replacingVideosWithFrames(const models::UserInput& input) const {
    const auto* chat = std::get_if<std::vector<models::Chat::Message>>(&input.prompt);
    if (chat == nullptr) {
        std::vector<media::Image> images;
        for (const models::InputImage& image : input.images) images.push_back(models::mediaImage(image));
        // Still images are never dropped. With a maximum of 8, three images leave 5 slots; ten
        // leave 0, and the sheet then holds the ten images and no frame.
        const std::int64_t slots = std::max<std::int64_t>(0, maximumVideoFrames - static_cast<std::int64_t>(images.size()));
        for (media::Image& frame : frameImages(input.videos, slots)) images.push_back(std::move(frame));
        models::UserInput replaced = input;
        replaced.images = {sheetInput(contactSheet(images))};
        replaced.videos.clear();
        return replaced;
    }

    std::vector<models::Chat::Message> messages = *chat;
    std::vector<media::Image> collected;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        models::Chat::Message& message = messages[i];
        if (message.images.empty() && message.videos.empty()) continue;
        last = i;
        for (const models::InputImage& image : message.images) collected.push_back(models::mediaImage(image));
        message.images.clear();
        // `collected` spans the messages seen so far, so earlier ones use up the budget: with a
        // maximum of 8, two images and six frames in the first message leave no slot for a later
        // video.
        const std::int64_t slots = std::max<std::int64_t>(0, maximumVideoFrames - static_cast<std::int64_t>(collected.size()));
        for (media::Image& frame : frameImages(message.videos, slots)) collected.push_back(std::move(frame));
        message.videos.clear();
    }
    if (!last) throw ProcessorError();
    messages[*last].images = {sheetInput(contactSheet(collected))};
    messages[*last].content += readingNote;
    // Built from the messages alone, so the other settings are copied by hand; a field added to
    // `UserInput` has to be carried over here too.
    models::UserInput replaced(std::move(messages));
    replaced.processing = input.processing;
    replaced.tools = input.tools;
    replaced.additionalContext = input.additionalContext;
    return replaced;
}

std::vector<media::Image> KORVELGemma4FrameVideoProcessor::frameImages(const std::vector<models::InputVideo>& videos,
                                                                       std::int64_t availableSlots) const {
    std::vector<media::Image> images;
    if (availableSlots < 1) return images;
    const auto count = static_cast<std::int64_t>(videos.size());
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t remaining = availableSlots - static_cast<std::int64_t>(images.size());
        if (remaining <= 0) continue;
        // Dividing by the videos still to come passes unused slots on. Eight slots and three
        // videos give 8/3 = 2, then 6/2 = 3, then 3/1 = 3. With two slots for three videos the
        // first two shares round to 0 and are raised to 1, and the third video is skipped.
        const std::int64_t budget = std::max<std::int64_t>(1, remaining / (count - k));
        const auto* path = std::get_if<std::filesystem::path>(&videos[static_cast<std::size_t>(k)]);
        if (path == nullptr) throw models::ModelError("The Gemma 4 frame-video processor reads videos from files only.");
        const std::vector<media::SampledVideoFrame> frames = media::sampleVideoFrames(
            *path, [](double duration) { return 1.0 / std::clamp(duration, 1.0 / 30.0, 1.0); }, budget);
        if (frames.empty()) throw ProcessorError();
        for (const media::SampledVideoFrame& frame : frames) images.push_back(frameImage(frame.frame));
    }
    return images;
}

media::Image KORVELGemma4FrameVideoProcessor::frameImage(const mx::Array& frame) {
    return media::imageFromArray(frame.ndim() == 4 && frame.shape(0) == 1 ? mx::squeeze(frame, {0}) : frame);
}

media::Image KORVELGemma4FrameVideoProcessor::contactSheet(const std::vector<media::Image>& images) {
    const auto layout = KORVELVisualContactSheetLayout::make(static_cast<std::int64_t>(images.size()), sheetDimension);
    if (!layout) throw ProcessorError();
    const media::Rect square{0, 0, sheetDimension, sheetDimension};
    media::Image sheet = media::Image::solidColor({0, 0, 0, 1}).cropped(square);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const media::Rect extent = images[i].extent();
        if (extent.isInfinite()) throw ProcessorError();
        const auto fitted = layout->fittedFrame({extent.x, extent.y, extent.width, extent.height}, static_cast<std::int64_t>(i));
        if (!fitted) throw ProcessorError();
        // The corner moves to the origin first, because scaling would otherwise shift an offset
        // picture as well. One factor serves both sides: an extent of 1920 × 1080 fitted to width
        // 512 is scaled by 0.267 and becomes 288 high.
        const media::Image placed =
            images[i].translated(-extent.x, -extent.y).scaled(fitted->width / extent.width).translated(fitted->x, fitted->y);
        sheet = placed.composited(sheet);
    }
    return sheet.cropped(square);
}

}  // namespace korvel
