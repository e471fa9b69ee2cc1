#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::models {

// The settings of one generation: how many tokens, how the next token is chosen, which recent
// tokens are penalised, how the prompt is prefilled and how caches are made. A plain value; the
// generation loop checks it with `validate` before the model runs.
struct GenerateParameters {
    // The most tokens to generate; none: until a stop token.
    std::optional<std::int64_t> maxTokens;

    // 0 takes the most likely token; otherwise the draw is from softmax(logits / temperature).
    float temperature = 0.6f;
    // Applied only when 0 < topP < 1: keep the most likely tokens whose probabilities add up to
    // topP (the one that crosses it included).
    float topP = 1.0f;
    // Applied only when > 0: keep the topK most likely tokens.
    std::int64_t topK = 0;
    // Applied only when > 0: keep tokens at least minP times as likely as the most likely one.
    float minP = 0.0f;

    // Penalties on the last N tokens of prompt and output (N = the context size). Repetition
    // divides a positive logit by the penalty and multiplies a negative one, once per distinct
    // token; presence subtracts the penalty once per distinct token; frequency subtracts it once
    // per occurrence.
    std::optional<float> repetitionPenalty;
    std::int64_t repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    std::int64_t presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    std::int64_t frequencyContextSize = 20;

    // The prompt runs through the model in windows of this many tokens.
    std::int64_t prefillStepSize = 512;

    // Bounded and quantised key/value caches. No model here makes them, so `validate` refuses a
    // set maxKVSize, kvBits or kvScheme rather than quietly ignoring it.
    std::optional<std::int64_t> maxKVSize;
    std::optional<int> kvBits;
    int kvGroupSize = 64;
    std::int64_t quantizedKVStart = 0;
    std::optional<std::string> kvScheme;

    // Draws repeat exactly for one seed; without one each generation takes its own from the
    // system's random source.
    std::optional<std::uint64_t> seed;

    // Throws ModelError naming the first setting that cannot be honoured.
    void validate() const;
};

}  // namespace korvel::models
