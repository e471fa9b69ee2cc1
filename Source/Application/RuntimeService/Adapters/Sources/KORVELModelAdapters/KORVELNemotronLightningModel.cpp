/*
 * Wraps the library's Nemotron-H network and adapts its caches, its weight names and its Mamba
 * output projections. Loading goes through `sanitizeWeights`, which puts the names under "model.",
 * and then `update`, which stores the tensors and after a full load exchanges the projections for
 * layers that cast their input to bfloat16. The exchange inspects the types and shapes of the
 * packed tensors, so it has to follow the loading. At run time `prepare` and `forward` hand over
 * to the network, and Mamba caches made here start with a zero state.
 */
#include "KORVELModelAdapters/KORVELNemotronLightningModel.h"

#include <map>
#include <set>
#include <string>

#include "KORVELArray/Creation.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModelAdapters/KORVELNemotronBF16InputQuantizedLinear.h"
#include "KORVELModelAdapters/KORVELNemotronLightningCompatibility.h"
#include "KORVELModels/ArraysCache.h"
#include "KORVELModels/ModelLoadingError.h"

namespace korvel::adapters {

namespace {

using CompatibilityError = KORVELNemotronLightningCompatibility::CompatibilityError;

const std::string inventoryPlace = "Mamba output-projection inventory";
const std::string projectionSuffix = ".mixer.out_proj";
constexpr int projectionBits = 4;
constexpr int projectionGroupSize = 64;

// The length test must come first: for a text shorter than the suffix the unsigned subtraction
// would wrap around.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether the module at `path` is the packed layer the replacement expects.
bool fitsBoundary(const mx::Module& module, const KORVELNemotronLightningModel::ProjectionLayout& layout) {
    const auto* packed = dynamic_cast<const mx::QuantizedLinear*>(&module);
    if (packed == nullptr || !module.children().empty()) return false;
    const mx::QuantizationSettings& settings = packed->settings();
    if (settings.bits != projectionBits || settings.groupSize != projectionGroupSize || settings.mode != mx::QuantizationMode::affine) {
        return false;
    }
    const mx::ParameterMap own = module.parameters();
    // Exactly three parameters are allowed, so a projection with an additive "bias" is refused.
    // The replacement is built without one and would drop it.
    if (own.size() != 3 || own.count("weight") == 0 || own.count("scales") == 0 || own.count("biases") == 0) return false;
    const mx::Array& weight = own.at("weight");
    const mx::Array& scales = own.at("scales");
    const mx::Array& biases = own.at("biases");
    // For 128 inputs, a row has 128 / 64 = 2 scales and 128 * 4 / 32 = 16 words of weight.
    const mx::Shape scaleShape{layout.outputDimensions, layout.inputDimensions / projectionGroupSize};
    return weight.dtype() == mx::uint32 && weight.shape() == mx::Shape{layout.outputDimensions, layout.inputDimensions * projectionBits / 32} &&
           scales.dtype() == mx::bfloat16 && scales.shape() == scaleShape && biases.dtype() == mx::bfloat16 && biases.shape() == scaleShape;
}

}  // namespace

KORVELNemotronLightningModel::ProjectionLayout KORVELNemotronLightningModel::ProjectionLayout::of(const NemotronPinnedModel& pin) {
    return {pin.projectionLayerIndices, pin.projectionMambaCount, pin.projectionOutputDimensions, pin.projectionInputDimensions};
}

// Built on the first call and then shared; C++ makes the initialisation of a local static safe
// among threads.
const KORVELNemotronLightningModel::ProjectionLayout& KORVELNemotronLightningModel::ProjectionLayout::approved() {
    static const ProjectionLayout layout = of(NemotronPinnedModel::production());
    return layout;
}

// The recurrent state has a leading dimension of 1, for a single sequence. The child's name
// "model" is what gives the parameters the prefix that `sanitizeWeights` produces.
KORVELNemotronLightningModel::KORVELNemotronLightningModel(const models::NemotronHConfiguration& configuration,
                                                           ProjectionLayout projectionLayout)
    : model_(std::make_shared<models::NemotronHModel>(configuration)),
      recurrentStateShape_{1, configuration.mambaHeads, configuration.mambaHeadDimensions, configuration.stateSize},
      projectionLayout_(std::move(projectionLayout)) {
    registerChild("model", model_);
}

models::PrepareResult KORVELNemotronLightningModel::prepare(const models::LMInput& input, const models::KVCacheList& caches,
                                                            std::int64_t windowSize, std::stop_token stop) const {
    // Tokens must be one-dimensional, so even a batch of one, shaped [1, N], is refused.
    if (input.hasMedia() || !input.text.tokens.valid() || input.text.tokens.ndim() != 1) throw CompatibilityError::unsupportedInput();
    return model_->prepare(input, caches, windowSize, std::move(stop));
}

mx::Array KORVELNemotronLightningModel::forward(const mx::Array& tokens, const models::KVCacheList& caches, bool lastPositionOnly) const {
    // A pass without caches keeps its keys as they are: nothing is kept for later steps.
    if (caches.empty()) return model_->forward(tokens, withRecurrentState(model_->cachesStoring(std::nullopt)), lastPositionOnly);
    return model_->forward(tokens, caches, lastPositionOnly);
}

models::KVCacheList KORVELNemotronLightningModel::newCache(const models::GenerateParameters* parameters) const {
    return withRecurrentState(model_->newCache(parameters));
}

models::KVCacheList KORVELNemotronLightningModel::withRecurrentState(models::KVCacheList caches) const {
    // Only Mamba caches are touched, and they are changed in place: slot 1 receives float32 zeros.
    // Caches of other kinds pass through as they are.
    for (const auto& cache : caches) {
        if (auto* mamba = dynamic_cast<models::MambaCache*>(cache.get())) mamba->set(1, mx::zeros(recurrentStateShape_, mx::float32));
    }
    return caches;
}

mx::ParameterMap KORVELNemotronLightningModel::sanitizeWeights(mx::ParameterMap weights) const {
    mx::ParameterMap sanitized = model_->sanitize(std::move(weights));
    mx::ParameterMap prefixed;
    for (auto& [key, tensor] : sanitized) {
        // "backbone.x" becomes "model.backbone.x", while a key that already starts with "model."
        // stays as it is.
        std::string target = key.rfind("model.", 0) == 0 ? key : "model." + key;
        // Two source keys can lead to one target. Without this test `emplace` would silently keep
        // the first tensor and drop the second.
        if (prefixed.count(target) != 0) {
            throw models::ModelLoadingError(models::ModelLoadingError::Kind::invalidTensor, target,
                                            "the checkpoint holds it both with and without the \"model.\" prefix");
        }
        prefixed.emplace(std::move(target), std::move(tensor));
    }
    return prefixed;
}

// The projections are exchanged only when the caller demands that all model keys are set. A
// partial update stores its values and leaves the layer types alone.
void KORVELNemotronLightningModel::update(const mx::ParameterMap& values, mx::UpdateVerification verification) {
    LanguageModel::update(values, verification);
    model_->resolveLayers();
    if (verification.contains(mx::UpdateCheck::allModelKeysSet)) installBF16Projections();
}

// Works in two stages: it checks the projections and collects their replacements, then installs
// them in a single call. A refusal in the first stage leaves the modules as they were.
void KORVELNemotronLightningModel::installBF16Projections() {
    const ProjectionLayout& layout = projectionLayout_;
    std::set<std::string> expected;
    for (const std::int64_t index : layout.layerIndices) expected.insert("model.backbone.layers." + std::to_string(index) + projectionSuffix);
    // The set removes duplicates, so comparing its size with the list exposes a repeated index:
    // {3, 3} gives one path for two entries and is refused.
    if (expected.empty() || static_cast<std::int64_t>(expected.size()) != layout.expectedMambaCount ||
        expected.size() != layout.layerIndices.size()) {
        throw CompatibilityError::unsupportedProjection(inventoryPlace);
    }
    std::set<std::string> present;
    for (const auto& [path, module] : namedModules()) {
        if (endsWith(path, projectionSuffix)) present.insert(path);
    }
    // Equality works both ways: a missing projection is refused, and so is an additional one that
    // the layout does not name.
    if (present != expected) throw CompatibilityError::unsupportedProjection(inventoryPlace);

    // Taken before the exchange, to compare tensor by tensor afterwards.
    const mx::ParameterMap snapshot = parameters();
    std::map<std::string, std::shared_ptr<mx::Module>> replacements;
    for (const std::string& path : expected) {  // a std::set: lexicographic order
        const std::shared_ptr<mx::Module> parent = module(path.substr(0, path.size() - std::string(".out_proj").size()));
        const std::shared_ptr<mx::Module> current = module(path);
        if (!parent || !current) throw CompatibilityError::unsupportedProjection(path);
        // A projection replaced by an earlier full update is skipped, which makes the method
        // repeatable. The new class is itself a QuantizedLinear, so `fitsBoundary` alone would not
        // tell the two apart.
        if (dynamic_cast<const KORVELNemotronBF16InputQuantizedLinear*>(current.get()) != nullptr) continue;
        if (!fitsBoundary(*current, layout)) throw CompatibilityError::unsupportedProjection(path);
        const mx::Array& weight = current->parameter("weight");
        const mx::Array& scales = current->parameter("scales");
        const mx::Array& biases = current->parameter("biases");
        auto replacement = std::make_shared<KORVELNemotronBF16InputQuantizedLinear>(weight, std::nullopt, scales, biases, projectionGroupSize,
                                                                                    projectionBits, mx::QuantizationMode::affine);
        replacement->freeze();
        // The new layer must hold the very tensors of the old one; equal copies would not pass.
        if (!mx::isSameTensor(replacement->parameter("weight"), weight) || !mx::isSameTensor(replacement->parameter("scales"), scales) ||
            !mx::isSameTensor(replacement->parameter("biases"), biases)) {
            throw CompatibilityError::unsupportedProjection(path + ".parameterIdentity");
        }
        replacements.emplace(path, std::move(replacement));
    }
    replaceChildren(replacements, mx::UpdateCheck::noUnusedKeys);

    const mx::ParameterMap after = parameters();
    // Equal sizes, together with each earlier key found again, mean that the two sets of keys are
    // the same. The identity test then shows that no tensor was exchanged along with the layers.
    bool intact = after.size() == snapshot.size();
    for (const auto& [key, tensor] : snapshot) {
        const auto found = after.find(key);
        intact = intact && found != after.end() && mx::isSameTensor(found->second, tensor);
    }
    for (const std::string& path : expected) {
        intact = intact && dynamic_cast<const KORVELNemotronBF16InputQuantizedLinear*>(module(path).get()) != nullptr;
    }
    if (!intact) throw CompatibilityError::unsupportedProjection("replacement registration or parameter identity");
    // The call in `update` came before the exchange, so the layers are resolved again now that the
    // modules have changed.
    model_->resolveLayers();
    // Set last, so a failed installation does not change it. It counts the projections in place,
    // including those skipped above, and not just the ones replaced in this run.
    installedBF16ProjectionCount_ = static_cast<std::int64_t>(expected.size());
}

}  // namespace korvel::adapters
