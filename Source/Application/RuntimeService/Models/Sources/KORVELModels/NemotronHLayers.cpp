/*
 * Implements the mixers of a hybrid network: a Mamba state-space scan, causal attention, a dense
 * feed-forward block and routed experts. Constructors register placeholders under the key names a
 * checkpoint uses. Once the weights are loaded, resolve() must run to fetch typed layers and
 * prepare arrays from them; the call operators work on those members and throw if it has not.
 * Loading new weights later calls for another resolve(), since the prepared arrays are derived
 * from the parameters.
 */
#include "KORVELModels/NemotronHLayers.h"

#include <cmath>
#include <tuple>

#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Matmul.h"
#include "KORVELArray/Movement.h"
#include "KORVELModels/Activations.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/NemotronHRouting.h"
#include "KORVELModels/SwitchLayers.h"

namespace korvel::models {

namespace {

// The cast also accepts classes derived from mx::Linear, so a replaced layer works as long as it
// is one.
std::shared_ptr<const mx::Linear> linearAt(const mx::Module& parent, const std::string& key) {
    auto layer = std::dynamic_pointer_cast<const mx::Linear>(parent.module(key));
    if (!layer) throw ModelError("A Nemotron-H layer has no linear \"" + key + "\".");
    return layer;
}

mx::Array floatParameter(const mx::Module& module, const std::string& key) {
    return mx::contiguous(mx::astype(module.parameter(key), mx::float32));
}

// [B, L, heads · D] → [B, heads, L, D]
mx::Array headsOf(const mx::Array& x, std::int64_t heads, std::int64_t dimensions) {
    // Splitting the last axis before swapping keeps each position's values together; reshaping
    // straight to the final shape would mix positions and heads. With 8 heads of 64, [1, 5, 512]
    // becomes [1, 5, 8, 64] and then [1, 8, 5, 64].
    return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, dimensions}), {0, 2, 1, 3});
}

}  // namespace

NemotronHNorm::NemotronHNorm(std::int64_t width) { registerParameter("weight", mx::placeholder({width})); }

// One input projection yields everything the scan needs per position. With 4 heads of 8, 2 groups
// and state size 16, the inner size is 32, the convolution has 32 + 2 · 2 · 16 = 96 channels, and
// the projection has 32 + 96 + 4 = 132 rows.
NemotronHMambaMixer::NemotronHMambaMixer(const NemotronHConfiguration& c) : configuration_(c) {
    const std::int64_t channels = c.convolutionChannels();
    registerChild("in_proj", std::make_shared<mx::Linear>(c.hiddenSize, c.inputProjectionRows(), false));
    // As many groups as channels makes the convolution depthwise, one filter per channel. The
    // layer only holds the weights: it is not called here, and the scan receives its taps instead.
    registerChild("conv1d", std::make_shared<mx::Conv1d>(channels, channels, c.convolutionKernel, 1, 0, 1, static_cast<int>(channels),
                                                         c.convolutionBias));
    registerParameter("dt_bias", mx::placeholder({c.mambaHeads}));
    registerParameter("A_log", mx::placeholder({c.mambaHeads}));
    registerParameter("D", mx::placeholder({c.mambaHeads}));
    registerChild("norm", std::make_shared<NemotronHNorm>(c.mambaInnerSize()));
    registerChild("out_proj", std::make_shared<mx::Linear>(c.mambaInnerSize(), c.hiddenSize, false));
}

