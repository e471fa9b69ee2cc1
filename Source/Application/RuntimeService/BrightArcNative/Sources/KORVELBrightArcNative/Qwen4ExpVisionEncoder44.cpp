/*
 * Turns pixels [B, T, H, W, 3] into embeddings for the language model: patches are cut by a
 * convolution, given interpolated positions, passed through the attention blocks with rotary
 * angles, and merged four to one. Patches, position embeddings and rotary angles must all list the
 * grid in the same order, 2 × 2 window by window, because the merger simply joins four neighbours
 * in the sequence. There are two routes through the same layers: forwardTrace keeps each
 * intermediate result, while encode validates its input, works image by image and can be stopped
 * between blocks.
 */
#include "KORVELBrightArcNative/Qwen4ExpVisionEncoder44.h"

#include <cmath>

#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELModels/Activations.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Guards what the layers take for granted. The merge size must be 2 because rotaryAngles walks 2 ×
// 2 windows with fixed offsets; the patch sizes must fit an int because the convolution's kernel
// is built from ints; and hiddenSize × 4 must not overflow because that is the merger's width.
const Qwen4ExpVisionConfiguration& checkedVision(const Qwen4ExpVisionConfiguration& configuration) {
    // The order matters: numHeads is known to be at least 1 before it divides. A hidden size of
    // 1152 with 16 heads passes and gives 72 per head.
    const bool buildable = configuration.hiddenSize >= 1 && configuration.numHeads >= 1 && configuration.hiddenSize % configuration.numHeads == 0 &&
                           configuration.patchSize >= 1 && configuration.intermediateSize >= 1 && configuration.depth >= 0 &&
                           configuration.spatialMergeSize == 2 && configuration.temporalPatchSize >= 1 && configuration.outHiddenSize >= 1 &&
                           configuration.patchSize <= INT32_MAX && configuration.temporalPatchSize <= INT32_MAX &&
                           checkedMultiply(configuration.hiddenSize, std::int64_t{4}).has_value();
    if (!buildable) throw BrightArcVisionError44(BrightArcVisionError44::Case::invalidConfiguration);
    return configuration;
}

// Rotate-half of q or k [B, N, heads, D] by angles [N, D / 2], in float32, back to x's dtype.
Array applyRotary(const Array& x, const Array& angles) {
    // Element i of the first half and element i of the second form one pair, turned by angle i.
    // The pair (1, 0) turned by a quarter circle becomes (0, 1).
    const std::int64_t half = x.shape(3) / 2;
    // The added axes of length 1 let one set of angles serve every image and every head.
    const Array cosines = reshape(cos(angles), {1, angles.shape(0), 1, angles.shape(1)});
    const Array sines = reshape(sin(angles), {1, angles.shape(0), 1, angles.shape(1)});
    const std::vector<Array> halves = split(x, std::vector<std::int64_t>{half}, -1);
    const Array first = subtract(multiply(halves[0], cosines), multiply(halves[1], sines));
    const Array second = add(multiply(halves[0], sines), multiply(halves[1], cosines));
    // The cast back gives q and k the dtype of v, which is never rotated.
    return astype(concatenate({first, second}, -1), x.dtype());
}

// x · Φ(x), the exact GELU.
Array exactGelu(const Array& x) { return multiply(multiply(x, 0.5f), add(erf(multiply(x, static_cast<float>(M_SQRT1_2))), 1.0f)); }

}  // namespace

Qwen4ExpVisionPatchEmbed44::Qwen4ExpVisionPatchEmbed44(const Qwen4ExpVisionConfiguration& configuration)
    : mergeSize_(configuration.spatialMergeSize), hiddenSize_(configuration.hiddenSize) {
    const int patch = static_cast<int>(configuration.patchSize);
    registerChild("proj", std::make_shared<Conv3d>(3, configuration.hiddenSize,
                                                   std::array<int, 3>{static_cast<int>(configuration.temporalPatchSize), patch, patch}, true));
}

