/*
 * Checks a model directory against a pinned configuration, keeps the network's global tensors and
 * decoder layers resident, and runs token rows through them. The forward and prefill calls all end
 * in forwardRows, which validates its input, embeds the tokens, takes them through the layers with
 * the rows' caches joined for each layer, and then advances the request states. Requests live in a
 * map of shared states; a second, request-less cache set with its own position is wrapped in a
 * temporary state so that it can use the same path. Weights must be loaded before a pass, and a
 * request must be begun before media is bound or tokens are run. The optional hooks are tested
 * before they are called, and what they throw reaches the caller.
 */
#include "KORVELBrightArcNative/PellarBrightArcRuntime42.h"

#include <set>

#include <nlohmann/json.hpp>

#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/BrightArcCacheBatch44.h"
#include "KORVELBrightArcNative/Qwen4ExpGlobalCheckpointLoader.h"
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAAttention.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"
#include "KORVELBrightArcNative/Qwen4ExpVisionLoader44.h"
#include "KORVELModels/ArraysCache.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

using Case = PellarBrightArcRuntimeError42::Case;
using LayerType = Qwen4ExpTextConfiguration::LayerType;

// Marked noreturn so that code after a failed check, such as a dereference of a null state, counts
// as unreachable.
[[noreturn]] void fail(Case kind) { throw PellarBrightArcRuntimeError42(kind); }

// A missing key or a value of another type counts as a mismatch and does not throw. A value
// written as 8.0 is parsed as a float, so it does not equal 8 here.
bool integerEquals(const nlohmann::json& object, const char* key, std::int64_t value) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() && found->get<std::int64_t>() == value;
}

// Compares the decoded configuration first, then the raw JSON. Any difference ends in
// unsupportedCheckpoint, while errors from reading or parsing the file pass through unchanged.
void checkPinned(const std::filesystem::path& directory, const Qwen4ExpConfiguration& configuration, const BrightArcPinnedModel& pin) {
    const Qwen4ExpTextConfiguration& text = configuration.textConfiguration;
    const std::optional<Qwen4ExpQuantization>& quantization = configuration.quantization;
    if (text.numHiddenLayers != pin.hiddenLayerCount || text.hiddenSize != pin.hiddenSize || text.numExperts != pin.expertCount ||
        text.numExpertsPerToken != pin.expertsPerToken || text.pleLayerIDs != pin.perLayerEmbeddingLayerIDs || text.vocabSize != pin.vocabularySize) {
        fail(Case::unsupportedCheckpoint);
    }
    // The empty optional is tested first, since the comparisons after it dereference the value.
    if (!quantization || quantization->groupSize != pin.quantizationGroupSize || quantization->bits != pin.quantizationBits ||
        quantization->mode != pin.quantizationMode) {
        fail(Case::unsupportedCheckpoint);
    }
    // The per-module entries the decoded record does not keep: every router and shared gate at 8 bits, group 64.
    const nlohmann::json raw = models::parseModelObject(models::readModelConfiguration(directory), "config.json");
    const auto section = raw.find("quantization");
    if (section == raw.end() || !section->is_object()) fail(Case::unsupportedCheckpoint);
    // Two entries are looked up for each layer, with zero-based numbers: layer 0 needs
    // "language_model.model.layers.0.mlp.gate" and the same key ending in "shared_expert_gate".
    // One absent entry is enough to refuse the directory.
    for (std::int64_t layer = 0; layer < pin.hiddenLayerCount; ++layer) {
        for (const char* suffix : {"gate", "shared_expert_gate"}) {
            const auto entry = section->find("language_model.model.layers." + std::to_string(layer) + ".mlp." + suffix);
            if (entry == section->end() || !entry->is_object() || !integerEquals(*entry, "bits", pin.gateQuantizationBits) ||
                !integerEquals(*entry, "group_size", pin.gateQuantizationGroupSize)) {
                fail(Case::unsupportedCheckpoint);
            }
            const auto mode = entry->find("mode");
            if (mode == entry->end() || !mode->is_string() || mode->get<std::string>() != pin.quantizationMode) fail(Case::unsupportedCheckpoint);
        }
    }
}

// Byte totals stick at the maximum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX,
// not 3. A total that wrapped would look small to whoever reads it.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return checkedAdd(a, b).value_or(UINT64_MAX); }

}  // namespace

