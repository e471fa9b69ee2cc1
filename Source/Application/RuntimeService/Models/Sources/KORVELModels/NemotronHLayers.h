#pragma once

#include <memory>

#include "KORVELArray/Linear.h"
#include "KORVELArray/Module.h"
#include "KORVELModels/ArraysCache.h"
#include "KORVELModels/KVCache.h"
#include "KORVELModels/NemotronHConfiguration.h"
#include "KORVELModels/NemotronHMambaScan.h"
#include "KORVELModels/SharedInputProducts.h"
#include "KORVELModels/SwitchLayers.h"

namespace korvel::models {

// The mixers of the Nemotron-H network, one per layer, under the checkpoint keys of the
// published conversions. Each is built with placeholder parameters; `resolve` (run by the model
// after its parameters are in, and again after a child module was replaced) looks its layers up
// and converts the small float weights to float32 once, so that a forward pass does neither. The
// call operators take the layer's normed input [B, L, d] float32 and change no module state.

// An RMS norm's scale: "weight" [width].
class NemotronHNorm final : public mx::Module {
public:
    explicit NemotronHNorm(std::int64_t width);
};

// The Mamba-2 mixer: "in_proj", "conv1d" (depthwise, weight [C, K, 1]), "dt_bias", "A_log",
// "D", "norm" (the gated norm's weight [d_in]) and "out_proj".
class NemotronHMambaMixer final : public mx::Module {
public:
    explicit NemotronHMambaMixer(const NemotronHConfiguration& configuration);

    void resolve();
    // Continues the sequence held by `cache` (whose two slots the scan updates in place) and
    // counts the new positions in it.
    mx::Array operator()(const mx::Array& x, MambaCache& cache, const NemotronHScanOptions& options = {}) const;

    const NemotronHMambaWeights& weights() const { return weights_; }

private:
    NemotronHConfiguration configuration_;
    NemotronHMambaWeights weights_;
    std::shared_ptr<const mx::Linear> inProjection_;
    std::shared_ptr<const mx::Linear> outProjection_;
};

// Grouped-query attention without positional encoding: "q_proj", "k_proj", "v_proj", "o_proj".
class NemotronHAttention final : public mx::Module {
public:
    explicit NemotronHAttention(const NemotronHConfiguration& configuration);

    void resolve();
    // With a cache the new keys and values join it; without one the positions see only each other.
    mx::Array operator()(const mx::Array& x, KVCache* cache) const;

private:
    std::int64_t heads_;
    std::int64_t keyValueHeads_;
    std::int64_t headDimensions_;
    SharedInputProducts queryKeyValue_;
    std::shared_ptr<const mx::Linear> output_;
};

// A relu² block, down(max(up(x), 0)²): the dense "-" mixer, and the shared expert.
class NemotronHMLP final : public mx::Module {
public:
    NemotronHMLP(std::int64_t width, std::int64_t hidden);

    void resolve();
    mx::Array operator()(const mx::Array& x) const;

private:
    std::shared_ptr<const mx::Linear> up_, down_;
};

// The router's parameters: "weight" [E, d] (kept float by conversions) and
// "e_score_correction_bias" [E].
class NemotronHRouter final : public mx::Module {
public:
    NemotronHRouter(std::int64_t experts, std::int64_t width);
};

// The mixture of experts: "gate" (a NemotronHRouter), "switch_mlp" (relu² experts, "fc1" and
// "fc2") and, when configured, "shared_experts" (a NemotronHMLP with "up_proj" and "down_proj").
class NemotronHMoE final : public mx::Module {
public:
    explicit NemotronHMoE(const NemotronHConfiguration& configuration);

    void resolve();
    mx::Array operator()(const mx::Array& x) const;

private:
    std::int64_t expertsPerToken_;
    bool normalize_;
    float scaling_;
    mx::Array routerWeight_;  // [d, E], a view of the stored weight
    mx::Array correctionBias_;  // [E] float32
    std::shared_ptr<const SwitchMLP> experts_;
    std::shared_ptr<NemotronHMLP> shared_;
};

}  // namespace korvel::models