void NemotronHMambaMixer::resolve() {
    const NemotronHConfiguration& c = configuration_;
    inProjection_ = linearAt(*this, "in_proj");
    outProjection_ = linearAt(*this, "out_proj");
    const auto convolution = module("conv1d");
    const mx::Array taps = mx::astype(convolution->parameter("weight"), mx::float32);  // [C, K, 1]
    // Drops the trailing axis of one and turns [C, K] into [K, C], so the values of all channels
    // for one tap lie side by side.
    weights_.convolution = mx::contiguous(mx::transpose(mx::reshape(taps, {c.convolutionChannels(), c.convolutionKernel})));
    // A default-constructed array stands for a convolution without bias.
    weights_.convolutionBias = convolution->hasParameter("bias") ? floatParameter(*convolution, "bias") : mx::Array();
    weights_.dtBias = floatParameter(*this, "dt_bias");
    // The checkpoint stores a logarithm; negating its exponential keeps A below zero, so the state
    // decays. A stored 0 gives -1.
    weights_.A = mx::contiguous(mx::negative(mx::exp(mx::astype(parameter("A_log"), mx::float32))));
    weights_.D = floatParameter(*this, "D");
    weights_.normWeight = floatParameter(*module("norm"), "weight");
}

mx::Array NemotronHMambaMixer::operator()(const mx::Array& x, MambaCache& cache, const NemotronHScanOptions& options) const {
    if (!inProjection_) throw ModelError("The Nemotron-H Mamba mixer is used before its weights were loaded.");
    const NemotronHConfiguration& c = configuration_;
    const std::int64_t batch = x.shape(0);
    const std::int64_t length = x.shape(1);
    const mx::Array projected = (*inProjection_)(x);
    // Slot 0 holds the K - 1 earlier convolution inputs, 3 steps for a kernel of 4, which stand in
    // for padding across calls. Slot 1 holds the state of each head. Neither is stored back in
    // this method, so continuation rests on what the scan leaves in them.
    const mx::Array history = cache.exclusiveSlot(0, {batch, c.convolutionKernel - 1, c.convolutionChannels()});
    const mx::Array state = cache.exclusiveSlot(1, {batch, c.mambaHeads, c.mambaHeadDimensions, c.stateSize});
    const mx::Array gated = nemotronHMambaScan(c, weights_, projected, history, state, options);
    // Counts the new positions only after the scan has taken its slots.
    cache.advance(length);
    return (*outProjection_)(gated);
}

// The projections use heads times head width, which may differ from the hidden size; o_proj maps
// back to it.
NemotronHAttention::NemotronHAttention(const NemotronHConfiguration& c)
    : heads_(c.attentionHeads), keyValueHeads_(c.keyValueHeads), headDimensions_(c.headDimensions) {
    registerChild("q_proj", std::make_shared<mx::Linear>(c.hiddenSize, heads_ * headDimensions_, false));
    registerChild("k_proj", std::make_shared<mx::Linear>(c.hiddenSize, keyValueHeads_ * headDimensions_, false));
    registerChild("v_proj", std::make_shared<mx::Linear>(c.hiddenSize, keyValueHeads_ * headDimensions_, false));
    registerChild("o_proj", std::make_shared<mx::Linear>(heads_ * headDimensions_, c.hiddenSize, false));
}

void NemotronHAttention::resolve() {
    // The three projections read the same input, so they are bundled and evaluated by one call,
    // with results in the order of these keys.
    queryKeyValue_ = SharedInputProducts(*this, {"q_proj", "k_proj", "v_proj"});
    output_ = linearAt(*this, "o_proj");
}

mx::Array NemotronHAttention::operator()(const mx::Array& x, KVCache* cache) const {
    if (!output_) throw ModelError("The Nemotron-H attention is used before its weights were loaded.");
    const std::int64_t batch = x.shape(0);
    const std::int64_t length = x.shape(1);
    const std::vector<mx::Array> projected = queryKeyValue_(x);
    const mx::Array queries = headsOf(projected[0], heads_, headDimensions_);
    mx::Array keys = headsOf(projected[1], keyValueHeads_, headDimensions_);
    mx::Array values = headsOf(projected[2], keyValueHeads_, headDimensions_);
    // The mask is built before the cache takes in the new keys, while it still describes only the
    // earlier positions. Updating first would count the new positions twice.
    const mx::fast::AttentionMask mask = makeAttentionMask(length, cache);
    // From here keys and values cover the cached positions as well as the new ones; queries stay
    // at the new length. Without a cache, attention sees only x.
    if (cache != nullptr) std::tie(keys, values) = cache->update(keys, values);
    // Scales by the width of one head, not of all heads together: 64 gives 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDimensions_));
    const mx::Array attended = mx::fast::scaled_dot_product_attention(queries, keys, values, scale, mask);
    return (*output_)(mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {batch, length, heads_ * headDimensions_}));
}