std::string PellarBrightArcRuntimeError42::description() const {
    switch (case_) {
    case Case::unsupportedCheckpoint: return "The model directory does not hold the supported BrightArc checkpoint.";
    case Case::notLoaded: return "The BrightArc network or the request is not loaded.";
    case Case::invalidTokens: return "The BrightArc pass was given rows or tokens it cannot take.";
    case Case::contextExceeded: return "The BrightArc request would run past its context.";
    }
    // Reached only if the stored value is none of the enumerators; the switch has no default.
    return "BrightArc runtime error.";
}

// The pin is checked before the index and the tokenizer are read, so a wrong directory fails
// early. Only the text part of the configuration is kept, and contextLimit_ is taken from it.
PellarBrightArcRuntime42::PellarBrightArcRuntime42(std::filesystem::path directory, const BrightArcPinnedModel& pin,
                                                   const models::TokenizerLoader* tokenizerLoader)
    : directory_(std::move(directory)), pin_(pin) {
    const Qwen4ExpConfiguration configuration = Qwen4ExpConfiguration::load(directory_);
    checkPinned(directory_, configuration, pin);
    configuration_ = configuration.textConfiguration;
    contextLimit_ = configuration_.maxPositionEmbeddings;
    index_ = Qwen4ExpCheckpointLayerIndex(directory_);
    const models::TokenizerFolderLoader folderLoader;
    // The cast gives both branches the same const base type, so the expression refers to the
    // chosen loader and copies nothing. folderLoader is used only within this statement.
    tokenizer_ = (tokenizerLoader != nullptr ? *tokenizerLoader : static_cast<const models::TokenizerLoader&>(folderLoader)).load(directory_);
}

// Loads the global tensors first, then the layers in index order, adding each one's materialized
// bytes to the resident total. It ends by giving the request-less set fresh caches at position 0,
// so the forward without an id works straight after loading.
void PellarBrightArcRuntime42::loadResidentLayers(const BeforeAllocation& beforeAllocation, const Progress& progress, std::stop_token stop) {
    if (global_ || !layers_.empty()) return;
    try {
        Qwen4ExpLoadedGlobalTextModel global = Qwen4ExpGlobalCheckpointLoader::load(directory_, true, beforeAllocation, true);
        global_ = std::move(global.model);
        residentWeightBytes_ = static_cast<std::uint64_t>(global.report.materializedBytes);
        for (std::int64_t layer = 0; layer < configuration_.numHiddenLayers; ++layer) {
            checkCancellation(stop);
            // A zero-byte call gives the hook a chance to throw between layers, before the next
            // loader starts.
            if (beforeAllocation) beforeAllocation(0);
            layers_.push_back(Qwen4ExpCheckpointLayerLoader::load(layer, directory_, index_, true, beforeAllocation, true, true));
            residentWeightBytes_ = saturatingAdd(residentWeightBytes_, static_cast<std::uint64_t>(layers_.back().materializedBytes));
            // Returns the array library's unused cached buffers after each layer, so leftovers of
            // one load do not pile up under the next.
            mx::clear_cache();
            if (progress) progress(layer + 1);
        }
        position_ = 0;
        caches_ = freshCaches();
    } catch (...) {
        // A partial load would make the guard at the top return early on a retry. Unloading resets
        // that, and it also drops requests begun before the load.
        unload();
        throw;
    }
}

// Releases this object's references. A state that a caller still holds through a shared pointer
// lives on, but it is no longer in the map. The buffer cache is cleared last, once the arrays
// dropped above have been released.
void PellarBrightArcRuntime42::unload() {
    caches_.clear();
    requests_.clear();
    layers_.clear();
    global_.reset();
    residentWeightBytes_ = 0;
    position_ = 0;
    mx::clear_cache();
}

// Builds one cache for each layer, in layer order, because forwardRows pairs caches[layer] with
// layers_[layer]. Full attention is tested first, so such a layer gets the attention cache even if
// its number is also in pleLayerIDs.
std::vector<std::shared_ptr<models::KVCache>> PellarBrightArcRuntime42::freshCaches() const {
    std::vector<std::shared_ptr<models::KVCache>> caches;
    for (std::size_t layer = 0; layer < configuration_.layerTypes.size(); ++layer) {
        // pleLayerIDs is matched against one-based numbers: index 0 is looked up as 1.
        const auto number = static_cast<std::int64_t>(layer) + 1;
        const bool embedding = std::find(configuration_.pleLayerIDs.begin(), configuration_.pleLayerIDs.end(), number) != configuration_.pleLayerIDs.end();
        if (configuration_.layerTypes[layer] == LayerType::fullAttention) {
            caches.push_back(std::make_shared<Qwen4ExpQSAKVCache>(4, configuration_.indexerBudget, configuration_.indexerCompressRatio));
        } else if (embedding) {
            caches.push_back(std::make_shared<models::ArraysCache>(4));
        } else {
            caches.push_back(std::make_shared<models::MambaCache>());
        }
    }
    return caches;
}

