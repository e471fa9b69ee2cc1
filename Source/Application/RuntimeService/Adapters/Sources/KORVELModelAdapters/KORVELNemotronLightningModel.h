#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/NemotronHConfiguration.h"
#include "KORVELModels/NemotronHModel.h"

namespace korvel::adapters {

// The pinned Nemotron model: the library's Nemotron-H network registered as the child "model"
// (so every parameter key begins with "model."), whose Mamba output projections run with
// bfloat16 input once its tensors are loaded, whose Mamba state-space states start as float32
// zeros, and which takes one plain-text sequence at a time. Made by the compatibility factory
// during one load; afterwards, like every language model, computed with by the one generation
// that holds its caches.
class KORVELNemotronLightningModel final : public models::LanguageModel {
public:
    // Which Mamba output projections the load replaces, and the logical shape they must have.
    struct ProjectionLayout {
        std::vector<std::int64_t> layerIndices;
        std::int64_t expectedMambaCount = 0;
        std::int64_t outputDimensions = 0;
        std::int64_t inputDimensions = 0;

        // The layout of a pin, and the approved one (the production pin's), made once on first use.
        static ProjectionLayout of(const NemotronPinnedModel& pin);
        static const ProjectionLayout& approved();
        bool operator==(const ProjectionLayout&) const = default;
    };

    KORVELNemotronLightningModel(const models::NemotronHConfiguration& configuration, ProjectionLayout projectionLayout);

    const models::NemotronHModel& model() const { return *model_; }
    // [1, mamba heads, mamba head dimension, state size].
    const std::vector<std::int64_t>& recurrentStateShape() const { return recurrentStateShape_; }
    const ProjectionLayout& projectionLayout() const { return projectionLayout_; }
    // 0 until the projections are installed, then the layout's count.
    std::int64_t installedBF16ProjectionCount() const { return installedBF16ProjectionCount_; }

    // Accepts only input without media whose tokens are one unbatched sequence [N]
    // (CompatibilityError `unsupportedInput` otherwise), and runs the library's standard prefill
    // of the wrapped model with the same caches and window.
    models::PrepareResult prepare(const models::LMInput& input, const models::KVCacheList& caches,
                                  std::int64_t windowSize = defaultPrefillStepSize, std::stop_token stop = {}) const override;
    // The wrapped model's forward, on fresh caches from `newCache` when none are given.
    mx::Array forward(const mx::Array& tokens, const models::KVCacheList& caches, bool lastPositionOnly = false) const override;
    // The wrapped model's caches, each Mamba cache's state-space slot set to float32 zeros of
    // `recurrentStateShape`.
    models::KVCacheList newCache(const models::GenerateParameters* parameters = nullptr) const override;
    std::vector<int> kvHeads() const override { return model_->kvHeads(); }
    std::optional<mx::Dtype> cacheStorage() const override { return model_->cacheStorage(); }
    std::vector<models::LoRALayer> loraLayers() const override { return model_->loraLayers(); }

    // The ordinary update; then, when the checks include that every model key is set (as a
    // checkpoint load's do), `installBF16Projections`.
    void update(const mx::ParameterMap& values, mx::UpdateVerification verification = mx::UpdateVerification::all) override;

    // Replaces every Mamba output projection of the layout, a 4-bit affine packed layer of the
    // layout's shape with bfloat16 scales and biases and no bias, by a
    // KORVELNemotronBF16InputQuantizedLinear over the very same tensors, and checks that the
    // tree's parameters are unchanged afterwards. Layers already replaced are skipped, so a second
    // run changes nothing. Throws CompatibilityError (`unsupportedProjection`) naming the place
    // that does not fit, having replaced nothing, or what the replacement throws.
    void installBF16Projections();

protected:
    // The wrapped model's sanitising, then every key put under "model.". A key that then meets a
    // key already present (a checkpoint with both "lm_head.weight" and "model.lm_head.weight")
    // fails with ModelLoadingError (`invalidTensor`) naming it: neither tensor is dropped silently.
    mx::ParameterMap sanitizeWeights(mx::ParameterMap weights) const override;

private:
    // `caches` with each Mamba cache's recurrent state set to zeros of the layout's shape.
    models::KVCacheList withRecurrentState(models::KVCacheList caches) const;

    std::shared_ptr<models::NemotronHModel> model_;
    std::vector<std::int64_t> recurrentStateShape_;
    ProjectionLayout projectionLayout_;
    std::int64_t installedBF16ProjectionCount_ = 0;
};

}  // namespace korvel::adapters