NemotronHMLP::NemotronHMLP(std::int64_t width, std::int64_t hidden) {
    registerChild("up_proj", std::make_shared<mx::Linear>(width, hidden, false));
    registerChild("down_proj", std::make_shared<mx::Linear>(hidden, width, false));
}

void NemotronHMLP::resolve() {
    up_ = linearAt(*this, "up_proj");
    down_ = linearAt(*this, "down_proj");
}

mx::Array NemotronHMLP::operator()(const mx::Array& x) const {
    if (!up_) throw ModelError("The Nemotron-H feed-forward block is used before its weights were loaded.");
    return (*down_)(reluSquared((*up_)(x)));
}

// One weight row and one correction value per expert. The class only holds them; NemotronHMoE does
// the routing.
NemotronHRouter::NemotronHRouter(std::int64_t experts, std::int64_t width) {
    registerParameter("weight", mx::placeholder({experts, width}));
    registerParameter("e_score_correction_bias", mx::placeholder({experts}));
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& c)
    : expertsPerToken_(c.expertsPerToken), normalize_(c.normalizeTopKProbabilities), scaling_(c.routedScalingFactor) {
    registerChild("gate", std::make_shared<NemotronHRouter>(c.routedExperts, c.hiddenSize));
    registerChild("switch_mlp", std::make_shared<SwitchMLP>(c.hiddenSize, c.expertIntermediateSize, c.routedExperts,
                                                            ExpertActivation::reluSquared));
    if (c.sharedExpertIntermediateSize) {
        registerChild("shared_experts", std::make_shared<NemotronHMLP>(c.hiddenSize, *c.sharedExpertIntermediateSize));
    }
}

void NemotronHMoE::resolve() {
    const auto router = module("gate");
    // A transposed view of the weight as stored: the product reads it as [d, E] and widens a
    // bfloat16 weight as it goes, with no float32 copy of it kept.
    routerWeight_ = mx::transpose(router->parameter("weight"));
    correctionBias_ = floatParameter(*router, "e_score_correction_bias");
    experts_ = std::dynamic_pointer_cast<const SwitchMLP>(module("switch_mlp"));
    if (!experts_) throw ModelError("A Nemotron-H expert layer has no experts.");
    // Null when the configuration has no shared expert, which is a valid state, unlike missing
    // routed experts.
    shared_ = std::dynamic_pointer_cast<NemotronHMLP>(module("shared_experts"));
    if (shared_) shared_->resolve();
}

mx::Array NemotronHMoE::operator()(const mx::Array& x) const {
    if (!experts_) throw ModelError("The Nemotron-H expert layer is used before its weights were loaded.");
    const std::int64_t width = x.shape(-1);
    // Routing treats each token on its own, so batch and length are merged: [2, 5, 4096] becomes
    // [10, 4096], and the product with the [4096, E] view gives one score per token and expert.
    const mx::Array flat = mx::reshape(x, {x.size() / width, width});
    const NemotronHRouting routing =
        nemotronHRoute(mx::matmul(flat, routerWeight_), correctionBias_, expertsPerToken_, normalize_, scaling_);
    mx::Array y = weightedExpertSum((*experts_)(flat, routing.indices), routing.weights);
    // The shared expert sees every token and is added without a routing weight. The routed sum is
    // widened to float32 first, so the addition is not done in a narrower type.
    if (shared_) y = mx::add(mx::astype(y, mx::float32), (*shared_)(flat));
    return mx::reshape(y, x.shape());
}

}  // namespace korvel::models
