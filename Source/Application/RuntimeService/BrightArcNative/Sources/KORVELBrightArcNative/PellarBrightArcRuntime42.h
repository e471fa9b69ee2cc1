#pragma once

// The BrightArc network of the one pinned checkpoint, kept resident, with the caches of every
// request. Construction checks that the directory holds exactly the pinned checkpoint and reads
// its layer index and tokenizer; `loadResidentLayers` reads the global tensors and every decoder
// layer once (uncached reads, each allocation announced); each request then advances its own
// caches by rows of tokens, alone or with other requests at the same position in one pass. No
// locks: one caller (the executor's generation task) uses a runtime at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELBrightArcNative/BrightArcImageConfiguration44.h"
#include "KORVELBrightArcNative/BrightArcVisionInput44.h"
#include "KORVELBrightArcNative/BrightArcVisionPrompt44.h"
#include "KORVELBrightArcNative/BrightArcRequestState44.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointLayerLoader.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpGlobalTextModel.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELModels/Tokenizer.h"
#include "KORVELModels/TokenizerLoader.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

class PellarBrightArcRuntimeError42 final : public Error {
public:
    // unsupportedCheckpoint: not the pinned checkpoint. notLoaded: no resident weights, an unknown
    // request, or pictures bound to a request that has started. invalidTokens: rows, requests or
    // token ids a pass does not take. contextExceeded: the row would run past the context limit.
    enum class Case { unsupportedCheckpoint, notLoaded, invalidTokens, contextExceeded };