void PellarBrightArcRuntime42::beginRequest(const UUID& id) { requests_[id] = std::make_shared<BrightArcRequestState44>(freshCaches(), 0); }

void PellarBrightArcRuntime42::endRequest(const UUID& id) {
    // The buffer cache is cleared only when a request was really removed, so ending an unknown id
    // costs nothing more than the lookup.
    if (requests_.erase(id) != 0) mx::clear_cache();
}

void PellarBrightArcRuntime42::beginRequest() {
    position_ = 0;
    caches_ = freshCaches();
}

// Leaves the set empty, so a later forward without an id fails the cache count check in
// forwardRows until beginRequest is called again.
void PellarBrightArcRuntime42::endRequest() {
    caches_.clear();
    position_ = 0;
    mx::clear_cache();
}

// Uses find, so asking for an unknown id does not add an entry. The shared pointer keeps the state
// alive for the caller even if the request is ended meanwhile.
std::shared_ptr<BrightArcRequestState44> PellarBrightArcRuntime42::state(const UUID& requestID) const {
    const auto found = requests_.find(requestID);
    return found == requests_.end() ? nullptr : found->second;
}

// All results are built in locals and stored in the state by the last three assignments, so a
// throw from the loader, the encoder or a hook changes nothing in the request.
void PellarBrightArcRuntime42::bindMedia44(const UUID& requestID, const BrightArcVisionPrompt44& prompt, const std::vector<BrightArcVisionInput44>& inputs,
                                           const BeforeAllocation& beforeAllocation, const SafetyCheck& safetyCheck, const MediaProgress& onProgress,
                                           std::stop_token stop) {
    const auto found = state(requestID);
    if (!found || found->position != 0) fail(Case::notLoaded);
    if (safetyCheck) safetyCheck();
    const auto total = static_cast<std::int64_t>(inputs.size());
    if (onProgress) onProgress(0, total);
    // The distance between the prompt's next position and its token count, which may be negative:
    // 100 tokens with a next position of 40 give -60. A difference that overflows is refused as
    // invalidTokens.
    const std::optional<std::int64_t> ropeOffset = checkedSubtract(prompt.nextPosition, static_cast<std::int64_t>(prompt.tokenIDs.size()));
    if (!ropeOffset) fail(Case::invalidTokens);
    mx::Array features;
    if (!inputs.empty()) {
        std::vector<mx::Array> parts;
        {
            // The inner scope destroys the encoder before clear_cache below, so that its buffers
            // can be given back as well.
            const Qwen4ExpLoadedVisionEncoder44 encoder = Qwen4ExpVisionCheckpointLoader44::load(directory_, beforeAllocation, stop, pin_);
            for (std::int64_t done = 0; done < total; ++done) {
                if (safetyCheck) safetyCheck();
                parts.push_back(encoder.model->encode(inputs[static_cast<std::size_t>(done)].pixels, beforeAllocation, safetyCheck, stop));
                if (onProgress) onProgress(done + 1, total);
                if (safetyCheck) safetyCheck();
            }
            // Features are joined along axis 0 in input order; a single part is taken as it is.
            features = parts.size() == 1 ? parts.front() : mx::concatenate(parts, 0);
        }  // the tower goes here
        mx::clear_cache();
        if (safetyCheck) safetyCheck();
    }
    found->mediaPrompt = prompt;
    found->visualFeatures = features;
    found->ropeOffset = *ropeOffset;
}

void PellarBrightArcRuntime42::prefill(const std::vector<std::int64_t>& tokenIDs, const UUID& requestID, const SafetyCheck& safetyCheck,
                                       std::stop_token stop) {
    const auto found = state(requestID);
    if (!found) fail(Case::notLoaded);
    forwardRows({tokenIDs}, {found}, false, safetyCheck, stop);
}

