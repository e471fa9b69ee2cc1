/*
 * Holds a packed linear layer that is filled in one of two ways, by quantising a floating-point
 * weight or by adopting tensors that are packed already. Both constructors set their tensors by
 * name on the base class and freeze the layer last. Whether "biases" exists is the base class's
 * decision, so the constructors and the forward pass ask `hasParameter` instead of keeping a flag.
 */
#include "KORVELModelAdapters/KORVELNemotronBF16InputQuantizedLinear.h"

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Quantized.h"

namespace korvel::adapters {

namespace {

mx::QuantizationSettings settingsOf(int groupSize, int bits, mx::QuantizationMode mode) { return {groupSize, bits, mode}; }

// A row holds 32-bit words, so its input width is words * 32 / bits: a weight [128, 8] at 4 bits
// has 8 * 32 / 4 = 64 inputs.
std::int64_t packedInputWidth(const mx::Array& weight, int bits) {
    if (!weight.valid() || weight.ndim() != 2 || bits < 1) throw mx::ArrayError("A packed linear weight is [output, words].");
    return weight.shape(1) * 32 / bits;
}

}  // namespace

KORVELNemotronBF16InputQuantizedLinear::KORVELNemotronBF16InputQuantizedLinear(const mx::Array& weight, std::optional<mx::Array> bias,
                                                                               int groupSize, int bits, mx::QuantizationMode mode)
    : mx::QuantizedLinear(weight.shape(1), weight.shape(0), bias.has_value(), settingsOf(groupSize, bits, mode)) {
    const mx::QuantizedWeight packed = mx::quantize(weight, groupSize, bits, mode);
    setParameter("weight", packed.weight);
    setParameter("scales", packed.scales);
    if (hasParameter("biases")) setParameter("biases", packed.biases);
    if (bias) setParameter("bias", *bias);
    freeze();
}

KORVELNemotronBF16InputQuantizedLinear::KORVELNemotronBF16InputQuantizedLinear(const mx::Array& weight, std::optional<mx::Array> bias,
                                                                               const mx::Array& scales, const mx::Array& biases,
                                                                               int groupSize, int bits, mx::QuantizationMode mode)
    : mx::QuantizedLinear(packedInputWidth(weight, bits), weight.shape(0), bias.has_value(), settingsOf(groupSize, bits, mode)) {
    // There is one scale per group of inputs in a row: 64 inputs in groups of 64 need scales of
    // shape [output, 1].
    if (!scales.valid() || scales.ndim() != 2 || scales.shape(0) != weight.shape(0) ||
        scales.shape(1) * groupSize != packedInputWidth(weight, bits)) {
        throw mx::ArrayError("The scales of a packed linear layer do not fit its weight.");
    }
    setParameter("weight", weight);
    setParameter("scales", scales);
    // For a layer without a "biases" parameter the argument is neither checked nor stored.
    if (hasParameter("biases")) {
        if (!biases.valid() || biases.shape() != scales.shape()) throw mx::ArrayError("The biases of a packed linear layer do not fit its scales.");
        setParameter("biases", biases);
    }
    if (bias) setParameter("bias", *bias);
    freeze();
}

mx::Array KORVELNemotronBF16InputQuantizedLinear::operator()(const mx::Array& x) const {
    const mx::QuantizationSettings& s = settings();
    // An empty array stands for absent biases. The weight is stored as [output, input], so the
    // product uses its transpose, which the `true` below asks for.
    const mx::Array biases = hasParameter("biases") ? parameter("biases") : mx::Array();
    const mx::Array y = mx::quantized_matmul(mx::astype(x, mx::bfloat16), parameter("weight"), parameter("scales"), biases, true, s.groupSize,
                                             s.bits, s.mode);
    if (hasParameter("bias")) return mx::add(y, parameter("bias"));
    return y;
}

}  // namespace korvel::adapters
