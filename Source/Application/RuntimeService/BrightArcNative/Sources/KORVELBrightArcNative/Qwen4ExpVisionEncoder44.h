#pragma once

// The vision tower: a patch convolution, a learned 48 × 48 position table resampled to the
// image's patch grid, pre-norm transformer blocks with two-dimensional rotary angles and full
// attention over one image's patches, and a merger that fuses each m × m window of patches into
// one row of the text model's width. Patches run window by window throughout (windows of m × m
// in row-major order, row-major inside a window), which is the order the merger needs. Weights
// are fixed after loading; `encode` keeps no state, so one encoder may serve one call at a time
// from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "KORVELArray/Linear.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

class Qwen4ExpVisionPatchEmbed44 final : public mx::Module {
public:
    // "proj": a 3-D convolution of 3 channels to hidden, kernel and stride [T, p, p], with bias.
    explicit Qwen4ExpVisionPatchEmbed44(const Qwen4ExpVisionConfiguration& configuration);
    // Pixels [B, T, H, W, 3] → [B, gH · gW, hidden] in window order.
    mx::Array operator()(const mx::Array& pixels) const;

private:
    std::int64_t mergeSize_;
    std::int64_t hiddenSize_;
};

class Qwen4ExpVisionAttention44 final : public mx::Module {
public:
    // "qkv" (hidden → 3 · hidden) and "proj" (hidden → hidden), both with bias.
    explicit Qwen4ExpVisionAttention44(const Qwen4ExpVisionConfiguration& configuration);
    // x [B, N, hidden] with rotary angles [N, headDim / 2] → [B, N, hidden]; no mask.
    mx::Array operator()(const mx::Array& x, const mx::Array& rotary) const;

private:
    std::int64_t heads_;
    std::int64_t headDim_;
    float scale_;
};

class Qwen4ExpVisionMLP44 final : public mx::Module {
public:
    // "linear_fc1" (hidden → intermediate) and "linear_fc2" (back), with bias; GELU (tanh) between.
    explicit Qwen4ExpVisionMLP44(const Qwen4ExpVisionConfiguration& configuration);
    mx::Array operator()(const mx::Array& x) const;
};

class Qwen4ExpVisionBlock44 final : public mx::Module {
public:
    // "attn", "mlp", "norm1", "norm2" (layer norms, eps 1e-6).
    explicit Qwen4ExpVisionBlock44(const Qwen4ExpVisionConfiguration& configuration);
    mx::Array operator()(const mx::Array& x, const mx::Array& rotary) const;
    // "attention", "after_attention", "mlp", "output".
    std::map<std::string, mx::Array> forwardTrace(const mx::Array& x, const mx::Array& rotary) const;
};

class Qwen4ExpVisionMerger44 final : public mx::Module {
public:
    // "norm" (over hidden, eps 1e-6), "linear_fc1" (hidden · m² → hidden · m²), "linear_fc2"
    // (→ out_hidden_size), with bias; exact GELU between.
    explicit Qwen4ExpVisionMerger44(const Qwen4ExpVisionConfiguration& configuration);
    // [B, N, hidden] in window order → [B, N / m², out].
    mx::Array operator()(const mx::Array& x) const;

private:
    std::int64_t mergedDimension_;
};

class Qwen4ExpVisionEncoder44 final : public mx::Module {
public:
    static constexpr std::int64_t positionTableRows = 2304;

    // Children "patch_embed", "blocks" (depth of them), "merger"; parameter "pos_embed" float32
    // [2304, hidden]. Throws BrightArcVisionError44 invalidConfiguration for sizes it cannot build
    // (no heads, heads that do not divide the width, a patch or MLP width below 1, a merge size
    // other than 2).
    explicit Qwen4ExpVisionEncoder44(const Qwen4ExpVisionConfiguration& configuration);

    // Pixels [B, T, H, W, 3] (H and W multiples of p · m) → [B · N / m², out], evaluated. Checks
    // the pixels first (BrightArcVisionError44 invalidPixelShape, neither hook called), then
    // announces gH · gW · (32 · hidden + 8 · intermediate) bytes once, then encodes the images one
    // at a time, checking `stop` and calling `safetyCheck` before each image and each block and
    // after each image, clearing the array library's buffer cache after each image. Errors of the
    // hooks, and CancellationError, end it with no result.
    mx::Array encode(const mx::Array& pixels, const BeforeAllocation& beforeAllocation, const std::function<void()>& safetyCheck,
                     std::stop_token stop = {}) const;
    // The network on the whole batch, without checks or hooks: [B, N / m², out].
    mx::Array operator()(const mx::Array& pixels) const;
    // "patch_embed", "position_embed", "pre_block", "block_<n>_<key>" and "block_<n>", "output".
    std::map<std::string, mx::Array> forwardTrace(const mx::Array& pixels) const;

    // The position table resampled bilinearly to a gH × gW grid, [1, gH · gW, hidden] float32 in
    // window order.
    mx::Array positionEmbeddings(std::int64_t gridHeight, std::int64_t gridWidth) const;
    // The rotary angles of a gH × gW grid, [gH · gW, 2 · ⌈headDim / 4⌉]: height angles, then width.
    mx::Array rotaryAngles(std::int64_t gridHeight, std::int64_t gridWidth) const;

    // 32 · hidden + 8 · intermediate, the activation bytes one patch asks for; nothing when that
    // does not fit a signed 64-bit count.
    static std::optional<std::int64_t> bytesPerPatch(const Qwen4ExpVisionConfiguration& configuration);

    const Qwen4ExpVisionConfiguration& configuration() const { return configuration_; }

private:
    Qwen4ExpVisionConfiguration configuration_;
    std::int64_t rotaryDim_;
};

}  // namespace korvel::brightarc
