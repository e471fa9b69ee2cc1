#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KORVELModels/Gemma4Configuration.h"
#include "KORVELModels/Gemma4TextModel.h"
#include "KORVELModels/LanguageModel.h"

namespace korvel::models {

// A Gemma 4 checkpoint ("model_type" "gemma4" or "gemma4_unified"): the text decoder under
// "language_model.model.", with the Gemma 4 typed-content messages. Both types are registered
// with the vision-language models. A unified model adds its encoder-free media embeddings
// ("vision_embedder" and "embed_vision" for images and video frames, "embed_audio" for audio); a
// "gemma4" model with a "vision_config" adds its vision tower ("vision_tower", "embed_vision") for
// images. Their soft tokens take the places of the image, video and audio placeholders of the
// prompt, unscaled, in order.
//
// Built and loaded by one owner; afterwards `prepare` and `forward` may run on several threads
// at once, each with its own caches.
class Gemma4Model final : public LanguageModel {
public:
    explicit Gemma4Model(Gemma4Configuration configuration);
    ~Gemma4Model() override;

    // The model of a config.json's bytes. Throws ModelLoadingError for a configuration that
    // `Gemma4Configuration::decode` refuses or that is not JSON.
    static std::shared_ptr<LanguageModel> create(const std::string& configurationBytes);

    const Gemma4Configuration& configuration() const { return configuration_; }
    const Gemma4TextModel& languageModel() const { return *languageModel_; }

    // The prefill in windows of `windowSize` tokens, except that a window that would end inside an
    // image or video block runs on to the block's end (the block attends both ways, so it must
    // be computed in one step); a window that would so reach the end of the prompt is left to
    // the first generation step. With media the whole prompt runs here, from its merged
    // embeddings, and the logits of its last position are returned. ModelError for media the
    // model has no embedding for, or soft tokens that do not fill the placeholders exactly.
    PrepareResult prepare(const LMInput& input, const KVCacheList& caches, std::int64_t windowSize = defaultPrefillStepSize,
                          std::stop_token stop = {}) const override;
    mx::Array forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly = false) const override;
    // The packed tied head finds the peak of one sequence's soft-capped logits.
    mx::Array forwardFindingPeak(const mx::Array& tokens, const KVCacheList& caches, std::optional<LogitsPeak>& peak) const override;
    KVCacheList newCache(const GenerateParameters* parameters = nullptr) const override;
    std::vector<int> kvHeads() const override;
    std::optional<mx::Dtype> cacheStorage() const override;
    std::shared_ptr<const MessageGenerator> messageGenerator() const override;
    // The end-of-image and end-of-audio markers of a unified model, which it must never sample.
    std::vector<std::int32_t> suppressedTokenIDs() const override;
    std::vector<std::int32_t> mediaPlaceholderTokenIDs() const override;

    // The input rows of `input`'s tokens (one sequence, [1, L] or [L]): the scaled token
    // embeddings with the media soft tokens in place of their placeholders. float32 [1, L, hidden].
    // Throws as `prepare` does.
    mx::Array embedInputs(const LMInput& input) const;

    void update(const mx::ParameterMap& values, mx::UpdateVerification verification = mx::UpdateVerification::all) override;

protected:
    // Reads checkpoints in either layout: a leading "model." is removed and "language_model."
    // becomes "language_model.model."; "lm_head" and rotary tables are dropped; experts stored as
    // one "experts.gate_up_proj" [E, 2F, H] are split into gate (the first F rows) and up, and
    // "experts.down_proj" moves under "experts.switch_glu.". Keys already in the library's layout
    // pass unchanged.
    mx::ParameterMap sanitizeWeights(mx::ParameterMap weights) const override;

private:
    // Soft tokens [n, hidden] of processed images or video frames, and of the valid frames of
    // processed audio.
    mx::Array imageSoftTokens(const LMInput::ProcessedImage& image) const;
    mx::Array audioSoftTokens(const LMInput::ProcessedAudio& audio) const;

    Gemma4Configuration configuration_;
    std::shared_ptr<Gemma4TextModel> languageModel_;
};

}  // namespace korvel::models
