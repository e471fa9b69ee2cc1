#include "KORVELBrightArcNative/KORVELFlashSampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Movement.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELModels/SamplingKernels.h"

namespace korvel::brightarc {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Above this many entries a top-k cut first bounds its boundary by the maxima of blocks of the row.
constexpr std::size_t blockedTopKRow = 32768;
constexpr std::int64_t topKBlock = 64;

std::uint64_t systemSeed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

mx::Array tokenScalar(std::int32_t token) { return mx::Array(std::vector<std::int32_t>{token}, mx::Shape{}); }

models::GenerateParameters drawOnly(const KORVELFlashRequest& request) {
    models::GenerateParameters parameters;
    parameters.temperature = 1;
    parameters.topP = 1;
    parameters.topK = 0;
    parameters.minP = 0;
    parameters.seed = request.seed;
    return parameters;
}

}  // namespace

KORVELFlashSampler::KORVELFlashSampler(KORVELFlashRequest request) : request_(std::move(request)) {
    if (request_.temperature != 0) stochastic_.emplace(drawOnly(request_), request_.seed ? *request_.seed : systemSeed());
}

bool KORVELFlashSampler::penalising() const {
    if (counts_.empty() || !request_.generation) return false;
    const KORVELFlashGenerationOptions& options = *request_.generation;
    return options.frequencyPenalty != 0 || options.presencePenalty != 0 || options.repetitionPenalty != 1;
}

void KORVELFlashSampler::loadPenalised(const mx::Array& logits, bool writable) {
    if (logits.ndim() != 1 || logits.size() == 0) throw KORVELFlashError("sampling_logits_shape");
    if (logits.size() > std::numeric_limits<std::int32_t>::max()) throw KORVELFlashError("sampling_logits_shape");
    const std::size_t count = static_cast<std::size_t>(logits.size());
    const bool direct = logits.dtype() == mx::float32 && logits.isContiguous();
    if (direct && !writable && !penalising()) {
        row_ = {logits.data<float>(), count};
        return;
    }
    penalised_.resize(count);
    if (direct) {
        std::copy_n(logits.data<float>(), count, penalised_.begin());
    } else {
        const mx::Array converted = mx::contiguous(mx::astype(logits, mx::float32));
        std::copy_n(converted.data<float>(), count, penalised_.begin());
    }
    row_ = penalised_;

    if (!penalising()) return;
    const KORVELFlashGenerationOptions& options = *request_.generation;
    for (const auto& [token, seen] : counts_) {
        if (token < 0 || static_cast<std::size_t>(token) >= count) continue;
        float& logit = penalised_[static_cast<std::size_t>(token)];
        if (options.repetitionPenalty != 1) logit = logit < 0 ? logit * options.repetitionPenalty : logit / options.repetitionPenalty;
        logit -= options.presencePenalty + options.frequencyPenalty * static_cast<float>(seen);
    }
}

mx::Array KORVELFlashSampler::select(const mx::Array& logits) {
    loadPenalised(logits);
    return tokenScalar(choose({}));
}

mx::Array KORVELFlashSampler::select(const mx::Array& logits, std::span<const std::int32_t> allowedTokenIDs) {
    loadPenalised(logits);
    const auto count = static_cast<std::int64_t>(row_.size());
    if (allowedTokenIDs.empty()) throw KORVELFlashError("sampling_constraint_empty");
    for (const std::int32_t id : allowedTokenIDs) {
        if (id < 0 || id >= count) throw KORVELFlashError("sampling_constraint_empty");
    }
    gathered_.assign(allowedTokenIDs.begin(), allowedTokenIDs.end());
    std::sort(gathered_.begin(), gathered_.end());
    if (std::adjacent_find(gathered_.begin(), gathered_.end()) != gathered_.end()) throw KORVELFlashError("sampling_constraint_empty");

    allowedLogits_.resize(allowedTokenIDs.size());
    for (std::size_t i = 0; i < allowedTokenIDs.size(); ++i) allowedLogits_[i] = row_[static_cast<std::size_t>(allowedTokenIDs[i])];
    row_ = allowedLogits_;
    return tokenScalar(choose(allowedTokenIDs));
}

