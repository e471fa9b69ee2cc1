#pragma once

#include "KORVELArray/Linear.h"
#include "KORVELArray/Quantized.h"

namespace korvel::mx {

// The layout of one quantised layer.
struct QuantizationSettings {
    int groupSize = 64;
    int bits = 4;
    QuantizationMode mode = QuantizationMode::affine;
};

// A Linear whose weight is held packed: "weight" uint32 [output, input·bits/32], "scales"
// bfloat16 [output, input/groupSize], "biases" of the same shape in affine mode (none in the
// microscaling modes) and, when asked for, "bias" bfloat16 [output]. All start as placeholder
// zeros (no memory) for a checkpoint to fill and are frozen (never trainable). A layer can be built in any mode, but only
// affine layers compute; the others throw ArrayError when called. It is a Linear, so it takes a
// plain layer's place through `Module::replaceChild`.
class QuantizedLinear : public Linear {
public:
    // Throws ArrayError when the input width does not divide by the group size or input·bits by
    // 32, or the bit width is not one of 2, 3, 4, 5, 6, 8.
    QuantizedLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, bool bias, QuantizationSettings settings);
    // The layer's weight (and bias) quantised.
    static std::shared_ptr<QuantizedLinear> from_linear(const Linear& linear, QuantizationSettings settings = {});

    Array operator()(const Array& x) const override;
    std::int64_t inputDimensions() const override;
    std::int64_t outputDimensions() const override;
    const QuantizationSettings& settings() const { return settings_; }
    // The packed weight as an operand of `quantized_matmul_many`, for layers that share an input
    // (a "bias", if the layer has one, is left to the caller).
    QuantizedMatrix packed() const;

private:
    QuantizationSettings settings_;
};

// An Embedding whose table is held packed like QuantizedLinear's weight. Looking ids up gathers
// and dequantises only their rows; `as_linear` is the quantised product with the table.
class QuantizedEmbedding : public Embedding {
public:
    QuantizedEmbedding(std::int64_t count, std::int64_t dimensions, QuantizationSettings settings);
    static std::shared_ptr<QuantizedEmbedding> from_embedding(const Embedding& embedding, QuantizationSettings settings = {});

    Array operator()(const Array& ids) const override;
    Array as_linear(const Array& x) const override;
    std::int64_t dimensions() const;
    const QuantizationSettings& settings() const { return settings_; }
    // The packed table as an operand of `quantized_matmul_many`.
    QuantizedMatrix packed() const;

private:
    QuantizationSettings settings_;
};

}  // namespace korvel::mx
