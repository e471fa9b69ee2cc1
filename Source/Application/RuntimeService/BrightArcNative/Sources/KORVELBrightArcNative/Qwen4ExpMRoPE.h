#pragma once

// Rotary positions over three axes (temporal, height, width). A text token has one value on all
// three; an image token has its frame, row and column counted from where the image starts. The
// frequency slots are shared among the axes in an interleaved pattern: slot j belongs to the
// height axis when j = 1 + 3k (k below its section), to the width axis when j = 2 + 3k, and
// otherwise to the temporal axis. Immutable after construction; any thread may use it.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "KORVELArray/Module.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

// One image's patch grid before spatial merging; every size above zero.
struct Qwen4ExpVisionGrid {
    std::int64_t temporal = 1;
    std::int64_t height = 1;
    std::int64_t width = 1;

    friend bool operator==(const Qwen4ExpVisionGrid&, const Qwen4ExpVisionGrid&) = default;
};

// A prompt whose image tokens do not match its images.
class Qwen4ExpMRoPEPositionError final : public Error {
public:
    enum class Case { missingImageMarker, imageMarkerCountMismatch, missingVisionStart };

    static Qwen4ExpMRoPEPositionError missingImageMarker(std::int64_t imageIndex);
    static Qwen4ExpMRoPEPositionError imageMarkerCountMismatch(std::int64_t expected, std::int64_t actual);
    static Qwen4ExpMRoPEPositionError missingVisionStart();

    std::string description() const override;
    Case kind() const { return case_; }

    friend bool operator==(const Qwen4ExpMRoPEPositionError& a, const Qwen4ExpMRoPEPositionError& b) {
        return a.case_ == b.case_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    explicit Qwen4ExpMRoPEPositionError(Case kind) : case_(kind) {}

    Case case_;
    std::int64_t first_ = 0;   // the image index, or the expected count
    std::int64_t second_ = 0;  // the actual count
};

class Qwen4ExpMRoPE final : public mx::Module {
public:
    // Needs an even rotaryDim > 0 and three sections summing to rotaryDim / 2 (mx::ArrayError
    // otherwise). invFreq[j] = 1 / base^((j + j) / rotaryDim), in float32 with powf.
    Qwen4ExpMRoPE(std::int64_t rotaryDim, float base, std::vector<std::int64_t> mropeSections);

    // Positions [B, L] (the same on all axes) or [3, B, L] → (cos, sin), float32 [B, L, rotaryDim].
    std::pair<mx::Array, mx::Array> computeCosSin(const mx::Array& positionIDs) const;
    // x [B, heads, L, D ≥ rotaryDim] with positions [B or 1, L] or [3, B or 1, L]: the first
    // rotaryDim channels rotated in rotate-half form, computed in float32 and returned in x's
    // dtype; the other channels pass unchanged.
    mx::Array apply(const mx::Array& x, const mx::Array& positionIDs) const;
    // Heads normalised, then turned, in one pass: x [B, L, heads, D] (any strides), each head's
    // D channels normalised as mx::fast::rms_norm with the float32 [D] `weight` and rounded to
    // x's dtype, then rotated as apply does. Returns [B, heads, L, D] in x's dtype, the same
    // values as apply(swapaxes(rms_norm(x, weight, eps), 1, 2), positionIDs).
    mx::Array applyNormed(const mx::Array& x, const mx::Array& weight, float eps, const mx::Array& positionIDs) const;

    // int32 [3, 1, n] of offset … offset + n − 1 on every axis. Both ends must fit 32 bits
    // (mx::ArrayError otherwise).
    static mx::Array textPositionIDs(std::int64_t sequenceLength, std::int64_t offset);
    // int32 [3, 1, n] for a prompt whose images are each a vision-start token, then (after any
    // text) temporal × (height / m) × (width / m) image tokens. Throws Qwen4ExpMRoPEPositionError
    // when the image tokens do not match the grids; mx::ArrayError for broken preconditions
    // (merge size, grids, 32-bit ranges).
    static mx::Array multimodalPositionIDs(const std::vector<std::int32_t>& inputIDs, std::int32_t imageTokenID, std::int32_t visionStartTokenID,
                                           const std::vector<Qwen4ExpVisionGrid>& grids, std::int64_t spatialMergeSize, std::int64_t offset);

    std::int64_t rotaryDim() const { return rotaryDim_; }
    const std::vector<std::int64_t>& mropeSections() const { return mropeSections_; }
    const std::vector<float>& invFreq() const { return invFreq_; }
    // The position axis (0 temporal, 1 height, 2 width) that turns frequency slot j.
    std::int64_t axisOfSlot(std::int64_t slot) const { return axisOfSlot_[static_cast<std::size_t>(slot)]; }

private:
    static constexpr std::int64_t maximumDirectHalf = 512;
    static constexpr std::int64_t maximumDirectWidth = 2048;
    // apply for 16- and 32-bit floats in one pass over the rows, the same values as the array form.
    // With `normWeight`, each head's row is first normalised (float32 [D], see applyNormed).
    mx::Array applyDirectly(const mx::Array& x, const mx::Array& positionIDs, const float* normWeight = nullptr, float eps = 0) const;
    bool turnsDirectly(const mx::Array& x) const;
    // Throws mx::ArrayError unless x is [B, heads, L, D ≥ rotaryDim] and the positions fit it.
    void requireTurnable(const mx::Array& x, const mx::Array& positionIDs) const;

    std::int64_t rotaryDim_;
    std::vector<std::int64_t> mropeSections_;
    std::vector<float> invFreq_;
    std::vector<std::int64_t> axisOfSlot_;
    mx::Array heightSlots_;  // bool [half]
    mx::Array widthSlots_;   // bool [half]
};

}  // namespace korvel::brightarc
