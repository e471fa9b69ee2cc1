#include "KORVELModels/Sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "KORVELArray/Kernels/VectorKernels.h"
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

// The `index`-th uniform number of one draw, in [0, 1), from 53 bits of its hash.
double uniform(std::uint64_t drawSeed, std::uint64_t index) {
    return static_cast<double>(mix64(drawSeed + index) >> 11) * 0x1.0p-53;
}

// Candidates whose temperature-scaled logit lies this far below the largest one are left out of
// the draw: even a million of them weigh less than 2 · 10⁻¹² of the probability.
constexpr float negligibleLogitGap = 41.0f;

// The draw first finds its block of the row among the blocks' kept totals, then walks that block.
constexpr std::int64_t drawBlock = 1024;

constexpr std::int32_t everyTie = std::numeric_limits<std::int32_t>::max();

}  // namespace

// The candidates' order: more likely first, equals by token id.
bool TokenSampler::ranksBefore(const Candidate& a, const Candidate& b) {
    return a.weight > b.weight || (a.weight == b.weight && a.token < b.token);
}

template <bool counting>
void TokenSampler::tallyBins(std::int64_t count) {
    // Four tallies taken in turn, so that neighbours in one bin do not wait for each other.
    binMass_.assign(4 * binCount, 0.0);
    if constexpr (counting) binTally_.assign(4 * binCount, 0);
    const float* weights = weights_.data();
    const std::int32_t* positions = positions_.data();
    const auto add = [&](std::int64_t lane, std::int64_t i) {
        const float weight = weights[positions[i]];
        const std::size_t slot = static_cast<std::size_t>(lane) * binCount + binOf(weight);
        binMass_[slot] += weight;
        if constexpr (counting) ++binTally_[slot];
    };
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        add(0, i);
        add(1, i + 1);
        add(2, i + 2);
        add(3, i + 3);
    }
    for (; i < count; ++i) add(0, i);
    for (std::uint32_t bin = 0; bin < binCount; ++bin) {
        binMass_[bin] += binMass_[binCount + bin] + binMass_[2 * binCount + bin] + binMass_[3 * binCount + bin];
        if constexpr (counting) binTally_[bin] += binTally_[binCount + bin] + binTally_[2 * binCount + bin] + binTally_[3 * binCount + bin];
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

float TokenSampler::maximumOf(std::span<const float> logits) {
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
    return maximum;
}

namespace {

std::int32_t firstPositionOf(std::span<const float> logits, float value) {
    return static_cast<std::int32_t>(std::find(logits.begin(), logits.end(), value) - logits.begin());
}

}  // namespace

std::int32_t TokenSampler::sample(std::span<const float> logits) {
    const float maximum = maximumOf(logits);
    if (temperature_ == 0) return firstPositionOf(logits, maximum);
    const Cut cut = selectCandidates(logits, maximum);
    return draw(logits, maximum, cut);
}

std::vector<std::int32_t> TokenSampler::candidates(std::span<const float> logits) {
    const float maximum = maximumOf(logits);
    if (temperature_ == 0) return {firstPositionOf(logits, maximum)};
    const Cut cut = selectCandidates(logits, maximum);
    positions_.resize(weights_.size());
    const std::int64_t kept = kernels::positionsInRangeKept(weights_.data(), 0, std::numeric_limits<float>::infinity(), weights_.data(),
                                                            {cut.weight, cut.lastTied}, positions_.data(),
                                                            static_cast<std::int64_t>(weights_.size()));
    return {positions_.begin(), positions_.begin() + kept};
}

bool TokenSampler::filtered() const { return (topP_ > 0 && topP_ < 1) || topK_ > 0 || minP_ > 0; }

TokenSampler::Cut TokenSampler::selectCandidates(std::span<const float> logits, float maximum) {
    const bool topPSet = topP_ > 0 && topP_ < 1;
    const bool topKSet = topK_ > 0 && static_cast<std::size_t>(topK_) < logits.size();
    const auto count = static_cast<std::int64_t>(logits.size());

    // Weights relative to the most likely token: the largest is exactly 1.
    weights_.resize(logits.size());
    kernels::subtractAndDivide(logits.data(), maximum, filtered() ? 1.0f : temperature_, weights_.data(), count);
    mx::kernels::vector::exp(weights_.data(), weights_.data(), count);

    // Every token below `threshold` is ruled out by one of the filters or is negligible for the
    // draw, so only those at or above it are looked at again. For top-p: the tokens below τ
    // weigh less than count · τ together, so with τ = (1 − topP) · total / count each of them
    // has more than topP · total above it. A margin keeps rounding from dropping a kept token.
    float threshold = std::exp(-negligibleLogitGap * (filtered() ? temperature_ : 1.0f));
    threshold = std::max(threshold, minP_);
    double total = 0;
    if (topPSet) {
        total = kernels::rowSum(weights_.data(), count);
        const double tau = (1.0 - static_cast<double>(topP_)) * total / static_cast<double>(count) * 0.999;
        threshold = std::max(threshold, static_cast<float>(tau));
    }
    // Ruled-out tokens (−∞) weigh 0; the most likely one weighs 1 and always stays.
    threshold = std::max(threshold, std::numeric_limits<float>::min());
    Cut cut{threshold, everyTie, binOf(threshold)};
    if (!topPSet && !topKSet) return cut;

    positions_.resize(logits.size());
    const std::int64_t above = kernels::positionsAtLeast(weights_.data(), threshold, positions_.data(), count);
    if (topKSet) {
        tallyBins<true>(above);
    } else {
        tallyBins<false>(above);
    }
    std::int64_t keptInCutBin = topKSet ? binTally_[cut.bin] : 0;
    if (topPSet) {
        cut = keepTopProbabilityMass(static_cast<double>(topP_) * total, cut);
        keptInCutBin = static_cast<std::int64_t>(candidates_.size());
    }
    if (topKSet) cut = keepTopCount(topK_, cut, keptInCutBin);
    return cut;
}

void TokenSampler::gatherBin(std::uint32_t bin, const Cut& cut) {
    const auto count = static_cast<std::int64_t>(weights_.size());
    positions_.resize(weights_.size());
    const std::int64_t members = kernels::positionsInRangeKept(weights_.data(), binFloor(bin), binFloor(bin + 1), weights_.data(),
                                                               {cut.weight, cut.lastTied}, positions_.data(), count);
    candidates_.resize(static_cast<std::size_t>(members));
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const std::int32_t token = positions_[i];
        candidates_[i] = {weights_[static_cast<std::size_t>(token)], token};
    }
}