Array Qwen4ExpVisionPatchEmbed44::operator()(const Array& pixels) const {
    const Array patches = childAs<Conv3d>("proj")(pixels);  // [B, 1, gH, gW, h]
    const std::int64_t batch = patches.shape(0), gridHeight = patches.shape(2), gridWidth = patches.shape(3), m = mergeSize_;
    // Reorders the grid from row by row to window by window. In a 4 × 4 grid numbered along its
    // rows, the sequence starts 0, 1, 4, 5, then 2, 3, 6, 7. The reshape has no place for the time
    // axis, so the convolution must have reduced it to 1.
    const Array windows = reshape(patches, {batch, gridHeight / m, m, gridWidth / m, m, hiddenSize_});
    return reshape(transpose(windows, {0, 1, 3, 2, 4, 5}), {batch, gridHeight * gridWidth, hiddenSize_});
}

// The scale is 1 / √(head width), so heads of 64 are scaled by 0.125. It is worked out from the
// configuration, not from headDim_, and so does not depend on the order in which the members are
// initialised.
Qwen4ExpVisionAttention44::Qwen4ExpVisionAttention44(const Qwen4ExpVisionConfiguration& configuration)
    : heads_(configuration.numHeads),
      headDim_(configuration.hiddenSize / configuration.numHeads),
      scale_(std::pow(static_cast<float>(configuration.hiddenSize / configuration.numHeads), -0.5f)) {
    // One matrix yields queries, keys and values side by side, in that order; operator() cuts them
    // apart by index.
    registerChild("qkv", std::make_shared<Linear>(configuration.hiddenSize, 3 * configuration.hiddenSize, true));
    registerChild("proj", std::make_shared<Linear>(configuration.hiddenSize, configuration.hiddenSize, true));
}

Array Qwen4ExpVisionAttention44::operator()(const Array& x, const Array& rotary) const {
    const std::int64_t batch = x.shape(0), patches = x.shape(1);
    const Array qkv = reshape(childAs<Linear>("qkv")(x), {batch, patches, 3, heads_, headDim_});
    // Cuts out one of the three (0 queries, 1 keys, 2 values) and drops the axis of length 1 that
    // is left, giving [B, N, heads, D].
    const auto part = [&](std::int64_t index) {
        return squeeze(slice(qkv, {0, 0, index, 0, 0}, {batch, patches, index + 1, heads_, headDim_}), {2});
    };
    // Rotation comes before the swap because applyRotary expects the patch axis second; attention
    // then wants the heads there. No mask is passed, so each patch attends to the whole of its own
    // image.
    const Array q = swapaxes(applyRotary(part(0), rotary), 1, 2);
    const Array k = swapaxes(applyRotary(part(1), rotary), 1, 2);
    const Array v = swapaxes(part(2), 1, 2);
    // KORVELArray's attention takes every head size up to 512, so no padding to a supported size.
    const Array attended = fast::scaled_dot_product_attention(q, k, v, scale_);
    // The heads go back behind the patch axis before they are joined; reshaping without the swap
    // would mix values of different patches.
    return childAs<Linear>("proj")(reshape(swapaxes(attended, 1, 2), {batch, patches, heads_ * headDim_}));
}

Qwen4ExpVisionMLP44::Qwen4ExpVisionMLP44(const Qwen4ExpVisionConfiguration& configuration) {
    registerChild("linear_fc1", std::make_shared<Linear>(configuration.hiddenSize, configuration.intermediateSize, true));
    registerChild("linear_fc2", std::make_shared<Linear>(configuration.intermediateSize, configuration.hiddenSize, true));
}

Array Qwen4ExpVisionMLP44::operator()(const Array& x) const {
    // Uses the approximate GELU, while the merger uses the exact one. The two give slightly
    // different numbers, so one cannot stand in for the other.
    return childAs<Linear>("linear_fc2")(models::geluApproximate(childAs<Linear>("linear_fc1")(x)));
}

Qwen4ExpVisionBlock44::Qwen4ExpVisionBlock44(const Qwen4ExpVisionConfiguration& configuration) {
    registerChild("attn", std::make_shared<Qwen4ExpVisionAttention44>(configuration));
    registerChild("mlp", std::make_shared<Qwen4ExpVisionMLP44>(configuration));
    registerChild("norm1", std::make_shared<LayerNorm>(configuration.hiddenSize, 1e-6f));
    registerChild("norm2", std::make_shared<LayerNorm>(configuration.hiddenSize, 1e-6f));
}

