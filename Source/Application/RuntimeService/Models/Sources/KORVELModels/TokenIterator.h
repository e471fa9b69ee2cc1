#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "KORVELModels/GenerateParameters.h"
#include "KORVELModels/KVCache.h"
#include "KORVELModels/LMInput.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/Sampling.h"
#include "KORVELModels/SamplingPenalties.h"

namespace korvel::models {

// Steps one generation of a language model, one token per call: the first call prefills the
// prompt (whole windows of `prefillStepSize` tokens through the model's `prepare`, then one step
// over the rest), each later call runs one step over the previous token. Only the last position
// reaches the head. The logits pass the penalties, lose the model's suppressed tokens (which are
// never chosen), then go to the sampler.
//
// Synchronous: each call computes on the calling thread (the array pool does the parallel
// work). The model and the caches must outlive the iterator; one thread at a time calls it.
class TokenIterator {
public:
    // Throws ModelError when the parameters do not validate or the prompt is not one non-empty
    // sequence ([N] or [1, N]); nothing has run then. The draws use `parameters.seed`, or a seed
    // taken once from the system's random source.
    TokenIterator(LMInput input, const LanguageModel& model, KVCacheList caches, const GenerateParameters& parameters);

    // The next token. Checks `stop` before each model step and throws CancellationError when it
    // was requested; the caches then hold the steps that ran.
    std::int32_t next(std::stop_token stop = {});

    // The number of tokens of the prepared prompt.
    std::int64_t promptTokenCount() const { return promptTokenCount_; }
    // The tokens stepped so far.
    std::int64_t stepCount() const { return steps_; }
    const KVCacheList& caches() const { return caches_; }

private:
    // Penalises and samples the last position of `logits`.
    std::int32_t choose(const mx::Array& logits);
    // The greedy choice read from the peak the model found of `logits` (one row), where it stands
    // for the whole row.
    std::optional<std::int32_t> greedyFromPeak(const mx::Array& logits) const;

    LMInput input_;
    const LanguageModel& model_;
    KVCacheList caches_;
    std::int64_t prefillStepSize_;
    std::int64_t promptTokenCount_ = 0;
    std::int64_t steps_ = 0;
    std::optional<std::int32_t> previous_;
    std::vector<std::int32_t> suppressed_;
    SamplingPenalties penalties_;
    TokenSampler sampler_;
    std::vector<float> row_;
    std::optional<LogitsPeak> peak_;  // of the last model step's logits, where the model found it
};

}  // namespace korvel::models
