#include "KORVELModels/Sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "KORVELArray/Array.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Random.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/SamplingKernels.h"

namespace korvel::models {

namespace {

// SplitMix64's finaliser: a bijection that scatters neighbouring inputs.
std::uint64_t mix64(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// Candidates whose temperature-scaled logit lies this far below the largest one are left out of
// the draw: even a million of them weigh less than 2 · 10⁻¹² of the probability.
constexpr float negligibleLogitGap = 41.0f;

}  // namespace

// The candidates' order: more likely first, equals by token id.
bool TokenSampler::ranksBefore(const Candidate& a, const Candidate& b) {
    return a.weight > b.weight || (a.weight == b.weight && a.token < b.token);
}

std::uint64_t drawSeed(std::uint64_t seed, std::uint64_t draw) { return mix64(seed ^ mix64(draw ^ 0x6A09E667F3BCC909ull)); }

TokenSampler::TokenSampler(const GenerateParameters& parameters, std::uint64_t seed)
    : temperature_(parameters.temperature),
      topP_(parameters.topP),
      topK_(parameters.topK),
      minP_(parameters.minP),
      seed_(seed) {
    parameters.validate();
}

float TokenSampler::maximumOf(std::span<const float> logits, std::size_t& best) {
    if (logits.empty()) throw ModelError("The model gave no logits to choose a token from.");
    if (logits.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw ModelError("The model gave more logits than token ids can number.");
    }
    const kernels::RowMaximum row = kernels::rowMaximum(logits.data(), static_cast<std::int64_t>(logits.size()));
    const float maximum = row.value;
    if (row.sawNaN || maximum == std::numeric_limits<float>::infinity()) {
        throw ModelError("The model's logits hold a value that is not a finite number.");
    }
    if (maximum == -std::numeric_limits<float>::infinity()) throw ModelError("Every token is ruled out, so none can be chosen.");
    best = static_cast<std::size_t>(std::find(logits.begin(), logits.end(), maximum) - logits.begin());
    return maximum;
}

std::int32_t TokenSampler::sample(std::span<const float> logits) {
    std::size_t best = 0;
    const float maximum = maximumOf(logits, best);
    if (temperature_ == 0) return static_cast<std::int32_t>(best);
    selectCandidates(logits, maximum);
    return draw(logits, maximum);
}

std::vector<std::int32_t> TokenSampler::candidates(std::span<const float> logits) {
    std::size_t best = 0;
    const float maximum = maximumOf(logits, best);
    if (temperature_ == 0) return {static_cast<std::int32_t>(best)};
    selectCandidates(logits, maximum);
    std::vector<std::int32_t> tokens;
    tokens.reserve(candidates_.size());
    for (const Candidate& candidate : candidates_) tokens.push_back(candidate.token);
    return tokens;
}

void TokenSampler::selectCandidates(std::span<const float> logits, float maximum) {
    const bool topPSet = topP_ > 0 && topP_ < 1;
    const auto count = static_cast<std::int64_t>(logits.size());
    positions_.resize(logits.size());
    candidates_.clear();
    if (!topPSet && topK_ == 0 && minP_ == 0) {
        const float floor = maximum - negligibleLogitGap * temperature_;
        const std::int64_t kept = kernels::positionsAtLeast(logits.data(), floor, positions_.data(), count);
        candidates_.resize(static_cast<std::size_t>(kept));
        for (std::size_t i = 0; i < candidates_.size(); ++i) candidates_[i] = {0, positions_[i]};
        return;
    }

    // Weights relative to the most likely token: the largest is exactly 1.
    weights_.resize(logits.size());
    kernels::subtract(logits.data(), maximum, weights_.data(), count);
    mx::kernels::vector::exp(weights_.data(), weights_.data(), count);
    const double total = kernels::rowSum(weights_.data(), count);

    // Every token below `threshold` is ruled out by one of the filters or is negligible for the
    // draw, so only those at or above it are looked at again. For top-p: the tokens below τ
    // weigh less than count · τ together, so with τ = (1 − topP) · total / count each of them
    // has more than topP · total above it. A margin keeps rounding from dropping a kept token.
    float threshold = std::exp(-negligibleLogitGap * temperature_);
    threshold = std::max(threshold, minP_);
    if (topPSet) {
        const double tau = (1.0 - static_cast<double>(topP_)) * total / static_cast<double>(count) * 0.999;
        threshold = std::max(threshold, static_cast<float>(tau));
    }
    // Ruled-out tokens (−∞) weigh 0; the most likely one weighs 1 and always stays.
    threshold = std::max(threshold, std::numeric_limits<float>::min());
    const std::int64_t kept = kernels::positionsAtLeast(weights_.data(), threshold, positions_.data(), count);
    for (std::int64_t i = 0; i < kept; ++i) {
        const std::int32_t token = positions_[static_cast<std::size_t>(i)];
        candidates_.push_back({weights_[static_cast<std::size_t>(token)], token});
    }
    if (topPSet) keepTopProbabilityMass(static_cast<double>(topP_) * total);
    if (topK_ > 0 && static_cast<std::size_t>(topK_) < candidates_.size()) {
        std::nth_element(candidates_.begin(), candidates_.begin() + (topK_ - 1), candidates_.end(), ranksBefore);
        candidates_.resize(static_cast<std::size_t>(topK_));
    }
}

// Keeps the most likely candidates, in likelihood order, up to and including the one whose
// running total of weights first reaches `target`, leaving them in no particular order.
//
// Weights are positive floats of at most 1, whose bit patterns order like their values, so the
// top bits (the exponent and four bits of the mantissa) sort them into ordered bins in one pass.
// The bin where the running total crosses the target is the only one whose members need
// ranking; that is a selection by weight, partitioning around pivots.
void TokenSampler::keepTopProbabilityMass(double target) {
    constexpr int binShift = 19;
    const auto binOf = [](const Candidate& item) { return std::bit_cast<std::uint32_t>(item.weight) >> binShift; };
    binMass_.assign(binCount, 0.0);
    for (const Candidate& item : candidates_) binMass_[binOf(item)] += item.weight;
    double massBefore = 0;  // the weight of everything ranked above the crossing bin
    std::uint32_t crossing = 0;
    bool crossed = false;
    for (std::uint32_t bin = binCount; bin-- > 0;) {
        if (massBefore + binMass_[bin] >= target) {
            crossing = bin;
            crossed = true;
            break;
        }
        massBefore += binMass_[bin];
    }
    if (!crossed) return;  // rounding left the target out of reach: everything counts
    const auto above = std::partition(candidates_.begin(), candidates_.end(), [&](const Candidate& item) { return binOf(item) > crossing; });
    const auto end = std::partition(above, candidates_.end(), [&](const Candidate& item) { return binOf(item) == crossing; });
    candidates_.erase(end, candidates_.end());

    const auto before = ranksBefore;
    std::vector<Candidate>& items = candidates_;
    std::size_t low = static_cast<std::size_t>(above - candidates_.begin());
    std::size_t high = items.size();
    std::size_t keep = items.size();
    while (low < high) {
        Candidate a = items[low];
        Candidate b = items[low + (high - low) / 2];
        Candidate c = items[high - 1];
        if (before(b, a)) std::swap(a, b);
        if (before(c, b)) std::swap(b, c);
        if (before(b, a)) std::swap(a, b);
        const Candidate pivot = b;
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(low);
        const auto last = items.begin() + static_cast<std::ptrdiff_t>(high);
        const auto split = std::partition(first, last, [&](const Candidate& item) { return before(item, pivot); });
        double massAbove = 0;
        for (auto it = first; it != split; ++it) massAbove += it->weight;
        const std::size_t at = static_cast<std::size_t>(split - items.begin());
        if (massBefore + massAbove >= target) {
            high = at;
            continue;
        }
        std::iter_swap(split, std::find_if(split, last, [&](const Candidate& item) { return item.token == pivot.token; }));
        massBefore += massAbove + pivot.weight;
        if (massBefore >= target) {
            keep = at + 1;
            break;
        }
        low = at + 1;
    }
    items.resize(keep);
}

std::int32_t TokenSampler::draw(std::span<const float> logits, float maximum) {
    const std::vector<Candidate>& candidates = candidates_;
    const std::uint64_t seed = drawSeed(seed_, draws_++);
    if (candidates.size() == 1) return candidates.front().token;
    mx::Array row = mx::Array::empty({static_cast<std::int64_t>(candidates.size())}, mx::float32);
    auto* scaled = static_cast<float*>(row.mutable_data());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        scaled[i] = (logits[static_cast<std::size_t>(candidates[i].token)] - maximum) / temperature_;
    }
    const auto index = mx::random::categorical(row, seed).item<std::uint32_t>();
    return candidates[index].token;
}

}  // namespace korvel::models