Array Qwen4ExpVisionBlock44::operator()(const Array& x, const Array& rotary) const {
    // The norm is applied to the branch's input only, and the residual path carries x through
    // untouched.
    const Array a = add(x, childAs<Qwen4ExpVisionAttention44>("attn")(childAs<LayerNorm>("norm1")(x), rotary));
    // The second branch reads the sum a, not x, so it sees what attention added.
    return add(a, childAs<Qwen4ExpVisionMLP44>("mlp")(childAs<LayerNorm>("norm2")(a)));
}

// Repeats the arithmetic of operator() step by step to keep the parts. The encoder's forwardTrace
// runs this one and encode runs the other, so a change to either must be made in both or their
// results drift apart.
std::map<std::string, Array> Qwen4ExpVisionBlock44::forwardTrace(const Array& x, const Array& rotary) const {
    const Array attention = childAs<Qwen4ExpVisionAttention44>("attn")(childAs<LayerNorm>("norm1")(x), rotary);
    const Array a = add(x, attention);
    const Array mlp = childAs<Qwen4ExpVisionMLP44>("mlp")(childAs<LayerNorm>("norm2")(a));
    return {{"attention", attention}, {"after_attention", a}, {"mlp", mlp}, {"output", add(a, mlp)}};
}

// The width of one merged window: a hidden size of 1152 gives 1152 × 2 × 2 = 4608. The norm is
// built for the unmerged width, since it runs before the patches are joined.
Qwen4ExpVisionMerger44::Qwen4ExpVisionMerger44(const Qwen4ExpVisionConfiguration& configuration)
    : mergedDimension_(configuration.hiddenSize * configuration.spatialMergeSize * configuration.spatialMergeSize) {
    registerChild("norm", std::make_shared<LayerNorm>(configuration.hiddenSize, 1e-6f));
    registerChild("linear_fc1", std::make_shared<Linear>(mergedDimension_, mergedDimension_, true));
    registerChild("linear_fc2", std::make_shared<Linear>(mergedDimension_, configuration.outHiddenSize, true));
}

Array Qwen4ExpVisionMerger44::operator()(const Array& x) const {
    const std::int64_t batch = x.shape(0);
    // Joins each run of four consecutive patches into one row, so 16 patches of 1152 become 4 rows
    // of 4608. That these four are spatial neighbours rests entirely on the window order set up by
    // the patch embedding.
    const Array windows = reshape(childAs<LayerNorm>("norm")(x), {batch, x.shape(1) * x.shape(2) / mergedDimension_, mergedDimension_});
    return childAs<Linear>("linear_fc2")(exactGelu(childAs<Linear>("linear_fc1")(windows)));
}

// The configuration is checked in the initialiser list, so a bad one throws before any layer is
// built.
Qwen4ExpVisionEncoder44::Qwen4ExpVisionEncoder44(const Qwen4ExpVisionConfiguration& configuration)
    : configuration_(checkedVision(configuration)), rotaryDim_(configuration.hiddenSize / configuration.numHeads) {
    registerChild("patch_embed", std::make_shared<Qwen4ExpVisionPatchEmbed44>(configuration));
    registerParameter("pos_embed", placeholder({positionTableRows, configuration.hiddenSize}, Dtype::float32));
    std::vector<std::shared_ptr<Module>> blocks;
    // A depth of 0 is allowed and leaves the merger directly behind the embeddings. The forward
    // passes fetch block n under the name "blocks.n".
    for (std::int64_t n = 0; n < configuration.depth; ++n) blocks.push_back(std::make_shared<Qwen4ExpVisionBlock44>(configuration));
    registerChildren("blocks", std::move(blocks));
    registerChild("merger", std::make_shared<Qwen4ExpVisionMerger44>(configuration));
}

