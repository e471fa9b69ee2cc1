/*
 * Joins linear layers that read the same input, in two ways. qwen4ExpFuseLinear builds one new
 * layer by stacking the parameters along the output axis, after checking that the layers agree,
 * and takes its bias from qwen4ExpFusedLinearBias. qwen4ExpSharedInputProducts leaves the layers
 * as they are and multiplies them together when qwen4ExpPackedLayers accepts them all, or else one
 * by one.
 */
#include "KORVELBrightArcNative/Qwen4ExpLinearFusion.h"

#include "KORVELArray/Ops.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Axis 0 of each parameter runs over outputs, so layers with 8 and 4 outputs stack to 12 rows in
// layer order.
Array concatenated(const std::vector<std::shared_ptr<Linear>>& layers, const char* key) {
    std::vector<Array> parts;
    parts.reserve(layers.size());
    for (const auto& layer : layers) parts.push_back(layer->parameter(key));
    return concatenate(parts, 0);
}

}  // namespace

std::vector<QuantizedMatrix> qwen4ExpPackedLayers(const std::vector<const Linear*>& layers) {
    std::vector<QuantizedMatrix> packed;
    for (const Linear* layer : layers) {
        const auto* quantized = dynamic_cast<const QuantizedLinear*>(layer);
        // "bias" is the vector added to the product, while "biases" are the quantisation offsets.
        // One unsuitable layer discards those already collected, so the result is all or nothing.
        if (quantized == nullptr || quantized->hasParameter("bias") || quantized->settings().mode != QuantizationMode::affine) return {};
        packed.push_back(quantized->packed());
    }
    return packed;
}

std::vector<Array> qwen4ExpSharedInputProducts(const Array& x, const std::vector<const Linear*>& layers) {
    const std::vector<QuantizedMatrix> packed = qwen4ExpPackedLayers(layers);
    // An empty list means the layers do not qualify, and each then runs its own call operator.
    if (!packed.empty()) return quantized_matmul_many(x, packed);
    std::vector<Array> results;
    for (const Linear* layer : layers) results.push_back((*layer)(x));
    return results;
}

std::optional<Array> qwen4ExpFusedLinearBias(const std::vector<std::shared_ptr<Linear>>& layers) {
    bool anyBias = false;
    for (const auto& layer : layers) anyBias = anyBias || layer->hasParameter("bias");
    if (!anyBias) return std::nullopt;
    std::vector<Array> parts;
    for (const auto& layer : layers) {
        // Packing shortens only the last axis, so shape(0) is the output count for quantised
        // weights too. The zeros keep later layers' bias entries lined up with their outputs.
        parts.push_back(layer->hasParameter("bias") ? layer->parameter("bias") : zeros({layer->parameter("weight").shape(0)}, Dtype::float32));
    }
    return concatenate(parts, 0);
}

std::shared_ptr<Linear> qwen4ExpFuseLinear(const std::vector<std::shared_ptr<Linear>>& layers) {
    qwen4ExpRequire(layers.size() >= 2, "Fusing linear layers needs at least two of them.");
    // A null first layer just gives a null pointer here and is refused in the loop's first round.
    const auto* firstQuantised = dynamic_cast<const QuantizedLinear*>(layers.front().get());
    std::int64_t outputs = 0;
    for (const auto& layer : layers) {
        qwen4ExpRequire(layer != nullptr, "Fusing linear layers needs layers, not empty places.");
        const auto* quantised = dynamic_cast<const QuantizedLinear*>(layer.get());
        qwen4ExpRequire((quantised == nullptr) == (firstQuantised == nullptr), "Plain and quantised linear layers cannot be fused together.");
        if (quantised != nullptr) {
            const QuantizationSettings& a = quantised->settings();
            const QuantizationSettings& b = firstQuantised->settings();
            qwen4ExpRequire(a.groupSize == b.groupSize && a.bits == b.bits && a.mode == b.mode,
                            "Quantised linear layers fuse only with one group size, bit width and mode.");
            qwen4ExpRequire(quantised->hasParameter("biases") == firstQuantised->hasParameter("biases"),
                            "Quantised linear layers fuse only when all or none carry quantisation offsets.");
        }
        qwen4ExpRequire(layer->inputDimensions() == layers.front()->inputDimensions(), "Fused linear layers must share one input width.");
        outputs += layer->outputDimensions();
    }
    // Must follow the loop, because this call uses every layer without a null check.
    const std::optional<Array> bias = qwen4ExpFusedLinearBias(layers);
    ParameterMap fused{{"weight", concatenated(layers, "weight")}};
    if (bias) fused.emplace("bias", *bias);
    std::shared_ptr<Linear> result;
    if (firstQuantised != nullptr) {
        fused.emplace("scales", concatenated(layers, "scales"));
        if (firstQuantised->hasParameter("biases")) fused.emplace("biases", concatenated(layers, "biases"));
        result = std::make_shared<QuantizedLinear>(layers.front()->inputDimensions(), outputs, bias.has_value(), firstQuantised->settings());
    } else {
        result = std::make_shared<Linear>(layers.front()->inputDimensions(), outputs, bias.has_value());
    }
    // The new layer was built only for its widths and settings; its parameters are now replaced by
    // the joined ones.
    result->update(fused);
    return result;
}

}  // namespace korvel::brightarc
