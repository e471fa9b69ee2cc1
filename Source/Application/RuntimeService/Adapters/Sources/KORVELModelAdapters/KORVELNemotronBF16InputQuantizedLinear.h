#pragma once

#include <optional>

#include "KORVELArray/QuantizedLinear.h"

namespace korvel::adapters {

// The library's quantised linear layer with one change: its forward pass first casts its input
// to bfloat16, then computes the ordinary quantised product (with the layer's scales and
// biases), so the product's result is bfloat16 too. The Nemotron adapter puts it in place of every
// Mamba output projection. Frozen like every packed layer; like every module, built by one owner
// and then computed with by any thread.
class KORVELNemotronBF16InputQuantizedLinear final : public mx::QuantizedLinear {
public:
    // From a floating-point weight [output, input], quantised here. Throws ArrayError for sizes
    // the quantisation refuses.
    KORVELNemotronBF16InputQuantizedLinear(const mx::Array& weight, std::optional<mx::Array> bias, int groupSize, int bits,
                                           mx::QuantizationMode mode);
    // From an already quantised weight: the layer holds these very tensors, not copies. Throws
    // ArrayError for shapes that do not fit each other.
    KORVELNemotronBF16InputQuantizedLinear(const mx::Array& weight, std::optional<mx::Array> bias, const mx::Array& scales,
                                           const mx::Array& biases, int groupSize, int bits, mx::QuantizationMode mode);

    mx::Array operator()(const mx::Array& x) const override;
};

}  // namespace korvel::adapters
