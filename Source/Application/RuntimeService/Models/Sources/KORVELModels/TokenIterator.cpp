/*
 * Runs generation token by token: the constructor checks the parameters and prompt before any
 * model step, and each next() turns one set of logits into one token. An unset previous_ marks the
 * prefill call; afterwards the token stored there is the model's whole input, since the caches
 * carry the earlier context. choose() first tries the peak left by the model step, and otherwise
 * reads the last logits row. peak_ must therefore describe the very logits that choose() receives.
 */
#include "KORVELModels/TokenIterator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SystemRandom.h"

namespace korvel::models {

namespace {

// Lets the check run inside the initializer list: prefillStepSize_ is declared ahead of penalties_
// and sampler_, so bad parameters throw before either is built from them.
const GenerateParameters& validated(const GenerateParameters& parameters) {
    parameters.validate();
    return parameters;
}

}  // namespace

TokenIterator::TokenIterator(LMInput input, const LanguageModel& model, KVCacheList caches, const GenerateParameters& parameters)
    : input_(std::move(input)),
      model_(model),
      caches_(std::move(caches)),
      prefillStepSize_(validated(parameters).prefillStepSize),
      suppressed_(model.suppressedTokenIDs()),
      penalties_(parameters),
      sampler_(parameters, parameters.seed ? *parameters.seed : randomUInt64()) {
    const mx::Array& tokens = input_.text.tokens;
    if (!tokens.valid() || tokens.ndim() < 1 || tokens.ndim() > 2 || (tokens.ndim() == 2 && tokens.shape(0) != 1)) {
        throw ModelError("A generation takes one prompt sequence of shape [N] or [1, N].");
    }
    promptTokenCount_ = tokens.size();
    if (promptTokenCount_ == 0) throw ModelError("The prompt holds no tokens to generate from.");
    if (penalties_.isActive()) {
        const std::vector<std::int32_t> prompt = tokens.toVector<std::int32_t>();
        penalties_.prompt(prompt);
    }
}

std::int32_t TokenIterator::next(std::stop_token stop) {
    mx::Array logits;
    if (!previous_) {
        PrepareResult prepared = model_.prepare(input_, caches_, prefillStepSize_, stop);
        if (prepared.hasLogits()) {
            // No peak comes with these logits; with peak_ empty, choose() reads the row itself.
            peak_.reset();
            logits = prepared.logits();
        } else {
            mx::Array rest = prepared.remainingTokens().tokens;
            // Gives the rest a batch axis, [N] to [1, N], matching the [1, 1] input of later
            // steps.
            if (rest.ndim() == 1) rest = mx::expand_dims(rest, 0);
            checkCancellation(stop);
            logits = model_.forwardFindingPeak(rest, caches_, peak_);
        }
        // The prompt is no longer needed; its media can go.
        input_ = LMInput{};
    } else {
        checkCancellation(stop);
        logits = model_.forwardFindingPeak(mx::Array({*previous_}, mx::Shape{1, 1}), caches_, peak_);
    }
    const std::int32_t token = choose(logits);
    previous_ = token;
    ++steps_;
    return token;
}

std::optional<std::int32_t> TokenIterator::greedyFromPeak(const mx::Array& logits) const {
    // The peak stands for the whole row when nothing changes the row first but the suppression
    // of tokens, which cannot raise another token above a peak it leaves alone, and when the
    // sampler would not refuse the row (no NaN, a finite largest value).
    if (!peak_ || !sampler_.isGreedy() || penalties_.isActive() || logits.size() != logits.shape(-1)) return std::nullopt;
    const LogitsPeak& peak = *peak_;
    if (peak.sawNaN || peak.token < 0 || peak.token >= logits.size() || !std::isfinite(peak.value)) return std::nullopt;
    // With the peak token suppressed another token wins, and only the full row can tell which.
    if (std::find(suppressed_.begin(), suppressed_.end(), peak.token) != suppressed_.end()) return std::nullopt;
    return peak.token;
}

std::int32_t TokenIterator::choose(const mx::Array& logits) {
    if (!logits.valid() || logits.ndim() < 1 || logits.shape(-1) < 1) {
        throw ModelError("The model returned no logits for the next token.");
    }
    const std::int64_t vocabulary = logits.shape(-1);
    if (const std::optional<std::int32_t> token = greedyFromPeak(logits)) return *token;
    mx::Array last = mx::reshape(logits, {-1, vocabulary});
    const std::int64_t rows = last.shape(0);
    // Keeps the last position: logits [1, 5, V] were reshaped to [5, V], and rows 4 to 5 leave [1,
    // V].
    last = mx::slice(last, {rows - 1, 0}, {rows, vocabulary});
    if (last.dtype() != mx::float32) last = mx::astype(last, mx::float32);
    // The pointer taken below is read as consecutive floats, so a strided view has to be packed
    // first.
    if (!last.isContiguous()) last = mx::contiguous(last);
    const float* values = last.data<float>();
    // Nothing to change in the row: the sampler reads the model's logits themselves.
    if (!penalties_.isActive() && suppressed_.empty()) return sampler_.sample({values, static_cast<std::size_t>(vocabulary)});
    // The edits below need a copy, as the model's logits are not to be written; the member keeps
    // its storage between steps.
    row_.assign(values, values + vocabulary);

    penalties_.apply(row_);
    // Comes after the penalties, so no adjustment follows the minus infinity. Ids outside the row
    // are skipped, as they would index past it.
    for (const std::int32_t id : suppressed_) {
        if (id >= 0 && id < vocabulary) row_[static_cast<std::size_t>(id)] = -std::numeric_limits<float>::infinity();
    }
    const std::int32_t token = sampler_.sample(row_);
    // Records the choice for the next step's penalties; the earlier returns happen only with
    // penalties inactive.
    penalties_.didSample(token);
    return token;
}

}  // namespace korvel::models
