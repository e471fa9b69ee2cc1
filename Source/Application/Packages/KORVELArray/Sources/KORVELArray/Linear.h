#pragma once

#include <array>

#include "KORVELArray/Module.h"

namespace korvel::mx {

// y = x · weightᵀ + bias. Parameters "weight" [output, input] and, when asked for, "bias"
// [output]; both start as float32 placeholder zeros (no memory) until a checkpoint fills them.
class Linear : public Module {
public:
    Linear(std::int64_t inputDimensions, std::int64_t outputDimensions, bool bias = true);

    virtual Array operator()(const Array& x) const;
    virtual std::int64_t inputDimensions() const;
    virtual std::int64_t outputDimensions() const;

protected:
    // For subclasses that register their own parameters (a quantised layer's packed weight).
    Linear() = default;
};

// 1-D convolution over [N, L, input] (channels last, cross-correlation as `conv1d` computes it):
// "weight" [output, kernelSize, input / groups] and, when asked for, "bias" [output], float32
// placeholder zeros until a checkpoint fills them. groups = input = output is a depthwise
// convolution.
class Conv1d : public Module {
public:
    // Throws ArrayError unless groups ≥ 1 divides both channel counts and the sizes are positive.
    Conv1d(std::int64_t inputChannels, std::int64_t outputChannels, std::int64_t kernelSize, int stride = 1, int padding = 0,
           int dilation = 1, int groups = 1, bool bias = true);

    Array operator()(const Array& x) const;

private:
    int stride_;
    int padding_;
    int dilation_;
    int groups_;
};

// Layer normalisation over the last axis with eps: "weight" and "bias" [dimensions] (float32
// placeholder zeros until a checkpoint fills them) when `affine`, none otherwise.
class LayerNorm : public Module {
public:
    // Throws ArrayError for a width below 1.
    explicit LayerNorm(std::int64_t dimensions, float eps = 1e-5f, bool affine = true);

    // x [..., dimensions] → the same shape and dtype (computed in float32).
    Array operator()(const Array& x) const;

private:
    float eps_;
};

// 3-D patch convolution over [N, D, H, W, input] (channels last, as `conv3d` computes it) with
// the stride equal to the kernel: "weight" [output, kD, kH, kW, input] and, when asked for,
// "bias" [output], float32 placeholder zeros until a checkpoint fills them.
class Conv3d : public Module {
public:
    // Throws ArrayError for sizes below 1.
    Conv3d(std::int64_t inputChannels, std::int64_t outputChannels, const std::array<int, 3>& kernelSize, bool bias = true);

    Array operator()(const Array& x) const;

private:
    std::array<int, 3> kernel_;
};

// Rows of "weight" [count, dimensions] picked by integer ids of any shape; the result has the
// ids' shape plus the dimension axis. The table starts as float32 placeholder zeros.
class Embedding : public Module {
public:
    Embedding(std::int64_t count, std::int64_t dimensions);

    virtual Array operator()(const Array& ids) const;
    // x · weightᵀ: the table used as an output projection tied to the embedding.
    virtual Array as_linear(const Array& x) const;

protected:
    Embedding() = default;
};

}  // namespace korvel::mx
