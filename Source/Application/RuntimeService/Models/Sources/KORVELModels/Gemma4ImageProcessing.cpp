/*
 * Turns decoded images into the float tiles and (column, row) positions that Gemma 4 models take.
 * Both processors pass each image through the shared settings, which pick a target size, resize
 * when needed and scale the samples, and then cut the result into square tiles. The unified
 * processor packs one tile per soft token back to back across images, while the patch processor
 * writes smaller patches into a fixed-size slot per image. The tile loops divide without
 * remainders because the target size is a multiple of patch times pooling on both sides.
 */
#include "KORVELModels/Gemma4ImageProcessing.h"

#include <algorithm>
#include <cmath>

#include "KORVELArray/Creation.h"
#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

// Scales the area to the budget and floors each side to whole tiles, so the aspect is kept only
// approximately. With budget 280, patch 16 and pooling 3, a 480 × 640 image gets factor √(645120 /
// 307200) ≈ 1.449, hence 14 × 19 tiles, or 672 × 912 pixels and 266 soft tokens.
Gemma4ImageSize gemma4TargetSize(std::int64_t height, std::int64_t width, std::int64_t budget, std::int64_t patchSize,
                                 std::int64_t poolingKernelSize) {
    if (height < 1 || width < 1 || budget < 1 || patchSize < 1 || poolingKernelSize < 1) {
        throw ModelError("A Gemma 4 image size needs positive sides, budget and patch sizes.");
    }
    const std::int64_t side = patchSize * poolingKernelSize;
    const double patches = static_cast<double>(budget * poolingKernelSize * poolingKernelSize * patchSize * patchSize);
    const double factor = std::sqrt(patches / (static_cast<double>(height) * static_cast<double>(width)));
    Gemma4ImageSize size{static_cast<std::int64_t>(std::floor(factor * static_cast<double>(height) / static_cast<double>(side))) * side,
                         static_cast<std::int64_t>(std::floor(factor * static_cast<double>(width) / static_cast<double>(side))) * side};
    // A very long image can floor its short side to zero tiles. With the same settings, 10 × 10000
    // scales to a height of about 25 pixels, under one tile of 48, so it becomes 48 × 13440: the
    // ratio 1000 is capped at the 280 tiles of the budget.
    if (size.height == 0 || size.width == 0) {
        const std::int64_t longer = std::max(height, width);
        const std::int64_t shorter = std::min(height, width);
        // The integer division comes before the multiplication, which keeps the result a whole
        // number of tiles; the cap holds a one-tile strip within the budget.
        const std::int64_t stretched = std::min(longer / shorter * side, budget * side);
        size = height < width ? Gemma4ImageSize{side, stretched} : Gemma4ImageSize{stretched, side};
    }
    return size;
}

Gemma4ImageSettings::Gemma4ImageSettings(const Gemma4ImageProcessorConfiguration& c) {
    if (c.patchSize < 1 || c.poolingKernelSize < 1 || c.maxSoftTokens < 1) {
        throw ModelError("A Gemma 4 image processor needs a positive \"patch_size\", \"pooling_kernel_size\" and \"max_soft_tokens\".");
    }
    patchSize = c.patchSize;
    poolingKernelSize = c.poolingKernelSize;
    budget = c.maxSoftTokens;
    // modelPatchSize() reads the two members assigned just above, so this check has to follow
    // them.
    if (c.modelPatchSize && *c.modelPatchSize != modelPatchSize()) {
        throw ModelError("A Gemma 4 image processor's \"model_patch_size\" must be \"patch_size\" times \"pooling_kernel_size\".");
    }
    resize = c.doResize.value_or(true);
    rescale = c.doRescale.value_or(true);
    rescaleFactor = c.rescaleFactor.value_or(1.0 / 255.0);
    normalize = c.doNormalize.value_or(false);
    if (c.imageMean) mean = *c.imageMean;
    if (c.imageStd) deviation = *c.imageStd;
    // The values are checked even when normalisation is off. pixels() indexes three entries of
    // each list without a further check and divides by the deviations.
    if (mean.size() != 3 || deviation.size() != 3 || std::find(deviation.begin(), deviation.end(), 0.0) != deviation.end()) {
        throw ModelError("A Gemma 4 image processor needs three \"image_mean\" values and three non-zero \"image_std\" values.");
    }
}

