/*
 * Runs one layer's forward pass over S residual streams held in one tensor, and builds and tunes
 * the children that do it. A call adds the optional embedding, mixes the streams for the
 * attention, writes its branch back, then does the same around the experts. A write-back takes the
 * first route open: the sub-block does it itself, else `inject` tries one pass over raw rows, else
 * it uses array operations. Children are looked up by their registered names, and a null attention
 * accessor tells the methods which kind the layer lacks.
 */
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"

#include <algorithm>
#include <optional>
#include <typeinfo>
#include <vector>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Called from the constructor's initialiser list, so a bad index fails before any child is built.
// With 36 layer types, 0 to 35 pass and 36 is refused.
bool linearLayer(const Qwen4ExpTextConfiguration& configuration, std::int64_t layerIndex) {
    if (layerIndex < 0 || layerIndex >= static_cast<std::int64_t>(configuration.layerTypes.size())) {
        qwen4ExpPreconditionFailure("Layer " + std::to_string(layerIndex) + " is not one of the " + std::to_string(configuration.layerTypes.size()) +
                                    " layer types.");
    }
    return configuration.layerTypes[static_cast<std::size_t>(layerIndex)] == Qwen4ExpTextConfiguration::LayerType::linearAttention;
}

// streams + branch · weight[s] for every stream s in one pass, when the three share a float dtype
// ([B, T, S·H], [B, T, H], [B, T, S], contiguous): each product rounded to the dtype and the sum
// rounded again, as the multiply and add of the array path round them. Nothing otherwise.
std::optional<Array> injectRows(const Array& branch, const Array& streams, const Array& weights) {
    const Dtype dtype = streams.dtype();
    // The raw offsets below assume packed rows and one element size, so anything else is left to
    // the array path. The shape reads rely on `inject` having checked for three axes. With H = 4
    // and S = 3 the streams must be 12 wide.
    if (branch.dtype() != dtype || weights.dtype() != dtype || (dtype != Dtype::bfloat16 && dtype != Dtype::float16 && dtype != Dtype::float32) ||
        !branch.isContiguous() || !streams.isContiguous() || !weights.isContiguous() || branch.shape(0) != streams.shape(0) ||
        branch.shape(1) != streams.shape(1) || weights.shape(0) != streams.shape(0) || weights.shape(1) != streams.shape(1) ||
        streams.shape(2) != branch.shape(2) * weights.shape(2)) {
        return std::nullopt;
    }
    const std::int64_t hidden = branch.shape(2), streamCount = weights.shape(2);
    const std::int64_t rows = streams.shape(0) * streams.shape(1);
    Array out = Array::empty(streams.shape(), dtype);
    const auto* branchIn = static_cast<const std::byte*>(branch.raw_data());
    const auto* streamsIn = static_cast<const std::byte*>(streams.raw_data());
    auto* target = static_cast<std::byte*>(out.mutable_data());
    const std::size_t item = size_of(dtype);
    thread_local std::vector<float> factors;  // kept: a decode step allocates nothing here
    factors.resize(static_cast<std::size_t>(weights.size()));
    mx::kernels::loadConverted<float>(dtype, weights.raw_data(), 1, weights.size(), factors.data());
    // Taken here on purpose: `factors` is thread_local, so naming it inside the lambda would reach
    // the worker's own vector, not the one filled on this thread.
    const float* factor0 = factors.data();
    // A run of channels of one stream of one row at a time, on the pool for many rows.
    constexpr std::int64_t run = 512;
    // Rounded up, so a hidden size of 1200 gives 3 runs, the last one 176 long.
    const std::int64_t runs = (hidden + run - 1) / run;
    // Each piece writes its own range of the output, so the workers need no lock.
    ThreadPool::shared().parallelFor(rows * streamCount * runs, 1, [&](std::int64_t begin, std::int64_t end) {
        float values[run];
        float lifted[run];
        for (std::int64_t piece = begin; piece < end; ++piece) {
            // Runs vary fastest, then streams, then rows. With 4 streams, 3 runs and hidden 1200,
            // piece 17 is row 1, stream 1, first channel 1024, count 176.
            const std::int64_t row = piece / (streamCount * runs), s = piece / runs % streamCount;
            const std::int64_t first = piece % runs * run, count = std::min(run, hidden - first);
            const float factor = factor0[row * streamCount + s];
            // Counts the stream as well as the row, while the branch offset below counts only the
            // row: the same branch row feeds every stream.
            const std::size_t at = static_cast<std::size_t>((row * streamCount + s) * hidden + first) * item;
            mx::kernels::loadConverted<float>(dtype, branchIn + static_cast<std::size_t>(row * hidden + first) * item, 1, count, values);
            for (std::int64_t i = 0; i < count; ++i) values[i] *= factor;
            // The output serves as scratch space: storing and reloading rounds the product to the
            // dtype. Without this step a 16-bit result would be rounded only once and could differ
            // from the array path. The streams are read from their own buffer, so nothing needed
            // is overwritten.
            mx::kernels::storeConverted<float>(dtype, target + at, 1, count, values);  // the product, rounded
            mx::kernels::loadConverted<float>(dtype, target + at, 1, count, values);
            mx::kernels::loadConverted<float>(dtype, streamsIn + at, 1, count, lifted);
            for (std::int64_t i = 0; i < count; ++i) values[i] += lifted[i];
            mx::kernels::storeConverted<float>(dtype, target + at, 1, count, values);
        }
    });
    return out;
}

}  // namespace