mx::Array KORVELFlashSampler::select(const mx::Array& logits, const KORVELFlashTokenMask& allowed) {
    loadPenalised(logits, true);
    if (allowed.empty()) throw KORVELFlashError("sampling_constraint_empty");
    const std::size_t count = row_.size();
    const std::span<const std::uint64_t> words = allowed.words();
    // Ids beyond the mask are not allowed; ids of the mask beyond the row do not exist.
    for (std::size_t word = 0; word * 64 < count; ++word) {
        std::uint64_t refused = ~(word < words.size() ? words[word] : 0);
        if (count - word * 64 < 64) refused &= (std::uint64_t{1} << (count - word * 64)) - 1;
        for (; refused != 0; refused &= refused - 1) penalised_[word * 64 + static_cast<std::size_t>(std::countr_zero(refused))] = negativeInfinity;
    }
    return tokenScalar(choose({}));
}

bool KORVELFlashSampler::ranksBefore(std::int32_t a, std::int32_t b) const {
    const float x = row_[static_cast<std::size_t>(a)];
    const float y = row_[static_cast<std::size_t>(b)];
    return x > y || (x == y && a > b);
}

float KORVELFlashSampler::validMaximum() const {
    const models::kernels::RowMaximum row = models::kernels::rowMaximum(row_.data(), static_cast<std::int64_t>(row_.size()));
    if (row.sawNaN || row.value == std::numeric_limits<float>::infinity() || row.value == negativeInfinity) {
        throw KORVELFlashError("sampling_invalid_logits");
    }
    return row.value;
}

std::int32_t KORVELFlashSampler::choose(std::span<const std::int32_t> ids) {
    const float maximum = validMaximum();
    const auto idAt = [&](std::int32_t position) { return ids.empty() ? position : ids[static_cast<std::size_t>(position)]; };
    if (!stochastic_) {
        // The positions holding the maximum, in order; of several, the lowest id wins.
        positions_.resize(row_.size());
        const std::int64_t tied =
            models::kernels::positionsAtLeast(row_.data(), maximum, positions_.data(), static_cast<std::int64_t>(row_.size()));
        std::int32_t best = positions_.front();
        for (std::int64_t k = 1; k < tied && !ids.empty(); ++k) {
            if (idAt(positions_[static_cast<std::size_t>(k)]) < idAt(best)) best = positions_[static_cast<std::size_t>(k)];
        }
        return idAt(best);
    }
    const bool gathered = shape(maximum);
    const std::int32_t drawn = stochastic_->sample(shaped_);
    return idAt(gathered ? candidates_[static_cast<std::size_t>(drawn)] : drawn);
}

std::vector<std::int32_t> KORVELFlashSampler::candidates(const mx::Array& logits) {
    loadPenalised(logits);
    const float maximum = validMaximum();
    if (!stochastic_) {
        return {static_cast<std::int32_t>(std::find(row_.begin(), row_.end(), maximum) - row_.begin())};
    }
    if (shape(maximum)) return candidates_;
    std::vector<std::int32_t> all;
    for (std::size_t i = 0; i < row_.size(); ++i) {
        if (row_[i] != negativeInfinity) all.push_back(static_cast<std::int32_t>(i));
    }
    return all;
}