// Stretches the learned square table over the grid by bilinear interpolation: each cell blends the
// four table rows around its coordinate. The result is float32 [1, cells, hidden], with a leading
// 1 that lets it be added to a batch of any size.
Array Qwen4ExpVisionEncoder44::positionEmbeddings(std::int64_t gridHeight, std::int64_t gridWidth) const {
    const Array& table = parameter("pos_embed");
    // The table is taken to be square, so 16 rows mean a side of 4.
    const std::int64_t side = static_cast<std::int64_t>(std::sqrt(static_cast<float>(table.shape(0))));
    const std::int64_t hidden = table.shape(1);
    // Coordinates in float32, the product before the division, so the ends land on the table's
    // first and last rows exactly.
    const auto coordinates = [&](std::int64_t count) {
        std::vector<float> values;
        for (std::int64_t i = 0; i < count; ++i) {
            // With a side of 4 and 3 cells the coordinates are 0, 1.5 and 3. For a single cell the
            // divisor is held at 1, which avoids 0 / 0 and gives coordinate 0.
            values.push_back(static_cast<float>(side - 1) * static_cast<float>(i) / static_cast<float>(std::max<std::int64_t>(count - 1, 1)));
        }
        return values;
    };
    const std::vector<float> ys = coordinates(gridHeight);
    const std::vector<float> xs = coordinates(gridWidth);
    std::vector<std::int32_t> corners[4];
    std::vector<float> weights[4];
    for (const float y : ys) {
        // Coordinates are never negative, so the cast rounds down.
        const std::int32_t y0 = static_cast<std::int32_t>(y);
        // On the table's last row the lower neighbour would lie outside, so it is clamped to the
        // same row; dy is 0 there and the weights still add up to 1.
        const std::int32_t y1 = std::min<std::int32_t>(y0 + 1, static_cast<std::int32_t>(side - 1));
        const float dy = y - static_cast<float>(y0);
        for (const float x : xs) {
            const std::int32_t x0 = static_cast<std::int32_t>(x);
            const std::int32_t x1 = std::min<std::int32_t>(x0 + 1, static_cast<std::int32_t>(side - 1));
            const float dx = x - static_cast<float>(x0);
            // With a side of 4, y = 1.5 and x = 3, the rows are 7, 7, 11, 11 and the weights 0.5,
            // 0, 0.5, 0: an even blend of table rows 7 and 11.
            const std::int32_t rows[4] = {y0 * static_cast<std::int32_t>(side) + x0, y0 * static_cast<std::int32_t>(side) + x1,
                                          y1 * static_cast<std::int32_t>(side) + x0, y1 * static_cast<std::int32_t>(side) + x1};
            const float weight[4] = {(1 - dy) * (1 - dx), (1 - dy) * dx, dy * (1 - dx), dy * dx};
            for (int corner = 0; corner < 4; ++corner) {
                corners[corner].push_back(rows[corner]);
                weights[corner].push_back(weight[corner]);
            }
        }
    }
    const std::int64_t cells = gridHeight * gridWidth;
    Array sum;
    for (int corner = 0; corner < 4; ++corner) {
        // The table is widened first, so the blend is computed in float32 whatever dtype it is
        // stored in.
        const Array rows = take(astype(table, Dtype::float32), Array(corners[corner], Shape{cells}), 0);
        const Array weighted = multiply(rows, Array(weights[corner], Shape{cells, 1}));
        sum = corner == 0 ? weighted : add(sum, weighted);
    }
    const std::int64_t m = configuration_.spatialMergeSize;
    // The cells were produced row by row; this puts them in the window order of the patch
    // embedding, without which positions would be added to the wrong patches.
    const Array windows = reshape(sum, {gridHeight / m, m, gridWidth / m, m, hidden});
    return reshape(transpose(windows, {0, 2, 1, 3, 4}), {1, cells, hidden});
}