    explicit PellarBrightArcRuntimeError42(Case kind) : case_(kind) {}
    std::string description() const override;
    Case kind() const { return case_; }
    friend bool operator==(const PellarBrightArcRuntimeError42& a, const PellarBrightArcRuntimeError42& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

class PellarBrightArcRuntime42 final {
public:
    using SafetyCheck = std::function<void()>;
    using Progress = std::function<void(std::int64_t layersLoaded)>;
    using MediaProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

    static constexpr std::size_t maximumRows = 16;
    static constexpr std::int64_t maximumRowLength = 256;

    // Reads config.json and checks it against `pin` (layers, hidden size, experts, routed count,
    // "ple_layer_ids", vocabulary, the body's 4-bit g32 "affine" packing and every layer's 8-bit
    // g64 "affine" router and shared gate entries: `unsupportedCheckpoint` otherwise), builds the
    // layer index and loads the tokenizer (`tokenizerLoader`, or the folder's own files read
    // strictly). Loads no weights. Configuration, index, tokenizer and file errors pass through.
    explicit PellarBrightArcRuntime42(std::filesystem::path directory, const BrightArcPinnedModel& pin = BrightArcPinnedModel::production(),
                                      const models::TokenizerLoader* tokenizerLoader = nullptr);

    // Makes the global tensors and every decoder layer resident, once: a second call returns at
    // once. `progress` receives the number of layers loaded so far. Any error (a loader's, what
    // `beforeAllocation` throws, CancellationError when `stop` is requested) unloads everything
    // and is rethrown.
    void loadResidentLayers(const BeforeAllocation& beforeAllocation, const Progress& progress, std::stop_token stop = {});
    // Drops every weight, cache and request.
    void unload();

    // A fresh state at position 0 (replacing one under that id); removing an unknown id does nothing.
    void beginRequest(const UUID& id);
    void endRequest(const UUID& id);
    // The same for the request-less cache set.
    void beginRequest();
    void endRequest();

    // Binds a request's pictures before its first token: loads the vision tower for this call only
    // (released before it returns), encodes the inputs in order and keeps their joined features
    // with the prompt, whose positions the request then takes while inside it. `onProgress`
    // reads (0, n) … (n, n). Without inputs no tower is loaded and the prompt is kept without
    // features. Throws `notLoaded` for an unknown request or one that has started; the loader's,
    // the encoder's and the hooks' errors pass through; a failure leaves the request as it was.
    void bindMedia44(const UUID& requestID, const BrightArcVisionPrompt44& prompt, const std::vector<BrightArcVisionInput44>& inputs,
                     const BeforeAllocation& beforeAllocation, const SafetyCheck& safetyCheck, const MediaProgress& onProgress = {},
                     std::stop_token stop = {});
    // The preprocessor's picture bounds for images and for video frames.
    BrightArcImageConfiguration44 imageConfiguration44() const { return BrightArcImageConfiguration44::load(directory_); }
    BrightArcImageConfiguration44 videoConfiguration44() const { return BrightArcImageConfiguration44::loadVideo(directory_); }

    // Advance a request by one row of tokens: `prefill` without logits, `forward` returning the
    // last token's logits [1, vocabulary]. Unknown ids throw `notLoaded`.
    void prefill(const std::vector<std::int64_t>& tokenIDs, const UUID& requestID, const SafetyCheck& safetyCheck, std::stop_token stop = {});
    mx::Array forward(const std::vector<std::int64_t>& tokenIDs, const UUID& requestID, const SafetyCheck& safetyCheck, std::stop_token stop = {});
    // The same on the request-less cache set.
    mx::Array forward(const std::vector<std::int64_t>& tokenIDs, const SafetyCheck& safetyCheck, std::stop_token stop = {});
    // One token for each request, in one pass: logits [requests, vocabulary]. An unknown or
    // repeated id throws `invalidTokens`; so do requests at different positions.
    mx::Array forwardBatch(const std::vector<std::int64_t>& tokenIDs, const std::vector<UUID>& requestIDs, const SafetyCheck& safetyCheck,
                           std::stop_token stop = {});

    // Queries; an unknown id gives 0.
    std::int64_t position() const { return position_; }
    std::int64_t position(const UUID& requestID) const;
    std::uint64_t cacheBytes() const;
    std::uint64_t cacheBytes(const UUID& requestID) const;
    std::uint64_t maximumLayerCacheBytes(const UUID& requestID) const;
    std::uint64_t mediaBytes(const UUID& requestID) const;
    // The request's state, or null: for inspection.
    std::shared_ptr<const BrightArcRequestState44> requestState(const UUID& requestID) const { return state(requestID); }

    const std::shared_ptr<const models::Tokenizer>& tokenizer() const { return tokenizer_; }
    const std::vector<std::int64_t>& eosTokenIDs() const { return eosTokenIDs_; }
    std::int64_t contextLimit() const { return contextLimit_; }
    std::uint64_t residentWeightBytes() const { return residentWeightBytes_; }
    const Qwen4ExpTextConfiguration& configuration() const { return configuration_; }
    bool isLoaded() const { return global_ != nullptr; }
    std::size_t requestCount() const { return requests_.size(); }
    std::size_t layerCount() const { return layers_.size(); }

private:
    std::vector<std::shared_ptr<models::KVCache>> freshCaches() const;
    std::shared_ptr<BrightArcRequestState44> state(const UUID& requestID) const;
    // The core of every pass: row r advances state r. Returns the last position's logits
    // [rows, vocabulary] when asked.
    std::optional<mx::Array> forwardRows(const std::vector<std::vector<std::int64_t>>& tokenIDs,
                                         const std::vector<std::shared_ptr<BrightArcRequestState44>>& states, bool produceLogits,
                                         const SafetyCheck& safetyCheck, const std::stop_token& stop);

    std::filesystem::path directory_;
    BrightArcPinnedModel pin_;
    Qwen4ExpTextConfiguration configuration_;
    Qwen4ExpCheckpointLayerIndex index_;
    std::shared_ptr<const models::Tokenizer> tokenizer_;
    std::int64_t contextLimit_ = 0;
    std::vector<std::int64_t> eosTokenIDs_{248044, 248046};
    std::uint64_t residentWeightBytes_ = 0;

    std::shared_ptr<Qwen4ExpGlobalTextModel> global_;
    std::vector<Qwen4ExpLoadedDecoderLayer> layers_;
    std::vector<std::shared_ptr<models::KVCache>> caches_;
    std::int64_t position_ = 0;
    std::map<UUID, std::shared_ptr<BrightArcRequestState44>> requests_;
};

}  // namespace korvel::brightarc
