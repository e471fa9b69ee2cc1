#pragma once

// The quantised building blocks every projection of the network is made from: the linear-layer
// factory and an embedding table held packed. Layers are built with zero placeholders of the
// checkpoint's shapes; the loaders' verified updates fill them.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "KORVELArray/QuantizedLinear.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELModels/SwitchLayers.h"

namespace korvel::brightarc {

// A group-quantised embedding table: "weight" uint32 [count, dimensions·bits/32], "scales"
// bfloat16 [count, dimensions/groupSize] and, in affine mode only, "biases" of the same shape,
// all frozen zeros until the checkpoint fills them. Ids of any shape gather and dequantise only
// their rows. Only affine tables compute; the others throw mx::ArrayError when used.
class Qwen4ExpPrequantizedEmbedding final : public mx::QuantizedEmbedding {
public:
    // Needs dimensions divisible by the group size and dimensions·bits by 32 (without overflow);
    // otherwise throws mx::ArrayError.
    Qwen4ExpPrequantizedEmbedding(std::int64_t embeddingCount, std::int64_t dimensions, const Qwen4ExpQuantizationSpec& quantization);

    // (rows, dimensions) as the packed weight gives them.
    std::pair<std::int64_t, std::int64_t> shape() const;
    // x [..., dimensions] → [..., count]: the table as an output projection tied to the embedding.
    mx::Array asLinear(const mx::Array& x) const { return as_linear(x); }
    const Qwen4ExpQuantizationSpec& quantization() const { return quantization_; }

private:
    Qwen4ExpQuantizationSpec quantization_;
};

// Zeros bfloat16 [output, input / groupSize]; the input width must divide by the group size
// (otherwise mx::ArrayError).
mx::Array qwen4ExpQuantizedScales(std::int64_t outputDimensions, std::int64_t inputDimensions, const Qwen4ExpQuantizationSpec& quantization);

// Every projection of the network. Without a quantisation, a plain mx::Linear in → out ("weight"
// [out, in], "bias" [out] when asked). With one, an mx::QuantizedLinear with zero placeholders:
// "weight" uint32 [out, in·bits/32], "scales" bfloat16, "biases" bfloat16 in affine mode only,
// "bias" bfloat16 [out] when asked. Both map [..., in] to [..., out]. Throws mx::ArrayError when
// the quantisation's group size or the 32-bit packing does not divide the input width.
std::shared_ptr<mx::Linear> qwen4ExpLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, bool bias,
                                          const std::optional<Qwen4ExpQuantizationSpec>& quantization);

// The expert-stacked counterpart of qwen4ExpLinear (no bias): without a quantisation the model library's
// SwitchLinear ("weight" [E, out, in]), with one its packed form with the quantisation's group size, bits
// and mode. Throws mx::ArrayError when the group size or the packing does not divide the input
// width.
std::shared_ptr<models::SwitchLinear> qwen4ExpSwitchLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, std::int64_t numExperts,
                                                           const std::optional<Qwen4ExpQuantizationSpec>& quantization);

}  // namespace korvel::brightarc