// Gives each patch its angles, the first half from its row and the second from its column. With
// heads of 64, d is 32, each axis has 16 frequencies, and the two together make the 32 angles that
// applyRotary needs.
Array Qwen4ExpVisionEncoder44::rotaryAngles(std::int64_t gridHeight, std::int64_t gridWidth) const {
    const std::int64_t d = rotaryDim_ / 2;
    std::vector<float> inverse;
    // The frequencies fall from 1 towards 1 / 10000; for d = 32 the second one is about 0.56.
    for (std::int64_t e = 0; e < d; e += 2) inverse.push_back(1.0f / std::pow(10000.0f, static_cast<float>(e) / static_cast<float>(d)));
    const std::int64_t frequencies = static_cast<std::int64_t>(inverse.size());
    // One table of position × frequency serves rows and columns alike, so it must reach to the
    // longer side.
    const std::int64_t positions = std::max(gridHeight, gridWidth);
    std::vector<float> table;
    for (std::int64_t p = 0; p < positions; ++p) {
        for (const float f : inverse) table.push_back(static_cast<float>(p) * f);
    }
    std::vector<std::int32_t> rows, columns;
    for (std::int64_t i = 0; i < gridHeight / 2; ++i) {
        for (std::int64_t j = 0; j < gridWidth / 2; ++j) {
            // Visits the patches in window order, the same as the patch embedding. On a 4 × 4 grid
            // the pairs start (0,0), (0,1), (1,0), (1,1), (0,2), (0,3).
            for (const auto& [dr, dc] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 0}, std::pair{1, 1}}) {
                rows.push_back(static_cast<std::int32_t>(2 * i + dr));
                columns.push_back(static_cast<std::int32_t>(2 * j + dc));
            }
        }
    }
    const Array freqs(table, Shape{positions, frequencies});
    const std::int64_t count = static_cast<std::int64_t>(rows.size());
    return concatenate({take(freqs, Array(rows, Shape{count}), 0), take(freqs, Array(columns, Shape{count}), 0)}, -1);
}

// The estimate that encode multiplies by the patch count. A hidden size of 1152 and an
// intermediate size of 4304 give 36864 + 34432 = 71296 bytes. It is static and may see an
// unchecked configuration, so negative sizes and overflow give nullopt.
std::optional<std::int64_t> Qwen4ExpVisionEncoder44::bytesPerPatch(const Qwen4ExpVisionConfiguration& configuration) {
    const auto hidden = checkedMultiply(std::int64_t{32}, configuration.hiddenSize);
    const auto intermediate = checkedMultiply(std::int64_t{8}, configuration.intermediateSize);
    if (!hidden || !intermediate || *hidden < 0 || *intermediate < 0) return std::nullopt;
    return checkedAdd(*hidden, *intermediate);
}

Array Qwen4ExpVisionEncoder44::operator()(const Array& pixels) const {
    // Runs the full trace and picks one entry, so the intermediate arrays are held until it
    // returns; encode does not collect them.
    return forwardTrace(pixels).at("output");
}

// Takes a whole batch at once. The shape is not checked here as it is in encode: height and width
// must be multiples of twice the patch size.
std::map<std::string, Array> Qwen4ExpVisionEncoder44::forwardTrace(const Array& pixels) const {
    const std::int64_t gridHeight = pixels.shape(2) / configuration_.patchSize;
    const std::int64_t gridWidth = pixels.shape(3) / configuration_.patchSize;
    std::map<std::string, Array> trace;
    const Array patches = childAs<Qwen4ExpVisionPatchEmbed44>("patch_embed")(pixels);
    const Array positions = positionEmbeddings(gridHeight, gridWidth);
    const Array rotary = rotaryAngles(gridHeight, gridWidth);
    // Positions are float32; casting them keeps the sum in the dtype of the patches.
    Array x = add(patches, astype(positions, patches.dtype()));
    trace.emplace("patch_embed", patches);
    trace.emplace("position_embed", positions);
    trace.emplace("pre_block", x);
    for (std::int64_t n = 0; n < configuration_.depth; ++n) {
        const auto blockTrace = childAs<Qwen4ExpVisionBlock44>("blocks." + std::to_string(n)).forwardTrace(x, rotary);
        // Block 0 leaves "block_0_attention", "block_0_after_attention", "block_0_mlp" and
        // "block_0_output"; the plain "block_0" added below is the same array as the last.
        for (const auto& [key, value] : blockTrace) trace.emplace("block_" + std::to_string(n) + "_" + key, value);
        x = blockTrace.at("output");
        trace.emplace("block_" + std::to_string(n), x);
    }
    trace.emplace("output", childAs<Qwen4ExpVisionMerger44>("merger")(x));
    return trace;
}

