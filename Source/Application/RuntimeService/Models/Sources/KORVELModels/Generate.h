#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "KORVELModels/GenerateParameters.h"
#include "KORVELModels/Generation.h"
#include "KORVELModels/KVCache.h"
#include "KORVELModels/LMInput.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel::models {

// Asked before each token with the number of tokens generated so far; false ends the
// generation with `cancelled`. Awaited on the generation's executor.
using BeforeNextToken = std::function<Task<bool>(std::int64_t generatedTokens)>;

// How the generated tokens end and become text: the ids that end the generation (neither emitted
// nor counted), and the tokenizer's decoding of a token list. Decoding must be prefix-stable and
// mark an unfinished character at the end with U+FFFD (see KORVELStreamingDetokenizer).
struct TokenTextRules {
    std::unordered_set<std::int32_t> stopTokenIDs;
    std::function<std::string(std::span<const std::int32_t>)> decode;
};

// Runs one generation of `model` over `input` with `caches`, handing each element to `emit` in
// order: text chunks of whole characters, then exactly one completion info. Before each token it
// awaits `beforeNextToken` (when given) and looks at the task's stop token; either ends the
// generation with `cancelled`. Returns the completion info it emitted.
//
// Runs on the executor of the awaiting task, computing synchronously there; the model and the
// caches are used by this task alone until it ends. Throws ModelError before any model step
// when the parameters or the prompt are refused, and whatever the model or `emit` throw.
Task<GenerateCompletionInfo> generateTokens(std::shared_ptr<const LanguageModel> model, LMInput input, KVCacheList caches,
                                            GenerateParameters parameters, TokenTextRules text, BeforeNextToken beforeNextToken,
                                            std::function<void(Generation)> emit);

}  // namespace korvel::models
