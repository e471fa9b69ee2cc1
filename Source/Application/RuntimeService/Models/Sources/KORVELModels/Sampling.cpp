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

// Up to this many candidates are drawn from in one go; more go through bins first.
constexpr std::size_t directDrawLimit = 2048;

// Candidates whose temperature-scaled logit lies this far below the largest one are left out of
// the draw: even a million of them weigh less than 2 · 10⁻¹² of the probability.
constexpr float negligibleLogitGap = 41.0f;

}  // namespace

// The candidates' order: more likely first, equals by token id.
bool TokenSampler::ranksBefore(const Candidate& a, const Candidate& b) {
    return a.weight > b.weight || (a.weight == b.weight && a.token < b.token);
}

template <class Value>
void TokenSampler::tallyBins(std::int64_t count, Value&& value) {
    // Four tallies taken in turn, so that neighbours in one bin do not wait for each other.
    binMass_.assign(4 * binCount, 0.0);
    for (std::int64_t i = 0; i < count; ++i) {
        const float weight = value(i);
        binMass_[static_cast<std::size_t>(i % 4) * binCount + binOf(weight)] += weight;
    }
    for (std::uint32_t bin = 0; bin < binCount; ++bin) {
        binMass_[bin] += binMass_[binCount + bin] + binMass_[2 * binCount + bin] + binMass_[3 * binCount + bin];
    }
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
    if (topPSet) {
        keepTopProbabilityMass(static_cast<double>(topP_) * total, threshold);
    } else {
        collectCandidates(threshold);
    }
    if (topK_ > 0 && static_cast<std::size_t>(topK_) < candidates_.size()) {
        std::nth_element(candidates_.begin(), candidates_.begin() + (topK_ - 1), candidates_.end(), ranksBefore);
        candidates_.resize(static_cast<std::size_t>(topK_));
    }
}

void TokenSampler::collectCandidates(float threshold) {
    const auto count = static_cast<std::int64_t>(weights_.size());
    const std::int64_t kept = kernels::positionsAtLeast(weights_.data(), threshold, positions_.data(), count);
    candidates_.resize(static_cast<std::size_t>(kept));
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const std::int32_t token = positions_[i];
        candidates_[i] = {weights_[static_cast<std::size_t>(token)], token};
    }
}

// Keeps the most likely tokens at or above `threshold`, in likelihood order, up to and including
// the one whose running total of weights first reaches `target`, leaving them in no particular
// order.
//
// Weights are positive floats of at most 1, whose bit patterns order like their values, so
// `binOf` sorts them into ordered bins in one pass. The bin where the running total crosses the
// target is the only one whose members need ranking; that is a selection by weight,
// partitioning around pivots. Tokens below that bin are never gathered.
void TokenSampler::keepTopProbabilityMass(double target, float threshold) {
    const auto count = static_cast<std::int64_t>(weights_.size());
    const std::int64_t above = kernels::positionsAtLeast(weights_.data(), threshold, positions_.data(), count);
    tallyBins(above, [&](std::int64_t i) { return weights_[static_cast<std::size_t>(positions_[static_cast<std::size_t>(i)])]; });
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
    if (!crossed) {  // rounding left the target out of reach: everything counts
        collectCandidates(threshold);
        return;
    }
    collectCandidates(std::max(threshold, std::bit_cast<float>(crossing << binShift)));
    const auto firstInCrossing =
        std::partition(candidates_.begin(), candidates_.end(), [&](const Candidate& item) { return binOf(item.weight) > crossing; });

    const auto before = ranksBefore;
    std::vector<Candidate>& items = candidates_;
    std::size_t low = static_cast<std::size_t>(firstInCrossing - candidates_.begin());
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
    const std::uint64_t seed = drawSeed(seed_, draws_++);
    const std::size_t count = candidates_.size();
    if (count == 1) return candidates_.front().token;
    scaled_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        scaled_[i] = (logits[static_cast<std::size_t>(candidates_[i].token)] - maximum) / temperature_;
    }
    if (count <= directDrawLimit) return candidates_[categoricalIndex(scaled_, seed)].token;

    // Many candidates: first a bin of candidates of nearly equal probability, drawn by the bins'
    // totals, then a candidate within that bin by their own probabilities. The product is the
    // same distribution, for far fewer noise values than one draw over every candidate.
    probabilities_.resize(count);
    mx::kernels::vector::exp(scaled_.data(), probabilities_.data(), static_cast<std::int64_t>(count));
    tallyBins(static_cast<std::int64_t>(count), [&](std::int64_t i) { return probabilities_[static_cast<std::size_t>(i)]; });
    mx::Array binLogits = mx::Array::empty({binCount}, mx::float64);
    auto* binValues = static_cast<double*>(binLogits.mutable_data());
    for (std::uint32_t bin = 0; bin < binCount; ++bin) {
        binValues[bin] = binMass_[bin] > 0 ? std::log(binMass_[bin]) : -std::numeric_limits<double>::infinity();
    }
    const auto chosenBin = mx::random::categorical(binLogits, seed).item<std::uint32_t>();
    members_.clear();
    memberLogits_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        if (binOf(probabilities_[i]) != chosenBin) continue;
        members_.push_back(static_cast<std::int32_t>(i));
        memberLogits_.push_back(scaled_[i]);
    }
    if (members_.empty()) return candidates_[categoricalIndex(scaled_, seed)].token;  // not reached: the bin has weight
    const std::size_t member = categoricalIndex(memberLogits_, drawSeed(seed, 1));
    return candidates_[static_cast<std::size_t>(members_[member])].token;
}

std::size_t TokenSampler::categoricalIndex(const std::vector<float>& values, std::uint64_t seed) {
    mx::Array row = mx::Array::empty({static_cast<std::int64_t>(values.size())}, mx::float32);
    std::copy(values.begin(), values.end(), static_cast<float*>(row.mutable_data()));
    return mx::random::categorical(row, seed).item<std::uint32_t>();
}

}  // namespace korvel::models
