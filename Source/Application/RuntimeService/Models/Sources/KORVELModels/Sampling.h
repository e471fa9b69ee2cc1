#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "KORVELModels/GenerateParameters.h"

namespace korvel::models {

// The seed of a generation's draw number `draw`: the draws of one seed repeat exactly, and
// neighbouring draws get unrelated noise.
std::uint64_t drawSeed(std::uint64_t seed, std::uint64_t draw);

// Chooses each next token of one generation from its logits. At temperature 0 it takes the most
// likely token (the first of equals). Otherwise it keeps the candidates that top-p, then min-p,
// then top-k leave (each measured at temperature 1, each only when set) and draws one from
// softmax(logits / temperature) over them through `mx::random::categorical`, draw k with
// `drawSeed(seed, k)`. Ties in likelihood are ordered by token id, so every filter keeps a
// well-defined set. The filters never sort the whole row: they find their boundary by
// thresholds, ordered bins and selection. Over many candidates the draw goes in two stages (a bin
// of nearly equally likely candidates by the bins' totals, then one of its members), which is the
// same distribution for far fewer noise values. Tokens at least e⁴¹ times less likely than the most
// likely one (after the temperature) never reach the draw: even a million of them hold less than
// 2 · 10⁻¹² of the probability.
//
// One per generation, used by one thread at a time; its scratch buffers are reused, so a
// steady generation allocates only the draw's small arrays.
class TokenSampler {
public:
    // Throws ModelError when `parameters` do not validate.
    TokenSampler(const GenerateParameters& parameters, std::uint64_t seed);

    // The token for `logits` (one score per token id, already penalised). Throws ModelError when
    // the row is empty, holds NaN or +∞, or leaves no token that can be drawn.
    std::int32_t sample(std::span<const float> logits);

    // The tokens a draw for `logits` would choose among, in no particular order: the filters'
    // work without the draw (at temperature 0, the most likely token). Throws as `sample`.
    std::vector<std::int32_t> candidates(std::span<const float> logits);

    // How many draws were made (temperature 0 makes none).
    std::uint64_t drawCount() const { return draws_; }

private:
    struct Candidate {
        float weight;  // probability relative to the most likely token, at temperature 1
        std::int32_t token;
    };
    static bool ranksBefore(const Candidate& a, const Candidate& b);

    // Checks the row and returns its largest value, with its first position in `best`.
    static float maximumOf(std::span<const float> logits, std::size_t& best);
    // Fills `candidates_` with what the filters keep.
    void selectCandidates(std::span<const float> logits, float maximum);
    // `candidates_` = the tokens whose weight is at least `threshold`.
    void collectCandidates(float threshold);
    void keepTopProbabilityMass(double target, float threshold);
    // binMass_[bin] = Σ value(i) over i < count in that bin (the first binCount entries).
    template <class Value>
    void tallyBins(std::int64_t count, Value&& value);
    std::int32_t draw(std::span<const float> logits, float maximum);
    static std::size_t categoricalIndex(const std::vector<float>& values, std::uint64_t seed);
    // Positive floats of at most 1 order like their bit patterns: the exponent and four bits of
    // the mantissa sort them into ordered bins of values within 4.5 % of each other.
    static constexpr int binShift = 19;
    static std::uint32_t binOf(float value) { return std::bit_cast<std::uint32_t>(value) >> binShift; }

    float temperature_;
    float topP_;
    std::int64_t topK_;
    float minP_;
    std::uint64_t seed_;
    std::uint64_t draws_ = 0;

    // Bins of weights by their top 13 bits: 1.0f is 0x3F800000, bin 2032.
    static constexpr std::uint32_t binCount = 2048;

    std::vector<float> weights_;
    std::vector<double> binMass_;
    std::vector<std::int32_t> positions_;
    std::vector<float> scaled_;
    std::vector<float> probabilities_;
    std::vector<std::int32_t> members_;
    std::vector<float> memberLogits_;
    std::vector<Candidate> candidates_;
};

}  // namespace korvel::models
