/*
 * Builds rotary position ids for text and image prompts and rotates attention heads by them. The
 * constructor fixes the inverse frequencies and the axis of each slot, and both rotation paths
 * read these. A caller gets [3, 1, n] positions from textPositionIDs or multimodalPositionIDs and
 * hands them to apply or applyNormed. Those check the shapes through requireTurnable, then
 * turnsDirectly picks either one pass over raw memory or the array operations, and the two must
 * keep giving the same values. Broken preconditions go to qwen4ExpPreconditionFailure, while a
 * prompt that disagrees with its images throws Qwen4ExpMRoPEPositionError.
 */
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "KORVELArray/Fast.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/FastKernels.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

bool fits32(std::int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// a + b where both ends of a position range must stay 32-bit.
std::int64_t position32(std::int64_t a, std::int64_t b) {
    // An empty sum means the 64-bit addition overflowed; fits32 then applies the narrower range.
    // 2147483647 + 1 passes the first test and fails the second.
    const auto sum = checkedAdd(a, b);
    if (!sum || !fits32(*sum)) {
        qwen4ExpPreconditionFailure("A rotary position past 32 bits: " + std::to_string(a) + " + " + std::to_string(b) + ".");
    }
    return *sum;
}

// Lays the three axes end to end, so token i of axis a sits at a · n + i. The length n is taken
// from t, so h and w must be as long.
Array positionArray(const std::vector<std::int32_t>& t, const std::vector<std::int32_t>& h, const std::vector<std::int32_t>& w) {
    std::vector<std::int32_t> all;
    all.reserve(t.size() * 3);
    all.insert(all.end(), t.begin(), t.end());
    all.insert(all.end(), h.begin(), h.end());
    all.insert(all.end(), w.begin(), w.end());
    return Array(all, Shape{3, 1, static_cast<std::int64_t>(t.size())});
}

}  // namespace

Qwen4ExpMRoPEPositionError Qwen4ExpMRoPEPositionError::missingImageMarker(std::int64_t imageIndex) {
    Qwen4ExpMRoPEPositionError error(Case::missingImageMarker);
    error.first_ = imageIndex;
    return error;
}

// The expected count goes to first_ and the actual one to second_; description prints them in the
// opposite order.
Qwen4ExpMRoPEPositionError Qwen4ExpMRoPEPositionError::imageMarkerCountMismatch(std::int64_t expected, std::int64_t actual) {
    Qwen4ExpMRoPEPositionError error(Case::imageMarkerCountMismatch);
    error.first_ = expected;
    error.second_ = actual;
    return error;
}

Qwen4ExpMRoPEPositionError Qwen4ExpMRoPEPositionError::missingVisionStart() { return Qwen4ExpMRoPEPositionError(Case::missingVisionStart); }

std::string Qwen4ExpMRoPEPositionError::description() const {
    switch (case_) {
    case Case::missingImageMarker: return "Position MRoPE multimodale : marqueurs image absents pour l'image " + std::to_string(first_) + ".";
    case Case::imageMarkerCountMismatch:
        return "Position MRoPE multimodale : " + std::to_string(second_) + " marqueurs, " + std::to_string(first_) + " attendus.";
    case Case::missingVisionStart: return "Position MRoPE multimodale : vision_start_token_id absent.";
    }
    // Reached only if case_ holds a value outside the enumeration; it gives that path a return
    // value.
    return "Position MRoPE multimodale : vision_start_token_id absent.";
}

