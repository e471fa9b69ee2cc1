#pragma once

#include <cstdint>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELMediaDecoding/Image.h"
#include "KORVELModels/Gemma4ProcessorConfiguration.h"
#include "KORVELModels/LMInput.h"

namespace korvel::models {

// The image preprocessing of Gemma 4 models. An image is sized by its soft-token budget alone:
// with patches of p pixels pooled k × k into one soft token, it is scaled (aspect kept) so that
// it holds at most budget · k² patches and both sides are multiples of p · k; it is resized with
// the antialiased bicubic of the media library (skipped when it already has that size), as RGB
// with 8-bit samples, then rescaled and normalised as the configuration says. The processing
// options of a request (a resize, pixel bounds) are not used: the budget alone decides, so that
// measuring a prompt and generating from it agree.

struct Gemma4ImageSize {
    std::int64_t height = 0;
    std::int64_t width = 0;
    bool operator==(const Gemma4ImageSize&) const = default;
};

// The size an image of height × width takes: f = √(budget · k² · p² / (height · width)), each
// side ⌊f · side / (p·k)⌋ · p·k; a side that rounds to 0 becomes p·k and the other
// min(⌊long / short⌋ · p·k, budget · p·k). ModelError for sizes below 1.
Gemma4ImageSize gemma4TargetSize(std::int64_t height, std::int64_t width, std::int64_t budget, std::int64_t patchSize,
                                 std::int64_t poolingKernelSize);

// The checked image settings of a configuration: rescale and normalisation with their defaults
// (rescale by 1/255, no normalisation), and the sizes. ModelError for sizes below 1, a
// "model_patch_size" other than patch · pooling, or a mean or deviation that is not three
// numbers (deviations not zero).
struct Gemma4ImageSettings {
    bool resize = true;
    bool rescale = true;
    double rescaleFactor = 1.0 / 255.0;
    bool normalize = false;
    std::vector<double> mean{0, 0, 0};
    std::vector<double> deviation{1, 1, 1};
    std::int64_t patchSize = 16;
    std::int64_t poolingKernelSize = 3;
    std::int64_t budget = 280;

    explicit Gemma4ImageSettings(const Gemma4ImageProcessorConfiguration& configuration);
    std::int64_t modelPatchSize() const { return patchSize * poolingKernelSize; }

    // The image as RGB at its target size, rescaled and normalised: float32 [height, width, 3].
    // Throws what the media library throws, and ModelError when resizing is off and the image
    // does not have its target size.
    mx::Array pixels(const media::Image& image) const;
};

// Images through the unified preprocessing, in input order.
struct Gemma4ProcessedImages {
    // pixels: float32 [Σ soft tokens, (p·k)² · 3], each soft token's tile of p·k pixels flattened
    // [rows][columns][RGB], tiles of an image in raster order; patchPositions: int32 [Σ, 2],
    // (column, row) of each tile; one grid (1, rows, columns) per image.
    LMInput::ProcessedImage image;
    // One count per image.
    std::vector<std::int64_t> softTokenCounts;
};

// The image preprocessing of the unified model: each soft token is one tile of p·k pixels.
// Immutable; any thread.
class Gemma4UnifiedImageProcessor {
public:
    // ModelError as `Gemma4ImageSettings` throws.
    explicit Gemma4UnifiedImageProcessor(Gemma4ProcessorConfiguration configuration);

    const Gemma4ProcessorConfiguration& configuration() const { return configuration_; }
    const Gemma4ImageSettings& settings() const { return settings_; }

    // ModelError for an empty list; what the media library throws.
    Gemma4ProcessedImages operator()(const std::vector<media::Image>& images) const;

private:
    Gemma4ProcessorConfiguration configuration_;
    Gemma4ImageSettings settings_;
};

// The image preprocessing of "gemma4" models with a vision tower: each image's patches of p
// pixels flattened [p rows][p columns][RGB] in raster order, with positions (column, row) in
// patches, then zero rows at position (−1, −1) up to budget · k² rows per image. The grid of an
// image is (1, H'/p, W'/p) and its soft-token count (H'/(p·k)) · (W'/(p·k)). Immutable; any thread.
class Gemma4PatchImageProcessor {
public:
    // ModelError as `Gemma4ImageSettings` throws.
    explicit Gemma4PatchImageProcessor(Gemma4ProcessorConfiguration configuration);

    const Gemma4ProcessorConfiguration& configuration() const { return configuration_; }
    const Gemma4ImageSettings& settings() const { return settings_; }

    // ModelError for an empty list; what the media library throws.
    Gemma4ProcessedImages operator()(const std::vector<media::Image>& images) const;

private:
    Gemma4ProcessorConfiguration configuration_;
    Gemma4ImageSettings settings_;
};

}  // namespace korvel::models
