#pragma once

// What the generation loop asks of the network: opening and closing a request, binding its
// pictures, feeding the prompt, one pass per token, and the tokenizer, end-of-sequence ids and
// context it decodes against. Production passes the resident runtime; tests script the passes
// with chosen logits.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELBrightArcNative/BrightArcVisionInput44.h"
#include "KORVELBrightArcNative/BrightArcVisionPrompt44.h"
#include "KORVELBrightArcNative/PellarBrightArcRuntime42.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTokenizers/KORVELTokenizer.h"

namespace korvel::brightarc {

class KORVELFlashGenerationRuntime {
public:
    using SafetyCheck = std::function<void()>;
    using MediaProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

    virtual ~KORVELFlashGenerationRuntime() = default;

    virtual void beginRequest(const UUID& id) = 0;
    virtual void endRequest(const UUID& id) = 0;
    virtual void bindMedia(const UUID& id, const BrightArcVisionPrompt44& prompt, const std::vector<BrightArcVisionInput44>& inputs,
                           const BeforeAllocation& beforeAllocation, const SafetyCheck& safetyCheck, const MediaProgress& onProgress,
                           std::stop_token stop) = 0;
    // Advances the request without logits.
    virtual void prefill(const std::vector<std::int64_t>& tokenIDs, const UUID& id, const SafetyCheck& safetyCheck, std::stop_token stop) = 0;
    // Advances the request; the last token's logits [1, vocabulary].
    virtual mx::Array forward(const std::vector<std::int64_t>& tokenIDs, const UUID& id, const SafetyCheck& safetyCheck,
                              std::stop_token stop) = 0;

    virtual const KORVELTokenizer& tokenizer() const = 0;
    virtual const std::vector<std::int64_t>& eosTokenIDs() const = 0;
    virtual std::int64_t contextLimit() const = 0;
};

// The resident runtime behind the interface. Its tokenizer must be the tokenizer package's (the
// folder loader's bridge): KORVELFlashError "tokenizer_configuration" otherwise.
class KORVELFlashResidentRuntime final : public KORVELFlashGenerationRuntime {
public:
    explicit KORVELFlashResidentRuntime(PellarBrightArcRuntime42& runtime);

    void beginRequest(const UUID& id) override { runtime_.beginRequest(id); }
    void endRequest(const UUID& id) override { runtime_.endRequest(id); }
    void bindMedia(const UUID& id, const BrightArcVisionPrompt44& prompt, const std::vector<BrightArcVisionInput44>& inputs,
                   const BeforeAllocation& beforeAllocation, const SafetyCheck& safetyCheck, const MediaProgress& onProgress,
                   std::stop_token stop) override {
        runtime_.bindMedia44(id, prompt, inputs, beforeAllocation, safetyCheck, onProgress, std::move(stop));
    }
    void prefill(const std::vector<std::int64_t>& tokenIDs, const UUID& id, const SafetyCheck& safetyCheck, std::stop_token stop) override {
        runtime_.prefill(tokenIDs, id, safetyCheck, std::move(stop));
    }
    mx::Array forward(const std::vector<std::int64_t>& tokenIDs, const UUID& id, const SafetyCheck& safetyCheck,
                      std::stop_token stop) override {
        return runtime_.forward(tokenIDs, id, safetyCheck, std::move(stop));
    }

    const KORVELTokenizer& tokenizer() const override { return *tokenizer_; }
    const std::vector<std::int64_t>& eosTokenIDs() const override { return runtime_.eosTokenIDs(); }
    std::int64_t contextLimit() const override { return runtime_.contextLimit(); }

private:
    PellarBrightArcRuntime42& runtime_;
    const KORVELTokenizer* tokenizer_;
};

}  // namespace korvel::brightarc
