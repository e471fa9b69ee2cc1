#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::models {

// The mixer of one Nemotron-H layer, by its character in "hybrid_override_pattern".
enum class NemotronHBlock : char {
    mamba = 'M',      // Mamba-2 selective state space ("mamba", "linear_attention" in list form)
    attention = '*',  // full causal attention without positions ("attention", "full_attention")
    moe = 'E',        // routed relu² experts with an optional shared expert ("moe")
    mlp = '-',        // a dense relu² block ("mlp")
};

// The sizes and switches of a Nemotron-H network, decoded from config.json. Every size is read
// from the file; the layer pattern (its length wins over "num_hidden_layers") comes from
// "hybrid_override_pattern" or the list "layers_block_type". Variants the network here does not
// compute (latent experts, group-limited routing, linear biases, other activations) are refused
// rather than ignored. Sizes that only one kind of layer reads are required when the pattern
// holds such a layer.
struct NemotronHConfiguration {
    std::int64_t vocabularySize = 0;
    std::int64_t hiddenSize = 0;
    std::vector<NemotronHBlock> layers;
    float layerNormEpsilon = 1e-5f;
    bool tieWordEmbeddings = false;

    // Mamba-2 mixers.
    std::int64_t mambaHeads = 0;           // H
    std::int64_t mambaHeadDimensions = 0;  // P
    std::int64_t stateSize = 0;            // N
    std::int64_t groups = 0;               // G: B/C groups, also the gated norm's groups
    std::int64_t convolutionKernel = 0;    // K
    bool convolutionBias = true;
    // dt is clipped to [timeStepMinimum, timeStepMaximum] ("time_step_limit"; by default (0, ∞)).
    float timeStepMinimum = 0;
    float timeStepMaximum = 0;  // set to +∞ by decode when the file gives no finite bound

    // Attention mixers.
    std::int64_t attentionHeads = 0;
    std::int64_t keyValueHeads = 0;
    std::int64_t headDimensions = 0;

    // Mixture-of-experts mixers.
    std::int64_t routedExperts = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t expertIntermediateSize = 0;
    // The shared expert's width; none when "n_shared_experts" is null, absent or 0.
    std::optional<std::int64_t> sharedExpertIntermediateSize;
    float routedScalingFactor = 1;
    bool normalizeTopKProbabilities = true;

    // Dense "-" mixers.
    std::int64_t intermediateSize = 0;

    std::int64_t mambaInnerSize() const { return mambaHeads * mambaHeadDimensions; }
    std::int64_t convolutionChannels() const { return mambaInnerSize() + 2 * groups * stateSize; }
    std::int64_t inputProjectionRows() const { return mambaInnerSize() + convolutionChannels() + mambaHeads; }
    std::int64_t count(NemotronHBlock block) const;
    // The layers as pattern characters ("M*EM*E-").
    std::string pattern() const;

    // Throws ModelLoadingError (`invalidFile`, naming config.json, its detail naming the key) for
    // a missing or malformed size, sizes that do not fit together, an unknown layer kind, or a
    // variant that is refused.
    static NemotronHConfiguration decode(const nlohmann::json& configuration);
};

}  // namespace korvel::models