// The dereference is sound because forwardRows returns a value whenever logits are asked for, or
// else throws.
mx::Array PellarBrightArcRuntime42::forward(const std::vector<std::int64_t>& tokenIDs, const UUID& requestID, const SafetyCheck& safetyCheck,
                                            std::stop_token stop) {
    const auto found = state(requestID);
    if (!found) fail(Case::notLoaded);
    return *forwardRows({tokenIDs}, {found}, true, safetyCheck, stop);
}

mx::Array PellarBrightArcRuntime42::forward(const std::vector<std::int64_t>& tokenIDs, const SafetyCheck& safetyCheck, std::stop_token stop) {
    // The temporary state shares the cache objects and starts from position_. The new position is
    // copied back only after the pass returns, so a throw leaves position_ as it was.
    auto temporary = std::make_shared<BrightArcRequestState44>(caches_, position_);
    mx::Array logits = *forwardRows({tokenIDs}, {temporary}, true, safetyCheck, stop);
    caches_ = temporary->caches;
    position_ = temporary->position;
    return logits;
}

// Row r of the logits belongs to requestIDs[r]. Lists of different lengths, or empty ones, are
// caught by the row checks in forwardRows.
mx::Array PellarBrightArcRuntime42::forwardBatch(const std::vector<std::int64_t>& tokenIDs, const std::vector<UUID>& requestIDs,
                                                 const SafetyCheck& safetyCheck, std::stop_token stop) {
    std::vector<std::shared_ptr<BrightArcRequestState44>> states;
    std::set<UUID> seen;
    for (const UUID& id : requestIDs) {
        const auto found = state(id);
        // A repeated id would put the same state in two rows, and both would write to its caches
        // and advance it in one pass.
        if (!found || !seen.insert(id).second) fail(Case::invalidTokens);
        states.push_back(found);
    }
    std::vector<std::vector<std::int64_t>> rows;
    for (const std::int64_t token : tokenIDs) rows.push_back({token});
    return *forwardRows(rows, states, true, safetyCheck, stop);
}