Qwen4ExpDecoderLayer::Qwen4ExpDecoderLayer(const Qwen4ExpTextConfiguration& configuration, std::int64_t layerIndex,
                                           std::optional<std::int64_t> pleLayerIndex, float rmsNormEps,
                                           const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                                           const std::optional<Qwen4ExpQuantizationSpec>& expertsQuantization,
                                           std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyNGramStorage, Qwen4ExpFusionLevel fusionLevel,
                                           Qwen4ExpLayerBenchAblation ablation, std::shared_ptr<Qwen4ExpMoEStageProfiler> moeStageProfiler,
                                           std::optional<std::int64_t> routedExpertCount)
    : layerIndex_(layerIndex), isLinear_(linearLayer(configuration, layerIndex)), streamCount_(configuration.hcCount) {
    // One attention child is registered, never both; `linearAttn` and `selfAttn` find it under
    // these names, so a renamed child would look absent to them.
    if (isLinear_) {
        registerChild("linear_attn", std::make_shared<Qwen4ExpGatedDeltaNet>(configuration, rmsNormEps, quantization, ablation));
    } else {
        registerChild("self_attn", std::make_shared<Qwen4ExpQSAAttention>(configuration, rmsNormEps, quantization, ablation, fusionLevel));
    }
    registerChild("mlp", std::make_shared<Qwen4ExpSparseMoE>(configuration, true, quantization, expertsQuantization, fusionLevel, ablation,
                                                             std::move(moeStageProfiler), routedExpertCount));
    registerChild("attn_hyper_connection", std::make_shared<Qwen4ExpGatedResidual>(configuration, rmsNormEps, true, quantization, "attn_", ablation));
    registerChild("mlp_hyper_connection", std::make_shared<Qwen4ExpGatedResidual>(configuration, rmsNormEps, true, quantization, "mlp_", ablation));
    // Tests whether an index was given, not its value: index 0 still registers the embedding.
    if (pleLayerIndex) {
        registerChild("ple", std::make_shared<Qwen4ExpPLELayer>(configuration, layerIndex, *pleLayerIndex, 0, quantization, std::move(lazyNGramStorage)));
    }
}

