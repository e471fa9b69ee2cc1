/*
 * Maps each decoder layer of a text configuration to its attention kind and answers lookups by
 * layer number. The constructor walks the configuration's layer types once, in order, so a
 * position in attentionKinds is the 0-based layer number that kind and the index lists use. The
 * two text functions convert between these kinds and the configuration's spelling.
 */
#include "KORVELBrightArcNative/Qwen4ExpCachePlan.h"

#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

namespace {

// Gives ascending layer numbers: kinds linear, sparse, linear give [0, 2] for linear and [1] for
// sparse. No match gives an empty list.
std::vector<std::int64_t> indicesOf(const std::vector<Qwen4ExpAttentionKind>& kinds, Qwen4ExpAttentionKind wanted) {
    std::vector<std::int64_t> indices;
    for (std::size_t layer = 0; layer < kinds.size(); ++layer) {
        if (kinds[layer] == wanted) indices.push_back(static_cast<std::int64_t>(layer));
    }
    return indices;
}

}  // namespace

std::string_view rawValue(Qwen4ExpAttentionKind kind) {
    return kind == Qwen4ExpAttentionKind::linearAttention ? "linear_attention" : "full_attention";
}

std::optional<Qwen4ExpAttentionKind> qwen4ExpAttentionKindFromRaw(std::string_view text) {
    if (text == "linear_attention") return Qwen4ExpAttentionKind::linearAttention;
    if (text == "full_attention") return Qwen4ExpAttentionKind::sparseAttention;
    // The match is exact, so different case or stray spaces also give nothing.
    return std::nullopt;
}

Qwen4ExpCachePlan::Qwen4ExpCachePlan(const Qwen4ExpTextConfiguration& configuration) {
    for (const auto type : configuration.layerTypes) {
        attentionKinds.push_back(type == Qwen4ExpTextConfiguration::LayerType::linearAttention ? Qwen4ExpAttentionKind::linearAttention
                                                                                             : Qwen4ExpAttentionKind::sparseAttention);
    }
}

Qwen4ExpAttentionKind Qwen4ExpCachePlan::kind(std::int64_t layer) const {
    // The negative test must come before the cast to size_t, which would turn -1 into a huge
    // index.
    if (layer < 0 || layer >= count()) {
        qwen4ExpPreconditionFailure("The cache plan has no layer " + std::to_string(layer) + " among its " + std::to_string(count()) + ".");
    }
    return attentionKinds[static_cast<std::size_t>(layer)];
}

std::vector<std::int64_t> Qwen4ExpCachePlan::linearLayerIndices() const { return indicesOf(attentionKinds, Qwen4ExpAttentionKind::linearAttention); }

std::vector<std::int64_t> Qwen4ExpCachePlan::sparseLayerIndices() const { return indicesOf(attentionKinds, Qwen4ExpAttentionKind::sparseAttention); }

}  // namespace korvel::brightarc