// Checks everything before touching a cache. The rows then share one embedding call and one
// decoder call per layer, while positions, injected features and caches stay separate for each
// request and are joined just for the pass.
std::optional<mx::Array> PellarBrightArcRuntime42::forwardRows(const std::vector<std::vector<std::int64_t>>& tokenIDs,
                                                               const std::vector<std::shared_ptr<BrightArcRequestState44>>& states,
                                                               bool produceLogits, const SafetyCheck& safetyCheck, const std::stop_token& stop) {
    if (!global_ || static_cast<std::int64_t>(layers_.size()) != configuration_.numHiddenLayers) fail(Case::notLoaded);
    const std::size_t rows = tokenIDs.size();
    // The row count is checked before front() is used on either list, since that call needs a
    // non-empty vector.
    if (rows < 1 || rows > maximumRows || states.size() != rows) fail(Case::invalidTokens);
    const auto length = static_cast<std::int64_t>(tokenIDs.front().size());
    if (length < 1 || length > maximumRowLength) fail(Case::invalidTokens);
    const std::int64_t position = states.front()->position;
    const std::size_t layerCount = layers_.size();
    for (std::size_t r = 0; r < rows; ++r) {
        // Rows must stand at the same position because a single mask, built from one position,
        // serves the whole batch.
        if (states[r]->position != position || states[r]->caches.size() != layerCount) fail(Case::invalidTokens);
        if (static_cast<std::int64_t>(tokenIDs[r].size()) != length) fail(Case::invalidTokens);
        for (const std::int64_t token : tokenIDs[r]) {
            // The unsigned cast lets one comparison cover both ends: -1 becomes a huge number and
            // fails like an id at or above the vocabulary size.
            if (static_cast<std::uint64_t>(token) >= static_cast<std::uint64_t>(configuration_.vocabSize)) fail(Case::invalidTokens);
        }
    }
    // Written as a subtraction so that the sum of position and length cannot overflow. With a
    // limit of 1000 and position 990, ten tokens fit and eleven are refused.
    if (contextLimit_ - position < length) fail(Case::contextExceeded);
    // Cancellation is looked at after validation, so a bad call reports its own error even when a
    // stop was requested.
    checkCancellation(stop);
    if (safetyCheck) safetyCheck();

    const auto batch = static_cast<std::int64_t>(rows);
    std::vector<std::int32_t> flat;
    flat.reserve(rows * static_cast<std::size_t>(length));
    for (const auto& row : tokenIDs) {
        for (const std::int64_t token : row) flat.push_back(static_cast<std::int32_t>(token));
    }
    const mx::Array inputs(flat, mx::Shape{batch, length});
    std::vector<mx::Array> rowPositions;
    for (const auto& request : states) rowPositions.push_back(request->positionIDs(length));
    // Rows are joined on axis 1 here, unlike the embeddings below, which are joined on axis 0.
    const mx::Array positions = rows == 1 ? rowPositions.front() : mx::concatenate(rowPositions, 1);
    const mx::Array embeddings = global_->embed(inputs);
    std::vector<mx::Array> rowEmbeddings;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto at = static_cast<std::int64_t>(r);
        // The slice keeps the batch axis at size 1, so each state adds features to its own row and
        // the results can be joined again on axis 0.
        rowEmbeddings.push_back(states[r]->injectFeatures(mx::slice(embeddings, {at, 0, 0}, {at + 1, length, embeddings.shape(2)})));
    }
    const mx::Array joined = rows == 1 ? rowEmbeddings.front() : mx::concatenate(rowEmbeddings, 0);
    // Repeats the last axis hcCount times: a width of 8 with hcCount 4 becomes 32. The layers
    // carry this wider array until reduceHyperStreams is applied before the logits.
    mx::Array hidden = mx::tile(joined, {1, 1, static_cast<int>(configuration_.hcCount)});

    for (std::size_t layer = 0; layer < layerCount; ++layer) {
        checkCancellation(stop);
        if (safetyCheck) safetyCheck();
        std::vector<std::shared_ptr<models::KVCache>> caches;
        for (const auto& request : states) caches.push_back(request->caches[layer]);
        // The requests' caches for this layer are gathered into one that the decoder updates;
        // scatter below hands the result back. Both must see the same list in the same order, or
        // rows would end up in another request's cache.
        const std::shared_ptr<models::KVCache> cache = BrightArcCacheBatch44::gather(caches);
        Qwen4ExpDecoderLayer& decoder = *layers_[layer].layer;
        // Linear layers and single-token passes get an empty array. For four tokens at position 10
        // the mask is asked for with length 4, total 14 and offset 10.
        const mx::Array mask = length != 1 && !decoder.isLinear() ? Qwen4ExpQSAAttention::causalMask(batch, length, position + length, position) : mx::Array();
        hidden = decoder(hidden, inputs, mask, cache.get(), positions);
        BrightArcCacheBatch44::scatter(*cache, caches);
        if (safetyCheck) safetyCheck();
    }

    std::optional<mx::Array> logits;
    if (produceLogits) {
        // Only the last position goes through the output head, which avoids vocabulary-sized
        // logits for the others. With length 5 the slice takes index 4 alone.
        const mx::Array last = mx::slice(hidden, {0, length - 1, 0}, {batch, length, hidden.shape(2)});
        logits = mx::reshape(global_->logits(global_->reduceHyperStreams(last)), {batch, configuration_.vocabSize});
    }
    // Comes last because the position ids and masks above are built from the old position. All
    // rows move by the same length, so they can be batched together again.
    for (const auto& request : states) request->advance(length);
    return logits;
}

// Zero also stands for a request that has not started; requestState tells the two apart.
std::int64_t PellarBrightArcRuntime42::position(const UUID& requestID) const {
    const auto found = state(requestID);
    return found ? found->position : 0;
}

// Counts only the request-less set; caches of requests in the map are measured by the overload
// that takes an id.
std::uint64_t PellarBrightArcRuntime42::cacheBytes() const {
    std::uint64_t bytes = 0;
    for (const auto& cache : caches_) bytes = saturatingAdd(bytes, brightArcCacheStateBytes(*cache));
    return bytes;
}

std::uint64_t PellarBrightArcRuntime42::cacheBytes(const UUID& requestID) const {
    const auto found = state(requestID);
    return found ? found->cacheBytes() : 0;
}

std::uint64_t PellarBrightArcRuntime42::mediaBytes(const UUID& requestID) const {
    const auto found = state(requestID);
    return found ? found->mediaBytes() : 0;
}

std::uint64_t PellarBrightArcRuntime42::maximumLayerCacheBytes(const UUID& requestID) const {
    const auto found = state(requestID);
    return found ? found->maximumLayerCacheBytes() : 0;
}

}  // namespace korvel::brightarc