mx::Array Gemma4ImageSettings::pixels(const media::Image& image) const {
    mx::Array rgb = media::rgbArray(image);
    const Gemma4ImageSize target = gemma4TargetSize(rgb.shape(0), rgb.shape(1), budget, patchSize, poolingKernelSize);
    // An image already at its target size skips resampling, which is also the only case accepted
    // with resizing off.
    if (target.height != rgb.shape(0) || target.width != rgb.shape(1)) {
        if (!resize) throw ModelError("A Gemma 4 image processor without resizing needs images of their target size.");
        // RGB first, as the reference converts before it resizes: an opaque picture resamples
        // without its alpha.
        rgb = media::rgbArray(media::imageFromArray(rgb).resized(target.width, target.height));
    }
    mx::Array out = mx::Array::empty(rgb.shape(), mx::float32);
    const std::uint8_t* in = rgb.data<std::uint8_t>();
    auto* values = static_cast<float*>(out.mutable_data());
    // Without rescaling the samples stay in 0 to 255, and any normalisation then applies to that
    // range.
    const float factor = rescale ? static_cast<float>(rescaleFactor) : 1.0f;
    const float shift[3] = {static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2])};
    const float spread[3] = {static_cast<float>(deviation[0]), static_cast<float>(deviation[1]), static_cast<float>(deviation[2])};
    // Channels are interleaved, so i % 3 selects the channel: i = 4 is the green sample of the
    // second pixel. A sample of 255 with factor 1/255, mean 0.5 and deviation 0.5 ends as 1.
    for (std::int64_t i = 0; i < out.size(); ++i) {
        float value = static_cast<float>(in[i]) * factor;
        if (normalize) value = (value - shift[i % 3]) / spread[i % 3];
        values[i] = value;
    }
    return out;
}

// The settings are built from the stored member because the parameter has already been moved from.
// This relies on configuration_ being declared before settings_ in the class.
Gemma4UnifiedImageProcessor::Gemma4UnifiedImageProcessor(Gemma4ProcessorConfiguration configuration)
    : configuration_(std::move(configuration)), settings_(configuration_.imageProcessor) {}

// Works in two passes: the first prepares every image and sums the tiles, since the output rows
// depend on all target sizes, and the second copies the pixels.
Gemma4ProcessedImages Gemma4UnifiedImageProcessor::operator()(const std::vector<media::Image>& images) const {
    if (images.empty()) throw ModelError("The Gemma 4 image processor needs at least one image.");
    const std::int64_t side = settings_.modelPatchSize();
    const std::int64_t width = side * side * 3;
    std::vector<mx::Array> prepared;
    Gemma4ProcessedImages result;
    std::int64_t total = 0;
    for (const media::Image& image : images) {
        prepared.push_back(settings_.pixels(image));
        const std::int64_t rows = prepared.back().shape(0) / side;
        const std::int64_t columns = prepared.back().shape(1) / side;
        result.image.grids.push_back({1, rows, columns});
        result.softTokenCounts.push_back(rows * columns);
        total += rows * columns;
    }
    mx::Array pixels = mx::Array::empty({total, width}, mx::float32);
    mx::Array positions = mx::Array::empty({total, 2}, mx::int32);
    auto* tile = static_cast<float*>(pixels.mutable_data());
    auto* position = static_cast<std::int32_t*>(positions.mutable_data());
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const float* source = prepared[i].data<float>();
        const std::int64_t imageWidth = prepared[i].shape(1);
        const LMInput::Grid& grid = result.image.grids[i];
        for (std::int64_t y = 0; y < grid.h; ++y) {
            for (std::int64_t x = 0; x < grid.w; ++x) {
                for (std::int64_t row = 0; row < side; ++row) {
                    // Start of one pixel row of tile (x, y) in the interleaved image. For side 48,
                    // image width 912, y = 1, x = 2 and row 0 this is sample (48 · 912 + 96) · 3 =
                    // 131616.
                    const float* line = source + ((y * side + row) * imageWidth + x * side) * 3;
                    // std::copy returns the end of what it wrote, so the pointer runs on through
                    // rows, tiles and images; the loop order therefore fixes the output layout.
                    tile = std::copy(line, line + side * 3, tile);
                }
                *position++ = static_cast<std::int32_t>(x);
                *position++ = static_cast<std::int32_t>(y);
            }
        }
    }
    result.image.pixels = std::move(pixels);
    result.image.patchPositions = std::move(positions);
    return result;
}