Qwen4ExpMRoPE::Qwen4ExpMRoPE(std::int64_t rotaryDim, float base, std::vector<std::int64_t> mropeSections)
    : rotaryDim_(rotaryDim), mropeSections_(std::move(mropeSections)) {
    // Once a sum overflows, total stays empty and the remaining sections are skipped. The test
    // below checks for that before it reads the value. For a rotary width of 128, sections 24, 20
    // and 20 pass because they sum to 64.
    std::optional<std::int64_t> total = 0;
    for (const std::int64_t section : mropeSections_) total = total ? checkedAdd(*total, section) : total;
    if (rotaryDim <= 0 || rotaryDim % 2 != 0 || mropeSections_.size() != 3 || !total || *total != rotaryDim / 2) {
        qwen4ExpPreconditionFailure("Multimodal rotary positions need an even rotary width and three sections that sum to half of it, not " +
                                    std::to_string(rotaryDim) + " with " + std::to_string(mropeSections_.size()) + " sections.");
    }
    const std::int64_t half = rotaryDim / 2;
    std::vector<bool> height(static_cast<std::size_t>(half), false);
    std::vector<bool> width(static_cast<std::size_t>(half), false);
    for (std::int64_t j = 0; j < half; ++j) {
        // The exponent runs from 0 to just below 1, so the frequencies start at 1 and fall when
        // the base is above 1. Width 8 and base 10000 give about 1, 0.1, 0.01 and 0.001.
        const float exponent = (static_cast<float>(j) + static_cast<float>(j)) / static_cast<float>(rotaryDim);
        invFreq_.push_back(1.0f / std::pow(base, exponent));
    }
    for (std::int64_t k = 0; k < mropeSections_[1]; ++k) {
        // The bound drops slots past the end when a section is large. With half 8 and sections 2,
        // 3, 3, height takes slots 1, 4 and 7, width takes 2 and 5 and loses 8, and the temporal
        // axis keeps 0, 3 and 6.
        if (1 + 3 * k < half) height[static_cast<std::size_t>(1 + 3 * k)] = true;
    }
    for (std::int64_t k = 0; k < mropeSections_[2]; ++k) {
        if (2 + 3 * k < half) width[static_cast<std::size_t>(2 + 3 * k)] = true;
    }
    // The same assignment is kept in two forms: this table serves the scalar loop of
    // applyDirectly, the masks below serve computeCosSin. They must agree, or the two paths would
    // turn a slot by different axes.
    for (std::int64_t j = 0; j < half; ++j) axisOfSlot_.push_back(height[static_cast<std::size_t>(j)] ? 1 : width[static_cast<std::size_t>(j)] ? 2 : 0);
    heightSlots_ = Array(height, Shape{half});
    widthSlots_ = Array(width, Shape{half});
}

std::pair<Array, Array> Qwen4ExpMRoPE::computeCosSin(const Array& positionIDs) const {
    Array axes = positionIDs;
    // Positions without an axis dimension are repeated for all three axes, so the per-slot choice
    // below has no effect on them.
    if (positionIDs.ndim() == 2) {
        axes = stack({positionIDs, positionIDs, positionIDs}, 0);
    } else if (positionIDs.ndim() != 3 || positionIDs.shape(0) != 3) {
        qwen4ExpPreconditionFailure("Rotary positions are [B, L] or [3, B, L], not " + shapeText(positionIDs.shape()) + ".");
    }
    const std::int64_t half = rotaryDim_ / 2;
    const std::int64_t batch = axes.shape(1);
    const std::int64_t length = axes.shape(2);
    const Array frequencies = reshape(Array(invFreq_, Shape{half}), {1, 1, half, 1});
    // [1, 1, half, 1] times [3, B, 1, L] broadcasts to [3, B, half, L]. Float32 holds whole
    // positions exactly up to 16777216; applyDirectly converts in the same way, so both paths
    // round alike.
    const Array positions = astype(reshape(axes, {3, batch, 1, length}), Dtype::float32);
    // [3, B, L, half]: each axis's angle for every slot; then each slot takes its own axis.
    const Array angles = transpose(multiply(frequencies, positions), {0, 1, 3, 2});
    const std::vector<Array> perAxis = split(angles, 3, 0);
    const Array temporal = squeeze(perAxis[0], {0});
    // The [half] masks broadcast over the last axis of [B, L, half]. A slot in neither mask falls
    // through to the temporal angle.
    const Array chosen = where(heightSlots_, squeeze(perAxis[1], {0}), where(widthSlots_, squeeze(perAxis[2], {0}), temporal));
    // Channels j and j + half form one rotated pair and so need the same angle, hence the
    // repetition.
    const Array embedded = concatenate({chosen, chosen}, -1);
    return {cos(embedded), sin(embedded)};
}

void Qwen4ExpMRoPE::requireTurnable(const Array& x, const Array& positionIDs) const {
    // The rank is tested first because shape(3) has a meaning only with four axes.
    if (x.ndim() != 4 || x.shape(3) < rotaryDim_) {
        qwen4ExpPreconditionFailure("Rotary positions turn x [B, heads, L, D ≥ " + std::to_string(rotaryDim_) + "], not " + shapeText(x.shape()) +
                                    ".");
    }
    const Shape positionsShape = positionIDs.shape();
    // One row of positions serves every batch row (text positions are built for one).
    const bool fits = (positionsShape.size() == 2 && (positionsShape[0] == x.shape(0) || positionsShape[0] == 1) &&
                       positionsShape[1] == x.shape(2)) ||
                      (positionsShape.size() == 3 && positionsShape[0] == 3 && (positionsShape[1] == x.shape(0) || positionsShape[1] == 1) &&
                       positionsShape[2] == x.shape(2));
    if (!fits) {
        qwen4ExpPreconditionFailure("Rotary positions " + shapeText(positionsShape) + " do not fit x " + shapeText(x.shape()) + ".");
    }
}

