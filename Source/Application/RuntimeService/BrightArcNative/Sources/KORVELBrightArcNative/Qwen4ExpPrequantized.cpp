/*
 * Builds the network's embedding and linear layers either plain or already in packed quantised
 * form, depending on whether a quantisation is given. The quantised layers pass their packed width
 * through one shared check first, so a width that cannot be packed fails with a readable message
 * before the layer is constructed.
 */
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"

#include "KORVELArray/Creation.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

// Returns the width unchanged so that the check can sit inside a constructor argument. At 4 bits
// and group size 64, a width of 128 passes: two groups, 512 bits, 16 words. At 4 bits and group
// size 4, a width of 4 fails, as 16 bits fill only half a word.
std::int64_t packableWidth(std::int64_t dimensions, const Qwen4ExpQuantizationSpec& quantization) {
    const auto packedBits = checkedMultiply(dimensions, static_cast<std::int64_t>(quantization.bits));
    if (dimensions < 0 || dimensions % quantization.groupSize != 0 || !packedBits || *packedBits % 32 != 0) {
        qwen4ExpPreconditionFailure("A quantised table of width " + std::to_string(dimensions) + " needs a width divisible by the group size " +
                                    std::to_string(quantization.groupSize) + " that fills whole 32-bit words at " + std::to_string(quantization.bits) +
                                    " bits.");
    }
    return dimensions;
}

}  // namespace

Qwen4ExpPrequantizedEmbedding::Qwen4ExpPrequantizedEmbedding(std::int64_t embeddingCount, std::int64_t dimensions,
                                                             const Qwen4ExpQuantizationSpec& quantization)
    : QuantizedEmbedding(embeddingCount, packableWidth(dimensions, quantization), quantization.settings()), quantization_(quantization) {}

// The weight's second axis counts packed 32-bit words, so the logical width is recovered from the
// bits: 16 words at 4 bits give 16 · 32 / 4 = 128.
std::pair<std::int64_t, std::int64_t> Qwen4ExpPrequantizedEmbedding::shape() const {
    const mx::Array& weight = parameter("weight");
    return {weight.shape(0), weight.shape(1) * 32 / quantization_.bits};
}

// One scale per group in each output row: an input width of 128 with group size 64 gives two
// columns.
mx::Array qwen4ExpQuantizedScales(std::int64_t outputDimensions, std::int64_t inputDimensions, const Qwen4ExpQuantizationSpec& quantization) {
    if (outputDimensions < 0 || inputDimensions < 0 || inputDimensions % quantization.groupSize != 0) {
        qwen4ExpPreconditionFailure("Quantisation scales of width " + std::to_string(inputDimensions) + " need a width divisible by the group size " +
                                    std::to_string(quantization.groupSize) + ".");
    }
    return mx::placeholder({outputDimensions, inputDimensions / quantization.groupSize}, mx::Dtype::bfloat16);
}

// Only the input width is checked, because each output's row of weights is packed along the input
// axis.
std::shared_ptr<mx::Linear> qwen4ExpLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, bool bias,
                                          const std::optional<Qwen4ExpQuantizationSpec>& quantization) {
    if (!quantization) return std::make_shared<mx::Linear>(inputDimensions, outputDimensions, bias);
    return std::make_shared<mx::QuantizedLinear>(packableWidth(inputDimensions, *quantization), outputDimensions, bias,
                                                 quantization->settings());
}

// Takes no bias option, unlike `qwen4ExpLinear`: both forms are built with false, so plain and
// quantised experts match in that respect.
std::shared_ptr<models::SwitchLinear> qwen4ExpSwitchLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, std::int64_t numExperts,
                                                           const std::optional<Qwen4ExpQuantizationSpec>& quantization) {
    if (!quantization) return std::make_shared<models::SwitchLinear>(inputDimensions, outputDimensions, numExperts, false);
    return std::make_shared<models::QuantizedSwitchLinear>(packableWidth(inputDimensions, *quantization), outputDimensions, numExperts, false,
                                                           quantization->settings());
}

}  // namespace korvel::brightarc
