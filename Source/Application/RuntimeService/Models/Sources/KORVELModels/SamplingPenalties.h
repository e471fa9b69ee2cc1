#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "KORVELModels/GenerateParameters.h"

namespace korvel::models {

// The repetition, presence and frequency penalties of one generation, over the last tokens of
// its prompt and output (each penalty over its own context size). A token seen twice in the
// window is penalised once by repetition and presence, twice by frequency. One per generation,
// used by the thread that runs it; allocation-free once the window has filled.
class SamplingPenalties {
public:
    explicit SamplingPenalties(const GenerateParameters& parameters);

    // Whether any penalty is set; when none is, `apply` changes nothing.
    bool isActive() const { return windowSize_ > 0; }

    // Starts the window with the prompt's tokens (the last ones count).
    void prompt(std::span<const std::int32_t> tokens);
    // Adds a generated token to the window.
    void didSample(std::int32_t token);

    // Penalises `logits` (one score per token id) in place, repetition first, then presence,
    // then frequency. Ids outside the row are ignored.
    void apply(std::span<float> logits);

private:
    std::span<const std::int32_t> lastTokens(std::int64_t count) const;
    // The distinct ids among `tokens`, each with how often it occurs, in `counts_`.
    void countDistinct(std::span<const std::int32_t> tokens);

    float repetition_ = 1;
    std::int64_t repetitionContext_ = 0;
    float presence_ = 0;
    std::int64_t presenceContext_ = 0;
    float frequency_ = 0;
    std::int64_t frequencyContext_ = 0;
    std::int64_t windowSize_ = 0;  // the longest context of a set penalty

    std::vector<std::int32_t> history_;  // compacted once it holds twice the window
    std::vector<std::int32_t> sorted_;
    std::vector<std::pair<std::int32_t, std::int32_t>> counts_;
};

}  // namespace korvel::models
