#pragma once

// Several linear layers over the same input fused into one whose output is theirs side by side,
// so one product replaces several. Quantised layers fuse their packed words, scales and offsets
// unchanged: nothing is dequantised, so the fused layer computes exactly the products of its
// parts.

#include <memory>
#include <optional>
#include <vector>

#include "KORVELArray/Linear.h"
#include "KORVELArray/Quantized.h"

namespace korvel::brightarc {

// The fused layer of `layers`, in the order of their outputs. Needs at least two layers with one
// input width, either all plain or all quantised with one group size, bit width and mode;
// otherwise throws mx::ArrayError.
std::shared_ptr<mx::Linear> qwen4ExpFuseLinear(const std::vector<std::shared_ptr<mx::Linear>>& layers);


// The packed weights of layers that are all packed affine layers without bias, in order; nothing
// when any other layer is among them.
std::vector<mx::QuantizedMatrix> qwen4ExpPackedLayers(const std::vector<const mx::Linear*>& layers);

// The products of `x` with several layers that read it, in order: packed affine layers without
// bias run as one product whose rows are spread over the pool together (nothing concatenated);
// any other mix runs layer by layer. Same results as calling each layer.
std::vector<mx::Array> qwen4ExpSharedInputProducts(const mx::Array& x, const std::vector<const mx::Linear*>& layers);

// The fused bias: none when no layer has one, otherwise each layer's bias in order, a layer
// without one contributing float32 zeros of its output width.
std::optional<mx::Array> qwen4ExpFusedLinearBias(const std::vector<std::shared_ptr<mx::Linear>>& layers);

}  // namespace korvel::brightarc
