/*
 * Implements the basic layers as modules that register named parameters when built and look them
 * up by name on each call. Constructors only fix shapes, with placeholders until real weights
 * arrive. An optional bias has no flag of its own: whether the parameter is registered decides
 * which branch a call takes. The calls hold no arithmetic themselves and pass the weights to the
 * array operations.
 */
#include "KORVELArray/Linear.h"

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Convolution.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Matmul.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Selection.h"

namespace korvel::mx {

Linear::Linear(std::int64_t inputDimensions, std::int64_t outputDimensions, bool bias) {
    // The weight is stored output first, so a layer from 3 to 5 features holds [5, 3] and is
    // transposed for each product.
    registerParameter("weight", placeholder({outputDimensions, inputDimensions}));
    if (bias) registerParameter("bias", placeholder({outputDimensions}));
}

Array Linear::operator()(const Array& x) const {
    const Array weightT = transpose(parameter("weight"));
    // `addmm` copies the bias into the result, repeated over the rows, and accumulates the product
    // onto it, which saves a separate addition pass.
    if (hasParameter("bias")) return addmm(parameter("bias"), x, weightT);
    return matmul(x, weightT);
}

// Both sizes come from the weight's current shape, so a subclass that stores its weight in another
// layout must override them.
std::int64_t Linear::inputDimensions() const { return parameter("weight").shape(1); }
std::int64_t Linear::outputDimensions() const { return parameter("weight").shape(0); }

Conv1d::Conv1d(std::int64_t inputChannels, std::int64_t outputChannels, std::int64_t kernelSize, int stride, int padding, int dilation,
               int groups, bool bias)
    : stride_(stride), padding_(padding), dilation_(dilation), groups_(groups) {
    // The test for `groups <= 0` comes before the remainders, which would otherwise divide by
    // zero.
    if (inputChannels <= 0 || outputChannels <= 0 || kernelSize <= 0 || groups <= 0 || inputChannels % groups != 0 ||
        outputChannels % groups != 0) {
        throw ArrayError("A 1-D convolution of " + std::to_string(inputChannels) + " to " + std::to_string(outputChannels) +
                         " channels, kernel " + std::to_string(kernelSize) + ", cannot have " + std::to_string(groups) + " groups.");
    }
    // Each filter sees only its own group's inputs: 8 to 16 channels in 4 groups gives a last axis
    // of 2.
    registerParameter("weight", placeholder({outputChannels, kernelSize, inputChannels / groups}));
    if (bias) registerParameter("bias", placeholder({outputChannels}));
}

Array Conv1d::operator()(const Array& x) const {
    const Array y = conv1d(x, parameter("weight"), stride_, padding_, dilation_, groups_);
    // Channels are the last axis, so a bias of [output] broadcasts without a reshape.
    if (hasParameter("bias")) return add(y, parameter("bias"));
    return y;
}

LayerNorm::LayerNorm(std::int64_t dimensions, float eps, bool affine) : eps_(eps) {
    if (dimensions < 1) throw ArrayError("A layer norm needs a width of at least 1, not " + std::to_string(dimensions) + ".");
    if (!affine) return;
    registerParameter("weight", placeholder({dimensions}));
    registerParameter("bias", placeholder({dimensions}));
}

Array LayerNorm::operator()(const Array& x) const {
    // A default-constructed `Array` stands for an absent parameter, which is how the layer without
    // `affine` reaches the same call.
    const Array weight = hasParameter("weight") ? parameter("weight") : Array();
    const Array bias = hasParameter("bias") ? parameter("bias") : Array();
    return fast::layer_norm(x, weight, bias, eps_);
}

Conv3d::Conv3d(std::int64_t inputChannels, std::int64_t outputChannels, const std::array<int, 3>& kernelSize, bool bias)
    : kernel_(kernelSize) {
    if (inputChannels < 1 || outputChannels < 1 || kernelSize[0] < 1 || kernelSize[1] < 1 || kernelSize[2] < 1) {
        throw ArrayError("A 3-D convolution needs channels and kernel sizes of at least 1.");
    }
    registerParameter("weight", placeholder({outputChannels, kernelSize[0], kernelSize[1], kernelSize[2], inputChannels}));
    if (bias) registerParameter("bias", placeholder({outputChannels}));
}

Array Conv3d::operator()(const Array& x) const {
    // `kernel_` is passed as the stride, so patches do not overlap: a 2 × 14 × 14 kernel turns 4 ×
    // 28 × 28 into 2 × 2 × 2.
    const Array y = conv3d(x, parameter("weight"), kernel_);
    if (hasParameter("bias")) return add(y, parameter("bias"));
    return y;
}

Embedding::Embedding(std::int64_t count, std::int64_t dimensions) {
    registerParameter("weight", placeholder({count, dimensions}));
}

// Picking along axis 0 replaces each id by its row: ids [2, 7] with width 64 give [2, 7, 64].
Array Embedding::operator()(const Array& ids) const { return take(parameter("weight"), ids, 0); }

// Uses the same parameter as the lookup, so new weights change both directions; the last axis goes
// from dimensions to count.
Array Embedding::as_linear(const Array& x) const { return matmul(x, transpose(parameter("weight"))); }

}  // namespace korvel::mx