// Images go through one at a time, so the memory announced to the hook is that of a single image,
// however many the batch holds.
Array Qwen4ExpVisionEncoder44::encode(const Array& pixels, const BeforeAllocation& beforeAllocation, const std::function<void()>& safetyCheck,
                                      std::stop_token stop) const {
    const std::int64_t patch = configuration_.patchSize;
    const std::int64_t window = patch * configuration_.spatialMergeSize;
    // Sides divisible by the window make both grid sides even, which the window reshapes and the
    // halved loops in rotaryAngles rely on. The rank is tested first, before any axis is read.
    const bool shaped = pixels.ndim() == 5 && pixels.shape(0) > 0 && pixels.shape(1) == configuration_.temporalPatchSize && pixels.shape(4) == 3 &&
                        pixels.shape(2) > 0 && pixels.shape(3) > 0 && pixels.shape(2) % window == 0 && pixels.shape(3) % window == 0;
    if (!shaped) throw BrightArcVisionError44(BrightArcVisionError44::Case::invalidPixelShape);
    const std::int64_t gridHeight = pixels.shape(2) / patch;
    const std::int64_t gridWidth = pixels.shape(3) / patch;
    const auto perPatch = bytesPerPatch(configuration_);
    const auto bytes = perPatch ? checkedMultiply(*perPatch, gridHeight * gridWidth) : std::nullopt;
    if (!bytes || *bytes < 0) throw BrightArcVisionError44(BrightArcVisionError44::Case::invalidConfiguration);
    // Called once, before any array is made, so an error thrown by the hook ends the call with
    // nothing computed. A 4 × 4 grid at 71296 bytes per patch announces 1140736.
    if (beforeAllocation) beforeAllocation(static_cast<std::uint64_t>(*bytes));
    const auto check = [&] {
        checkCancellation(stop);
        if (safetyCheck) safetyCheck();
    };

    // All images of a batch share one size, so positions and angles are made once and reused.
    const Array positions = positionEmbeddings(gridHeight, gridWidth);
    const Array rotary = rotaryAngles(gridHeight, gridWidth);
    std::vector<Array> images;
    const Shape imageShape{1, pixels.shape(1), pixels.shape(2), pixels.shape(3), 3};
    for (std::int64_t b = 0; b < pixels.shape(0); ++b) {
        // Checked before each image and again before each block, so a stop requested during one
        // block takes effect before the next is entered.
        check();
        // The slice keeps a batch axis of 1, which the layers expect.
        const Array image = slice(pixels, {b, 0, 0, 0, 0}, {b + 1, imageShape[1], imageShape[2], imageShape[3], 3});
        const Array patches = childAs<Qwen4ExpVisionPatchEmbed44>("patch_embed")(image);
        Array x = add(patches, astype(positions, patches.dtype()));
        for (std::int64_t n = 0; n < configuration_.depth; ++n) {
            check();
            x = childAs<Qwen4ExpVisionBlock44>("blocks." + std::to_string(n))(x, rotary);
        }
        // Drops the batch axis, leaving [patches / 4, outHiddenSize] for the joining below.
        images.push_back(squeeze(childAs<Qwen4ExpVisionMerger44>("merger")(x), {0}));
        // Hands back the buffers the array library keeps for reuse, so that they do not pile up
        // from image to image.
        clear_cache();
        // Cancellation is left out here: a stop that arrives during the last image's merge does
        // not discard the finished result, and for earlier images the next round catches it.
        if (safetyCheck) safetyCheck();
    }
    // The images follow each other along the first axis in batch order: two images of 16 patches
    // give 8 rows. The shape check rules out an empty batch, so there is a first element to
    // return.
    return images.size() == 1 ? images.front() : concatenate(images, 0);
}

}  // namespace korvel::brightarc