Array Qwen4ExpDecoderLayer::inject(const Array& branch, const Array& streams, const Array& weights) {
    if (branch.ndim() != 3 || streams.ndim() != 3 || weights.ndim() != 3) {
        qwen4ExpPreconditionFailure("Injection takes a branch, streams and weights of three axes, not " + shapeText(branch.shape()) + ", " +
                                    shapeText(streams.shape()) + " and " + shapeText(weights.shape()) + ".");
    }
    if (std::optional<Array> rows = injectRows(branch, streams, weights)) return *rows;
    // Shapes [B, T, 1, H] and [B, T, S, 1] broadcast to one product per stream. A branch (1, 2)
    // with weights (10, 100) gives (10, 20) and (100, 200), which the reshape lays out as 10, 20,
    // 100, 200, matching the order of the streams.
    const Array perStream = multiply(expand_dims(branch, -2), expand_dims(weights, -1));  // [B, T, S, H]
    return add(streams, reshape(perStream, streams.shape()));
}

Array Qwen4ExpDecoderLayer::operator()(const Array& h, const Array& inputIDs, const Array& mask, models::KVCache* cache, const Array& positionIDs,
                                       const Qwen4ExpVerificationSink* verificationSink) {
    // The stream count is tested before the remainder, which would otherwise divide by zero. With
    // 4 streams a width of 10240 passes and 10242 is refused.
    if (h.ndim() != 3 || streamCount_ < 1 || h.shape(2) % streamCount_ != 0) {
        qwen4ExpPreconditionFailure("A decoder layer takes streams [B, T, " + std::to_string(streamCount_) + " · hidden], not " + shapeText(h.shape()) +
                                    ".");
    }
    // Both casts give null for a missing cache or one of another kind, and each is checked only
    // where it is needed. A full-attention layer with an embedding therefore needs one cache
    // object that passes both.
    auto* arrays = dynamic_cast<models::ArraysCache*>(cache);
    auto* sparse = dynamic_cast<Qwen4ExpQSAKVCache*>(cache);
    Array streams = h;
    if (Qwen4ExpPLELayer* embedding = ple()) {
        qwen4ExpRequire(arrays != nullptr, "A decoder layer with a per-layer embedding needs an arrays cache.");
        // Added before the hyper-connection reads the streams, so the attention's mixed input
        // already contains the embedding.
        streams = add(streams, (*embedding)(streams, inputIDs, arrays, mask, verificationSink));
    }
    const Qwen4ExpGatedResidualOutput attention = attnHyperConnection()(streams);
    Array branch;
    // Where the linear attention's output product writes the branch back itself, as its rows come.
    Array writtenBack;
    if (Qwen4ExpGatedDeltaNet* linear = linearAttn()) {
        qwen4ExpRequire(arrays != nullptr, "A linear-attention layer needs an arrays cache.");
        // The overload that can write back takes neither mask nor sink, so it serves only when
        // both are absent; otherwise either would be dropped silently.
        if (!mask.valid() && verificationSink == nullptr) {
            branch = (*linear)(attention.mixedInput, arrays, {attention.original, attention.injectionWeights}, writtenBack);
        } else {
            branch = (*linear)(attention.mixedInput, mask, arrays, verificationSink);
        }
    } else {
        qwen4ExpRequire(sparse != nullptr, "A full-attention layer needs a sparse-attention cache.");
        branch = (*selfAttn())(attention.mixedInput, sparse, positionIDs, mask);
    }
    // An invalid `writtenBack` means the write-back is still to be done, as after the masked call
    // or the sparse attention, which are not handed it.
    const Array afterAttention = writtenBack.valid() ? writtenBack : inject(branch, attention.original, attention.injectionWeights);
    // Reads the streams after the attention's write-back, so the two sub-blocks must stay in this
    // order.
    const Qwen4ExpGatedResidualOutput experts = mlpHyperConnection()(afterAttention);
    // And the experts' output, written back in the pass that adds the routed and shared experts.
    Array writtenAfterExperts;
    const Array expertsOut = mlp()(experts.mixedInput, {experts.original, experts.injectionWeights}, writtenAfterExperts);
    return writtenAfterExperts.valid() ? writtenAfterExperts : inject(expertsOut, experts.original, experts.injectionWeights);
}