Array Qwen4ExpMRoPE::apply(const Array& x, const Array& positionIDs) const {
    requireTurnable(x, positionIDs);
    if (turnsDirectly(x)) return applyDirectly(x, positionIDs);
    auto [cosines, sines] = computeCosSin(positionIDs);
    // The added axis gives [B, 1, L, rotaryDim], so all heads of a token share its angles.
    cosines = expand_dims(cosines, 1);
    sines = expand_dims(sines, 1);
    const std::int64_t width = x.shape(3);
    const Array rotated = slice(x, {0, 0, 0, 0}, {x.shape(0), x.shape(1), x.shape(2), rotaryDim_});
    const std::vector<Array> halves = split(rotated, 2, -1);
    // For halves a and b the partner is (−b, a), which gives a · cos − b · sin and b · cos + a ·
    // sin. With a rotary width of 2, the pair (1, 0) turned by a quarter circle becomes (0, 1).
    const Array partner = concatenate({negative(halves[1]), halves[0]}, -1);
    const Array out = astype(add(multiply(rotated, cosines), multiply(partner, sines)), x.dtype());
    if (width == rotaryDim_) return out;
    return concatenate({out, slice(x, {0, 0, 0, rotaryDim_}, x.shape())}, -1);
}

// The two limits are the sizes of the stack buffers in applyDirectly, so x must pass this test
// before that method runs. Other dtypes and larger widths take the array form.
bool Qwen4ExpMRoPE::turnsDirectly(const Array& x) const {
    const Dtype dtype = x.dtype();
    return (dtype == Dtype::bfloat16 || dtype == Dtype::float16 || dtype == Dtype::float32) && rotaryDim_ / 2 <= maximumDirectHalf &&
           x.shape(3) <= maximumDirectWidth;
}

Array Qwen4ExpMRoPE::applyNormed(const Array& x, const Array& weight, float eps, const Array& positionIDs) const {
    if (x.ndim() != 4 || weight.ndim() != 1 || weight.shape(0) != x.shape(3)) {
        qwen4ExpPreconditionFailure("Normalised rotary positions take x [B, L, heads, D] and a weight [D], not " + shapeText(x.shape()) + " and " +
                                    shapeText(weight.shape()) + ".");
    }
    // From here on x has the layout apply expects, [B, heads, L, D]. applyDirectly walks the
    // swapped strides, so the swap itself needs no reordering of the data.
    const Array heads = swapaxes(x, 1, 2);
    requireTurnable(heads, positionIDs);
    if (!turnsDirectly(heads)) return apply(swapaxes(fast::rms_norm(x, weight, eps), 1, 2), positionIDs);
    // applyDirectly gets a bare pointer and reads the weight as a dense row, so it is made
    // contiguous first, and scale must stay alive until that call returns.
    const Array scale = contiguous(astype(weight, Dtype::float32));
    return applyDirectly(heads, positionIDs, scale.data<float>(), eps);
}