bool KORVELFlashSampler::shape(float maximum) {
    const std::size_t count = row_.size();
    const float topP = request_.topP;
    const std::int64_t topK = request_.topK;
    const float minP = request_.generation ? request_.generation->minP : 0.0f;
    const bool topPSet = topP < 1;
    const bool minPSet = minP > 0;
    const bool topKSet = topK > 0 && static_cast<std::size_t>(topK) < count;
    const float temperature = std::max(request_.temperature, std::numeric_limits<float>::min());

    if (!topPSet && !minPSet && !topKSet) {
        shaped_.resize(count);
        for (std::size_t i = 0; i < count; ++i) shaped_[i] = (row_[i] - maximum) / temperature;
        return false;
    }

    // Every cut keeps a prefix of the tokens ranked by logit, so the kept set is the shortest of
    // the three prefixes. The candidates gathered first are a prefix at least that long: nothing
    // below `floor` can be kept.
    float floor = std::numeric_limits<float>::lowest();
    double total = 0;
    if (minPSet) floor = std::max(floor, maximum + std::log(minP));
    if (topPSet) {
        weights_.resize(count);
        models::kernels::subtract(row_.data(), maximum, weights_.data(), static_cast<std::int64_t>(count));
        mx::kernels::vector::exp(weights_.data(), weights_.data(), static_cast<std::int64_t>(count));
        total = models::kernels::rowSum(weights_.data(), static_cast<std::int64_t>(count));
        // The tokens below τ weigh less than count · τ = (1 − topP) · total together, so each of
        // them has more than topP · total above it. A margin keeps rounding from cutting a kept one.
        const double tau = (1.0 - static_cast<double>(std::max(topP, 0.0f))) * total / static_cast<double>(count) * 0.999;
        if (tau > 0) floor = std::max(floor, maximum + static_cast<float>(std::log(tau)));
    }
    if (topKSet && count > blockedTopKRow) {
        // The maxima of blocks are distinct entries of the row, so the k-th largest of them is at
        // most the k-th largest of the row; and as the row's largest entries mostly lie in
        // different blocks, it is close to it.
        sample_.resize((count + topKBlock - 1) / topKBlock);
        models::kernels::blockMaxima(row_.data(), topKBlock, sample_.data(), static_cast<std::int64_t>(count));
        if (static_cast<std::size_t>(topK) <= sample_.size()) {
            std::nth_element(sample_.begin(), sample_.begin() + (topK - 1), sample_.end(), std::greater<>());
            floor = std::max(floor, sample_[static_cast<std::size_t>(topK - 1)]);
        }
    }
    floor = std::min(floor, maximum);
    // Gathered through a buffer that keeps the row's length, so that no call clears it.
    positions_.resize(count);
    const std::int64_t kept = models::kernels::positionsAtLeast(row_.data(), floor, positions_.data(), static_cast<std::int64_t>(count));
    candidates_.assign(positions_.begin(), positions_.begin() + kept);

    if (topPSet) {
        if (topP <= 0) {
            const std::int32_t best = *std::min_element(candidates_.begin(), candidates_.end(),
                                                        [&](std::int32_t a, std::int32_t b) { return ranksBefore(a, b); });
            candidates_.assign(1, best);
        } else {
            keepTopProbability(static_cast<double>(topP) * total);
        }
    }
    if (topKSet && candidates_.size() > static_cast<std::size_t>(topK)) {
        std::nth_element(candidates_.begin(), candidates_.begin() + (topK - 1), candidates_.end(),
                         [&](std::int32_t a, std::int32_t b) { return ranksBefore(a, b); });
        candidates_.resize(static_cast<std::size_t>(topK));
    }

    shaped_.resize(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        shaped_[i] = (row_[static_cast<std::size_t>(candidates_[i])] - maximum) / temperature;
    }
    return true;
}

// Keeps the candidates whose better-ranked candidates weigh less than `target` together (the
// best always), in no particular order: a selection that partitions around pivots and ranks
// only the part where the running total crosses the target.
void KORVELFlashSampler::keepTopProbability(double target) {
    const auto before = [&](std::int32_t a, std::int32_t b) { return ranksBefore(a, b); };
    const auto weight = [&](std::int32_t position) { return static_cast<double>(weights_[static_cast<std::size_t>(position)]); };
    std::vector<std::int32_t>& items = candidates_;
    double massBefore = 0;  // the weight of items[0, low), all kept
    std::size_t low = 0;
    std::size_t high = items.size();  // items from here on are cut
    while (low < high) {
        std::int32_t a = items[low];
        std::int32_t b = items[low + (high - low) / 2];
        std::int32_t c = items[high - 1];
        if (before(b, a)) std::swap(a, b);
        if (before(c, b)) std::swap(b, c);
        if (before(b, a)) std::swap(a, b);
        const std::int32_t pivot = b;
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(low);
        const auto last = items.begin() + static_cast<std::ptrdiff_t>(high);
        const auto split = std::partition(first, last, [&](std::int32_t item) { return before(item, pivot); });
        double massAbove = 0;
        for (auto it = first; it != split; ++it) massAbove += weight(*it);
        const auto at = static_cast<std::size_t>(split - items.begin());
        if (massBefore + massAbove >= target) {
            // The pivot and everything after it have at least the target above them.
            high = at;
            continue;
        }
        std::iter_swap(split, std::find(split, last, pivot));
        massBefore += massAbove;
        low = at + 1;  // the pivot has less than the target above it
        massBefore += weight(pivot);
        if (massBefore >= target) {
            high = low;
        }
    }
    items.resize(std::max<std::size_t>(low, 1));
}

}  // namespace korvel::brightarc
