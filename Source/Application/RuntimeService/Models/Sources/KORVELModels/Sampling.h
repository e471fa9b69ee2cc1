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
// softmax(logits / temperature) over them, draw k seeded by `drawSeed(seed, k)`. Ties in
// likelihood are ordered by token id, so every filter keeps a well-defined set: a prefix of the
// tokens so ranked. The filters never sort the row: they find the prefix's last token through
// thresholds, ordered bins and a selection within one bin. The draw is an inverse transform: one
// uniform number scaled by the kept probability, found first among totals of blocks of the row,
// then within its block. Tokens at least e⁴¹ times less likely than the most likely one (after the
// temperature) never reach the draw: even a million of them hold less than 2 · 10⁻¹² of the
// probability.
//
// One per generation, used by one thread at a time; its scratch buffers are reused, so a steady
// generation does not allocate.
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

    // Whether this sampler takes the most likely token (temperature 0).
    bool isGreedy() const { return temperature_ == 0; }
    // How many draws were made (temperature 0 makes none).
    std::uint64_t drawCount() const { return draws_; }

private:
    struct Candidate {
        float weight;  // probability relative to the most likely token, at temperature 1
        std::int32_t token;
    };
    static bool ranksBefore(const Candidate& a, const Candidate& b);

    // The kept prefix: every weight above `weight`, and of those equal to it the ids up to
    // `lastTied`.
    struct Cut {
        float weight;
        std::int32_t lastTied;
        std::uint32_t bin;  // binOf(weight)
    };

    // Checks the row and returns its largest value.
    static float maximumOf(std::span<const float> logits);
    // Fills `weights_` and returns what the filters keep. Unfiltered, the weights are at the
    // draw's temperature.
    Cut selectCandidates(std::span<const float> logits, float maximum);
    bool filtered() const;
    Cut keepTopProbabilityMass(double target, const Cut& threshold);
    Cut keepTopCount(std::int64_t count, const Cut& kept, std::int64_t keptInCutBin);
    // `candidates_` = the tokens of `bin` that `cut` keeps.
    void gatherBin(std::uint32_t bin, const Cut& cut);
    // binMass_[bin] (and binTally_[bin] when counting): the totals over the weights of the first
    // `count` entries of `positions_`.
    template <bool counting>
    void tallyBins(std::int64_t count);
    std::int32_t draw(std::span<const float> logits, float maximum, const Cut& cut);

    // Positive floats of at most 1 order like their bit patterns: the exponent and four bits of
    // the mantissa sort them into ordered bins of values within 6.25 % of each other.
    static constexpr int binShift = 19;
    static std::uint32_t binOf(float value) { return std::bit_cast<std::uint32_t>(value) >> binShift; }
    static float binFloor(std::uint32_t bin) { return std::bit_cast<float>(bin << binShift); }

    float temperature_;
    float topP_;
    std::int64_t topK_;
    float minP_;
    std::uint64_t seed_;
    std::uint64_t draws_ = 0;

    // Bins of weights by their top 13 bits: 1.0f is 0x3F800000, bin 2032.
    static constexpr std::uint32_t binCount = 2048;

    std::vector<float> weights_;
    std::vector<float> probabilities_;
    std::vector<double> binMass_;
    std::vector<std::uint32_t> binTally_;
    std::vector<double> blockMass_;
    std::vector<std::int32_t> positions_;
    std::vector<Candidate> candidates_;
};

}  // namespace korvel::models