Array Qwen4ExpMRoPE::applyDirectly(const Array& x, const Array& positionIDs, const float* normWeight, float eps) const {
    const std::int64_t batch = x.shape(0), heads = x.shape(1), length = x.shape(2), width = x.shape(3);
    const std::int64_t half = rotaryDim_ / 2;
    const Dtype dtype = x.dtype();
    // Rows are loaded with a step of 1, so just the last axis has to be dense; the outer axes are
    // reached through their strides. A width of 1 has no step to care about.
    const Array source = x.strides().back() == 1 || width == 1 ? x : contiguous(x);
    const bool threeAxes = positionIDs.ndim() == 3;
    const Array positions = contiguous(astype(positionIDs, Dtype::float32));
    // Counting from the end finds the batch axis in both [B, L] and [3, B, L]; it is 1 when one
    // row serves the whole batch.
    const std::int64_t positionRows = positionIDs.shape(-2);
    Array out = Array::empty(x.shape(), dtype);
    const auto* in = static_cast<const std::byte*>(source.raw_data());
    auto* target = static_cast<std::byte*>(out.mutable_data());
    const auto item = static_cast<std::int64_t>(x.itemsize());
    const Strides& strides = source.strides();
    // A position's angles are turned once for all its heads; rows of positions go over the pool.
    const std::int64_t rows = batch * length;
    // The grain aims at about 16384 channel values per block: 8 heads of width 128 give 16 rows.
    // The inner maximum avoids a division by zero when x has no heads, the outer one keeps the
    // grain at 1 or more.
    ThreadPool::shared().parallelFor(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, heads * width)), [&](std::int64_t begin, std::int64_t end) {
        float cosines[maximumDirectHalf], sines[maximumDirectHalf];
        float values[maximumDirectWidth], turned[maximumDirectWidth];
        // A normalised head, rounded to x's dtype as the norm's own result is.
        alignas(64) std::byte normed[maximumDirectWidth * sizeof(float)];
        for (std::int64_t r = begin; r < end; ++r) {
            // Row r stands for one token of one batch row: with length 5, r = 7 is batch 1, token
            // 2.
            const std::int64_t b = r / length, l = r % length;
            const std::int64_t row = positionRows == 1 ? 0 : b;
            // As computeCosSin: each slot's angle invFreq[j] · position of its axis in float32,
            // then the library's cosine and sine of it.
            for (std::int64_t j = 0; j < half; ++j) {
                const std::int64_t axis = threeAxes ? axisOfSlot_[static_cast<std::size_t>(j)] : 0;
                // Indexes the dense positions as [axis, row, token]. Two-dimensional positions use
                // axis 0 for every slot, which matches the stacking in computeCosSin.
                const float position = positions.data<float>()[(axis * positionRows + row) * length + l];
                const float angle = invFreq_[static_cast<std::size_t>(j)] * position;
                cosines[j] = std::cos(angle);
                sines[j] = std::sin(angle);
            }
            for (std::int64_t h = 0; h < heads; ++h) {
                // Strides count items, so the sum is scaled to bytes. The target is dense in [B,
                // heads, L, D] order, whatever the layout of the source.
                const std::byte* from = in + (b * strides[0] + h * strides[1] + l * strides[2]) * item;
                std::byte* to = target + ((b * heads + h) * length + l) * width * item;
                if (normWeight != nullptr) {
                    kernels::loadConverted<float>(dtype, from, 1, width, values);
                    kernels::fast::rmsNormRow(values, normWeight, turned, width, eps);
                    kernels::storeConverted<float>(dtype, normed, 1, width, turned);
                    // The rotation reads the rounded row back instead of the float32 result, so a
                    // 16-bit x gives the same values as normalising and rotating in two steps. The
                    // tail copied below then comes from the normalised row too.
                    from = normed;
                }
                kernels::loadConverted<float>(dtype, from, 1, rotaryDim_, values);
                // x · cos + partner · sin in float32, the partner of the first half the negated second half.
                for (std::int64_t j = 0; j < half; ++j) {
                    // Results go to a second buffer because the next line still needs the
                    // unrotated values[j].
                    turned[j] = values[j] * cosines[j] + (-values[j + half]) * sines[j];
                    turned[j + half] = values[j + half] * cosines[j] + values[j] * sines[j];
                }
                kernels::storeConverted<float>(dtype, to, 1, rotaryDim_, turned);
                if (width > rotaryDim_) std::copy(from + rotaryDim_ * item, from + width * item, to + rotaryDim_ * item);
            }
        }
    });
    return out;
}

Array Qwen4ExpMRoPE::textPositionIDs(std::int64_t sequenceLength, std::int64_t offset) {
    if (sequenceLength < 0 || !fits32(offset)) qwen4ExpPreconditionFailure("Text positions need a length ≥ 0 and a 32-bit offset.");
    // Called for its check alone. It tests one past the last position, so the narrowing casts in
    // the loop lose nothing.
    position32(offset, sequenceLength);
    std::vector<std::int32_t> positions;
    positions.reserve(static_cast<std::size_t>(sequenceLength));
    for (std::int64_t i = 0; i < sequenceLength; ++i) positions.push_back(static_cast<std::int32_t>(offset + i));
    return positionArray(positions, positions, positions);
}