Gemma4PatchImageProcessor::Gemma4PatchImageProcessor(Gemma4ProcessorConfiguration configuration)
    : configuration_(std::move(configuration)), settings_(configuration_.imageProcessor) {}

// One pass suffices here, because each image occupies the same number of rows whatever its target
// size.
Gemma4ProcessedImages Gemma4PatchImageProcessor::operator()(const std::vector<media::Image>& images) const {
    if (images.empty()) throw ModelError("The Gemma 4 image processor needs at least one image.");
    const std::int64_t patch = settings_.patchSize;
    const std::int64_t k = settings_.poolingKernelSize;
    // Patch rows reserved per image: budget 280 with pooling 3 gives 2520.
    const std::int64_t padded = settings_.budget * k * k;
    const auto imageCount = static_cast<std::int64_t>(images.size());
    mx::Array pixels = mx::Array::empty({imageCount * padded, patch * patch * 3}, mx::float32);
    mx::Array positions = mx::Array::empty({imageCount * padded, 2}, mx::int32);
    auto* values = static_cast<float*>(pixels.mutable_data());
    auto* position = static_cast<std::int32_t*>(positions.mutable_data());
    // Both arrays are filled with their padding values first, so the rows an image leaves
    // unwritten need no further step.
    std::fill(values, values + pixels.size(), 0.0f);
    std::fill(position, position + positions.size(), -1);
    Gemma4ProcessedImages result;
    for (std::int64_t i = 0; i < imageCount; ++i) {
        const mx::Array prepared = settings_.pixels(images[static_cast<std::size_t>(i)]);
        const std::int64_t rows = prepared.shape(0) / patch;
        const std::int64_t columns = prepared.shape(1) / patch;
        result.image.grids.push_back({1, rows, columns});
        // Rows and columns are multiples of k, so both divisions are exact. A 672 × 912 image has
        // 42 × 57 = 2394 patches and 14 × 19 = 266 soft tokens, leaving 126 of 2520 rows as
        // padding.
        result.softTokenCounts.push_back((rows / k) * (columns / k));
        const float* source = prepared.data<float>();
        // Both pointers restart at the image's own slot, since the previous image may have stopped
        // short of its end.
        float* tile = values + i * padded * patch * patch * 3;
        std::int32_t* at = position + i * padded * 2;
        for (std::int64_t y = 0; y < rows; ++y) {
            for (std::int64_t x = 0; x < columns; ++x) {
                for (std::int64_t row = 0; row < patch; ++row) {
                    const float* line = source + ((y * patch + row) * prepared.shape(1) + x * patch) * 3;
                    tile = std::copy(line, line + patch * 3, tile);
                }
                *at++ = static_cast<std::int32_t>(x);
                *at++ = static_cast<std::int32_t>(y);
            }
        }
    }
    result.image.pixels = std::move(pixels);
    result.image.patchPositions = std::move(positions);
    return result;
}

}  // namespace korvel::models
