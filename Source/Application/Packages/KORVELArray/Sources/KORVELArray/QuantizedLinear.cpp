/*
 * Layers that keep their weight matrix as packed integer codes with a scale per group, and in
 * affine mode a bias per group too. The constructors check the settings and register placeholder
 * parameters of the packed shapes; the from_ factories then quantise a float layer's weight and
 * put the results in their place. Calls read the current parameters and pass them to the quantised
 * kernels together with the group size, bits and mode in settings_, so the arrays and those
 * settings must describe the same encoding.
 */
#include "KORVELArray/QuantizedLinear.h"

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Selection.h"

namespace korvel::mx {

namespace {

// Registers the zero-filled packed table of `rows` × `columns` values.
struct PackedShapes {
    Shape weight;
    Shape scales;
};

// Turns the logical size of a table into its stored shapes, and throws ArrayError for sizes that
// cannot be packed.
PackedShapes packedShapes(std::int64_t rows, std::int64_t columns, const QuantizationSettings& settings) {
    const int bits = settings.bits;
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) {
        throw ArrayError("A quantised layer cannot hold " + std::to_string(bits) + "-bit codes (2, 3, 4, 5, 6 or 8).");
    }
    // The group size is tested first because the remainder after it would otherwise divide by
    // zero. The word test matters for small groups: 8 columns in groups of 8 at 3 bits make 24
    // bits, which is no whole word.
    if (settings.groupSize < 1 || rows < 0 || columns < 0 || columns % settings.groupSize != 0 || (columns * bits) % 32 != 0) {
        throw ArrayError("A quantised layer of width " + std::to_string(columns) + " needs a width that divides by the group size " +
                         std::to_string(settings.groupSize) + " and fills whole 32-bit words at " + std::to_string(bits) + " bits.");
    }
    // For example, 10 rows of 512 columns at 4 bits in groups of 64 give codes [10, 64] and scales
    // [10, 8].
    return {{rows, columns * bits / 32}, {rows, columns / settings.groupSize}};
}

// Modes without biases have no such parameter, so an empty Array takes its place in the kernel
// calls.
Array affineBiases(const Module& module) {
    return module.hasParameter("biases") ? module.parameter("biases") : Array();
}

}  // namespace

QuantizedLinear::QuantizedLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, bool bias,
                                 QuantizationSettings settings)
    : settings_(settings) {
    // Computed before anything is registered, so bad settings throw first. The arguments swap
    // because the table is [output, input].
    const PackedShapes shapes = packedShapes(outputDimensions, inputDimensions, settings);
    registerParameter("weight", placeholder(shapes.weight, Dtype::uint32));
    registerParameter("scales", placeholder(shapes.scales, Dtype::bfloat16));
    // These are the per-group offsets of the encoding; "bias" below is the layer's own additive
    // term, one value per output.
    if (settings.mode == QuantizationMode::affine) registerParameter("biases", placeholder(shapes.scales, Dtype::bfloat16));
    if (bias) registerParameter("bias", placeholder({outputDimensions}, Dtype::bfloat16));
    freeze();
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::from_linear(const Linear& linear, QuantizationSettings settings) {
    const Array& weight = linear.parameter("weight");
    // The float weight is [output, input], so its second axis is the layer's input width.
    auto layer = std::make_shared<QuantizedLinear>(weight.shape(1), weight.shape(0), linear.hasParameter("bias"), settings);
    const QuantizedWeight packed = quantize(weight, settings.groupSize, settings.bits, settings.mode);
    layer->setParameter("weight", packed.weight);
    layer->setParameter("scales", packed.scales);
    layer->setParameter("biases", packed.biases);
    if (linear.hasParameter("bias")) layer->setParameter("bias", linear.parameter("bias"));
    return layer;
}

Array QuantizedLinear::operator()(const Array& x) const {
    const Array y = quantized_matmul(x, parameter("weight"), parameter("scales"), affineBiases(*this), true,
                                     settings_.groupSize, settings_.bits, settings_.mode);
    if (hasParameter("bias")) return add(y, parameter("bias"));
    return y;
}

// The matrix's layout field stays empty here; withCheckedLayout is what fills it.
QuantizedMatrix QuantizedLinear::packed() const {
    return {parameter("weight"), parameter("scales"), affineBiases(*this), settings_.groupSize, settings_.bits, settings_.mode};
}

// Undoes the packing: 64 words at 4 bits are 64 · 32 / 4 = 512 inputs.
std::int64_t QuantizedLinear::inputDimensions() const { return parameter("weight").shape(1) * 32 / settings_.bits; }
std::int64_t QuantizedLinear::outputDimensions() const { return parameter("weight").shape(0); }

QuantizedEmbedding::QuantizedEmbedding(std::int64_t count, std::int64_t dimensions, QuantizationSettings settings)
    : settings_(settings) {
    const PackedShapes shapes = packedShapes(count, dimensions, settings);
    registerParameter("weight", placeholder(shapes.weight, Dtype::uint32));
    registerParameter("scales", placeholder(shapes.scales, Dtype::bfloat16));
    if (settings.mode == QuantizationMode::affine) registerParameter("biases", placeholder(shapes.scales, Dtype::bfloat16));
    freeze();
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::from_embedding(const Embedding& embedding, QuantizationSettings settings) {
    const Array& weight = embedding.parameter("weight");
    auto layer = std::make_shared<QuantizedEmbedding>(weight.shape(0), weight.shape(1), settings);
    const QuantizedWeight packed = quantize(weight, settings.groupSize, settings.bits, settings.mode);
    layer->setParameter("weight", packed.weight);
    layer->setParameter("scales", packed.scales);
    layer->setParameter("biases", packed.biases);
    return layer;
}

Array QuantizedEmbedding::operator()(const Array& ids) const {
    // Only the looked-up rows are gathered and dequantised, never the whole table.
    const Array flat = reshape(ids, {ids.size()});
    const Array biases = affineBiases(*this);
    // Codes, scales and biases are taken with the same flat ids, so each row keeps its own scales;
    // a repeated id is simply decoded again. Empty biases are passed on without a lookup.
    const Array rows = dequantize(take(parameter("weight"), flat, 0), take(parameter("scales"), flat, 0),
                                  biases.valid() ? take(biases, flat, 0) : biases, settings_.groupSize, settings_.bits,
                                  settings_.mode);
    // Ids of shape [2, 3] with 512 dimensions decode to [6, 512] and return as [2, 3, 512].
    Shape shape = ids.shape();
    shape.push_back(dimensions());
    return reshape(rows, shape);
}

// Uses the table as an output projection: x [..., dimensions] gives one score per table row, [...,
// count], without dequantising the table into an array first.
Array QuantizedEmbedding::as_linear(const Array& x) const {
    return quantized_matmul(x, parameter("weight"), parameter("scales"), affineBiases(*this), true, settings_.groupSize,
                            settings_.bits, settings_.mode);
}

QuantizedMatrix QuantizedEmbedding::packed() const {
    return {parameter("weight"), parameter("scales"), affineBiases(*this), settings_.groupSize, settings_.bits, settings_.mode};
}

std::int64_t QuantizedEmbedding::dimensions() const { return parameter("weight").shape(1) * 32 / settings_.bits; }

}  // namespace korvel::mx
