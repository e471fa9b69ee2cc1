#pragma once

// The two kinds of BrightArc decoder layer as the cache machinery names them, and the kind of
// every layer of a configuration. A full-attention layer is a sparse-attention layer.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"

namespace korvel::brightarc {

enum class Qwen4ExpAttentionKind { linearAttention, sparseAttention };

// "linear_attention", "full_attention": the layer-type texts of config.json.
std::string_view rawValue(Qwen4ExpAttentionKind kind);
std::optional<Qwen4ExpAttentionKind> qwen4ExpAttentionKindFromRaw(std::string_view text);

struct Qwen4ExpCachePlan {
    std::vector<Qwen4ExpAttentionKind> attentionKinds;  // one per decoder layer, in order

    Qwen4ExpCachePlan() = default;
    explicit Qwen4ExpCachePlan(const Qwen4ExpTextConfiguration& configuration);

    std::int64_t count() const { return static_cast<std::int64_t>(attentionKinds.size()); }
    // Throws mx::ArrayError for an index outside 0 … count − 1.
    Qwen4ExpAttentionKind kind(std::int64_t layer) const;
    std::vector<std::int64_t> linearLayerIndices() const;
    std::vector<std::int64_t> sparseLayerIndices() const;

    friend bool operator==(const Qwen4ExpCachePlan&, const Qwen4ExpCachePlan&) = default;
};

}  // namespace korvel::brightarc