// Walks the prompt image by image, with text before each image and after the last. Take offset 0,
// merge size 2, one 1 × 4 × 4 grid and seven tokens: text, vision start, four image tokens, text.
// The first two get 0 and 1 on all axes, the image gets t 2 2 2 2, h 2 2 3 3 and w 2 3 2 3, and
// the last text token gets 4.
Array Qwen4ExpMRoPE::multimodalPositionIDs(const std::vector<std::int32_t>& inputIDs, std::int32_t imageTokenID, std::int32_t visionStartTokenID,
                                           const std::vector<Qwen4ExpVisionGrid>& grids, std::int64_t spatialMergeSize, std::int64_t offset) {
    const auto n = static_cast<std::int64_t>(inputIDs.size());
    const std::int64_t m = spatialMergeSize;
    if (m <= 0) qwen4ExpPreconditionFailure("Multimodal positions need a spatial merge size above zero.");
    std::int64_t expected = 0;
    for (const Qwen4ExpVisionGrid& grid : grids) {
        if (grid.temporal <= 0 || grid.height <= 0 || grid.width <= 0 || grid.height % m != 0 || grid.width % m != 0) {
            qwen4ExpPreconditionFailure("An image grid needs sizes above zero whose height and width divide by the merge size.");
        }
        // Each step is checked for overflow, and an empty result carries through to the final
        // test. This also covers the unchecked product of the same sizes in the loop below.
        const auto count = checkedMultiply(grid.temporal, grid.height / m);
        const auto cells = count ? checkedMultiply(*count, grid.width / m) : count;
        const auto total = cells ? checkedAdd(expected, *cells) : cells;
        if (!total) qwen4ExpPreconditionFailure("The image grids hold more tokens than 64 bits count.");
        expected = *total;
    }
    const auto imageTokens = std::count(inputIDs.begin(), inputIDs.end(), imageTokenID);
    if (imageTokens != expected) throw Qwen4ExpMRoPEPositionError::imageMarkerCountMismatch(expected, imageTokens);

    std::vector<std::int32_t> t, h, w;
    t.reserve(inputIDs.size());
    h.reserve(inputIDs.size());
    w.reserve(inputIDs.size());
    // last is the highest position handed out so far. Starting one below the offset gives the
    // first token the offset itself.
    std::int64_t last = position32(offset, -1);
    std::int64_t cursor = 0;
    auto appendText = [&](std::int64_t count) {
        for (std::int64_t i = 1; i <= count; ++i) {
            const auto position = static_cast<std::int32_t>(position32(last, i));
            t.push_back(position);
            h.push_back(position);
            w.push_back(position);
        }
    };
    for (std::size_t index = 0; index < grids.size(); ++index) {
        const Qwen4ExpVisionGrid& grid = grids[index];
        std::int64_t visionStart = cursor;
        while (visionStart < n && inputIDs[static_cast<std::size_t>(visionStart)] != visionStartTokenID) ++visionStart;
        if (visionStart >= n) throw Qwen4ExpMRoPEPositionError::missingVisionStart();
        std::int64_t image = visionStart + 1;
        while (image < n && inputIDs[static_cast<std::size_t>(image)] != imageTokenID) ++image;
        if (image >= n) throw Qwen4ExpMRoPEPositionError::missingImageMarker(static_cast<std::int64_t>(index));
        // Covers everything from the cursor up to the first image token, the vision-start token
        // and any text after it included.
        appendText(image - cursor);
        const std::int64_t start = position32(last, image - cursor + 1);
        const std::int64_t rows = grid.height / m;
        const std::int64_t columns = grid.width / m;
        const std::int64_t count = grid.temporal * rows * columns;
        std::int64_t run = 0;
        while (image + run < n && inputIDs[static_cast<std::size_t>(image + run)] == imageTokenID) ++run;
        // Only a short run is refused here. The totals already agree, so surplus tokens at one
        // image would leave a later image short.
        if (run < count) throw Qwen4ExpMRoPEPositionError::imageMarkerCountMismatch(count, run);
        // Checks the largest position of the image before the loops, so their casts to 32 bits
        // lose nothing.
        position32(start, std::max({grid.temporal - 1, rows - 1, columns - 1}));
        for (std::int64_t f = 0; f < grid.temporal; ++f) {
            for (std::int64_t r = 0; r < rows; ++r) {
                for (std::int64_t c = 0; c < columns; ++c) {
                    t.push_back(static_cast<std::int32_t>(start + f));
                    h.push_back(static_cast<std::int32_t>(start + r));
                    w.push_back(static_cast<std::int32_t>(start + c));
                }
            }
        }
        // Text resumes after the longest axis, not after the token count: four image tokens in a 2
        // × 2 arrangement advance the position by 2.
        last = start + std::max({grid.temporal - 1, rows - 1, columns - 1});
        cursor = image + count;
    }
    // With no images this is the whole prompt, numbered as textPositionIDs would number it.
    appendText(n - cursor);
    if (static_cast<std::int64_t>(t.size()) != n) throw Qwen4ExpMRoPEPositionError::imageMarkerCountMismatch(n, static_cast<std::int64_t>(t.size()));
    return positionArray(t, h, w);
}

}  // namespace korvel::brightarc
