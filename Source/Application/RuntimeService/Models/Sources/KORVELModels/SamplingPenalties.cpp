/*
 * Lowers the scores of recently seen tokens before the next one is picked. Construction settles
 * which penalties are set and how long a history they need; the prompt then seeds that history and
 * each generated token extends it. Applying takes, per set penalty, the tail of the history that
 * its context covers and tallies it into buffers that the penalties share in turn. Seeding
 * replaces whatever was recorded, so it has to come before the first generated token is added.
 */
#include "KORVELModels/SamplingPenalties.h"

#include <algorithm>

namespace korvel::models {

SamplingPenalties::SamplingPenalties(const GenerateParameters& parameters) {
    // A penalty at its neutral value (1 here, 0 for the other two) or with no context keeps its
    // context at 0, which is how `apply` knows to skip it.
    if (parameters.repetitionPenalty && *parameters.repetitionPenalty != 1 && parameters.repetitionContextSize > 0) {
        repetition_ = *parameters.repetitionPenalty;
        repetitionContext_ = parameters.repetitionContextSize;
    }
    if (parameters.presencePenalty && *parameters.presencePenalty != 0 && parameters.presenceContextSize > 0) {
        presence_ = *parameters.presencePenalty;
        presenceContext_ = parameters.presenceContextSize;
    }
    if (parameters.frequencyPenalty && *parameters.frequencyPenalty != 0 && parameters.frequencyContextSize > 0) {
        frequency_ = *parameters.frequencyPenalty;
        frequencyContext_ = parameters.frequencyContextSize;
    }
    windowSize_ = std::max({repetitionContext_, presenceContext_, frequencyContext_});
    // Twice the window is the most `didSample` lets the history hold; the cap keeps a huge context
    // size from reserving its memory up front.
    history_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(windowSize_, 1 << 20)) * 2);
}

void SamplingPenalties::prompt(std::span<const std::int32_t> tokens) {
    if (!isActive()) return;
    const std::size_t keep = std::min(tokens.size(), static_cast<std::size_t>(windowSize_));
    history_.assign(tokens.end() - static_cast<std::ptrdiff_t>(keep), tokens.end());
}

void SamplingPenalties::didSample(std::int32_t token) {
    if (!isActive()) return;
    // With a window of 4, the ninth token finds 8 held: all but the last 3 go, and the push makes
    // 4 again.
    if (history_.size() >= static_cast<std::size_t>(windowSize_) * 2) {
        history_.erase(history_.begin(), history_.end() - (windowSize_ - 1));
    }
    history_.push_back(token);
}

std::span<const std::int32_t> SamplingPenalties::lastTokens(std::int64_t count) const {
    // A history shorter than the context is returned whole. The span views `history_`, so it must
    // not outlive the next change to it.
    const std::size_t keep = std::min(history_.size(), static_cast<std::size_t>(count));
    return std::span<const std::int32_t>(history_).last(keep);
}

void SamplingPenalties::countDistinct(std::span<const std::int32_t> tokens) {
    sorted_.assign(tokens.begin(), tokens.end());
    std::sort(sorted_.begin(), sorted_.end());
    counts_.clear();
    // Sorting makes equal ids adjacent: 7, 3, 7 becomes 3, 7, 7 and yields (3, 1) and (7, 2).
    for (std::size_t i = 0; i < sorted_.size();) {
        std::size_t j = i;
        while (j < sorted_.size() && sorted_[j] == sorted_[i]) ++j;
        counts_.emplace_back(sorted_[i], static_cast<std::int32_t>(j - i));
        i = j;
    }
}

void SamplingPenalties::apply(std::span<float> logits) {
    if (!isActive()) return;
    const auto inRow = [&](std::int32_t token) { return token >= 0 && static_cast<std::size_t>(token) < logits.size(); };
    if (repetitionContext_ > 0) {
        countDistinct(lastTokens(repetitionContext_));
        for (const auto& [token, count] : counts_) {
            if (!inRow(token)) continue;
            float& logit = logits[static_cast<std::size_t>(token)];
            // With a penalty of 2, a score of 3 becomes 1.5 and -3 becomes -6; dividing the
            // negative one would have raised it.
            logit = logit < 0 ? logit * repetition_ : logit / repetition_;
        }
    }
    if (presenceContext_ > 0) {
        countDistinct(lastTokens(presenceContext_));
        for (const auto& [token, count] : counts_) {
            if (inRow(token)) logits[static_cast<std::size_t>(token)] -= presence_;
        }
    }
    if (frequencyContext_ > 0) {
        countDistinct(lastTokens(frequencyContext_));
        for (const auto& [token, count] : counts_) {
            if (inRow(token)) logits[static_cast<std::size_t>(token)] -= frequency_ * static_cast<float>(count);
        }
    }
}

}  // namespace korvel::models