// Works cumulatively: each early return ends the preparation at that level, so a new step belongs
// after the return of the last level that must not have it.
void Qwen4ExpDecoderLayer::prepareFusion(Qwen4ExpFusionLevel level) {
    if (level == Qwen4ExpFusionLevel::none) return;
    if (Qwen4ExpGatedDeltaNet* linear = linearAttn()) linear->fuseInputProjections();
    if (Qwen4ExpQSAAttention* attention = selfAttn()) attention->fuseInputProjections();
    if (level == Qwen4ExpFusionLevel::f1InputProjections) return;
    for (const auto& [path, module] : namedModules()) {
        // Exactly this class: the gated norm of the linear attention is another and is left alone.
        if (!module) continue;
        const mx::Module& candidate = *module;
        // Compares the object's dynamic type, so a subclass does not match, as it would with a
        // dynamic_cast; the exact match also makes the static_cast valid.
        if (typeid(candidate) == typeid(Qwen4ExpRMSNorm)) static_cast<Qwen4ExpRMSNorm&>(*module).precomputeEffectiveWeight();
    }
    if (!includes(level, Qwen4ExpFusionLevel::f8HyperConnectionsCompiled)) return;
    attnHyperConnection().prepareCompiledPath();
    mlpHyperConnection().prepareCompiledPath();
    // An equality test, unlike the `includes` above: this step runs for this one level alone.
    if (level == Qwen4ExpFusionLevel::f9SharedExpertCompiled) mlp().sharedExpert().prepareCompiledActivation();
}

void Qwen4ExpDecoderLayer::setParityCapture(bool enabled) {
    // Kept only for `captureParity()` to report; the children hold their own switches, so both
    // must be set together.
    captureParity_ = enabled;
    if (Qwen4ExpGatedDeltaNet* linear = linearAttn()) linear->setParityCapture(enabled);
    if (Qwen4ExpQSAAttention* attention = selfAttn()) attention->setParityCapture(enabled);
    attnHyperConnection().setParityCapture(enabled);
    mlpHyperConnection().setParityCapture(enabled);
    mlp().setParityCapture(enabled);
}

// The layer stores no ablation itself, so each child that received one in the constructor must be
// updated here too.
void Qwen4ExpDecoderLayer::setAblation(Qwen4ExpLayerBenchAblation ablation) {
    if (Qwen4ExpGatedDeltaNet* linear = linearAttn()) linear->setAblation(ablation);
    if (Qwen4ExpQSAAttention* attention = selfAttn()) attention->setAblation(ablation);
    attnHyperConnection().setAblation(ablation);
    mlpHyperConnection().setAblation(ablation);
    mlp().setAblation(ablation);
}

std::optional<Qwen4ExpNGramCacheStats> Qwen4ExpDecoderLayer::ngramCacheStats() const {
    const Qwen4ExpPLELayer* embedding = ple();
    // Empty either because the layer has no embedding or because the embedding itself reports no
    // statistics.
    return embedding ? embedding->ngramCacheStats() : std::nullopt;
}

std::optional<Qwen4ExpPLELookupStats> Qwen4ExpDecoderLayer::ngramLookupStats() const {
    const Qwen4ExpPLELayer* embedding = ple();
    return embedding ? embedding->ngramLookupStats() : std::nullopt;
}

void Qwen4ExpDecoderLayer::resetNgramLookupStats() {
    // Does nothing on a layer without an embedding.
    if (Qwen4ExpPLELayer* embedding = ple()) embedding->resetNgramLookupStats();
}

}  // namespace korvel::brightarc