// Cuts after the most likely token whose running total of weights (its own included) first
// reaches `target`, within what `threshold` keeps; leaves the kept members of the cut's bin in
// `candidates_`.
//
// Weights are positive floats of at most 1, whose bit patterns order like their values, so
// `binOf` sorts them into ordered bins. The bin where the running total crosses the target is the
// only one whose members need ranking; that is a selection by weight, partitioning around pivots.
TokenSampler::Cut TokenSampler::keepTopProbabilityMass(double target, const Cut& threshold) {
    double massBefore = 0;  // the weight of everything ranked above the crossing bin
    std::uint32_t crossing = 0;
    bool crossed = false;
    for (std::uint32_t bin = binCount; bin-- > threshold.bin;) {
        if (massBefore + binMass_[bin] >= target) {
            crossing = bin;
            crossed = true;
            break;
        }
        massBefore += binMass_[bin];
    }
    gatherBin(crossed ? crossing : threshold.bin, threshold);
    if (!crossed) return threshold;  // rounding left the target out of reach: everything counts

    const auto before = ranksBefore;
    std::vector<Candidate>& items = candidates_;
    std::size_t low = 0;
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
    Candidate lastKept = items.front();
    for (const Candidate& item : items) {
        if (before(lastKept, item)) lastKept = item;
    }
    return {lastKept.weight, lastKept.token, crossing};
}

// Cuts after the `count`-th most likely token of those `kept` keeps, of which `keptInCutBin` lie in
// its last bin. Needs the bins' tallies.
TokenSampler::Cut TokenSampler::keepTopCount(std::int64_t count, const Cut& kept, std::int64_t keptInCutBin) {
    std::int64_t ranked = 0;  // how many tokens rank above the bin being looked at
    std::uint32_t bin = binCount;
    for (;;) {
        if (bin == kept.bin) return kept;  // no more than `count` are kept
        --bin;
        const std::int64_t inBin = bin == kept.bin ? keptInCutBin : binTally_[bin];
        if (ranked + inBin >= count) {
            if (bin == kept.bin && ranked + inBin == count) return kept;  // exactly `count` are kept
            break;
        }
        ranked += inBin;
    }
    gatherBin(bin, kept);
    const auto last = candidates_.begin() + (count - ranked - 1);
    std::nth_element(candidates_.begin(), last, candidates_.end(), ranksBefore);
    return {last->weight, last->token, bin};
}

std::int32_t TokenSampler::draw(std::span<const float> logits, float maximum, const Cut& cut) {
    const std::uint64_t seed = drawSeed(seed_, draws_++);
    const auto count = static_cast<std::int64_t>(logits.size());
    // The probabilities the draw is over, relative to the most likely token's. The filters'
    // weights are those already unless the filters measured at another temperature.
    const float* probabilities = weights_.data();
    if (filtered() && temperature_ != 1) {
        probabilities_.resize(logits.size());
        kernels::subtractAndDivide(logits.data(), maximum, temperature_, probabilities_.data(), count);
        mx::kernels::vector::exp(probabilities_.data(), probabilities_.data(), count);
        probabilities = probabilities_.data();
    }
    const float* weights = weights_.data();
    const auto kept = [&](std::int64_t i) {
        return weights[i] > cut.weight || (weights[i] == cut.weight && i <= cut.lastTied);
    };

    blockMass_.resize(static_cast<std::size_t>((count + drawBlock - 1) / drawBlock));
    kernels::keptBlockSums(probabilities, weights, {cut.weight, cut.lastTied}, drawBlock, blockMass_.data(), count);
    double total = 0;
    for (const double mass : blockMass_) total += mass;

    // The token where the running total of kept probability first passes u · total. Rounding
    // can leave the walk of a block short of its total; the block's last kept token stands then.
    double target = uniform(seed, 0) * total;
    std::size_t block = blockMass_.size();
    for (std::size_t b = 0; b < blockMass_.size(); ++b) {
        if (blockMass_[b] <= 0) continue;
        block = b;
        if (target < blockMass_[b]) break;
        target -= blockMass_[b];
    }
    if (block == blockMass_.size()) throw ModelError("Every token is ruled out, so none can be chosen.");
    const auto begin = static_cast<std::int64_t>(block) * drawBlock;
    const std::int64_t end = std::min(count, begin + drawBlock);
    std::int64_t chosen = -1;
    double running = 0;
    for (std::int64_t i = begin; i < end; ++i) {
        if (!kept(i)) continue;
        chosen = i;
        running += probabilities[i];
        if (running > target) break;
    }
    if (chosen < 0) throw ModelError("Every token is ruled out, so none can be chosen.");
    return static_cast<std::int32_t>(chosen);
}

}  // namespace korvel::models
