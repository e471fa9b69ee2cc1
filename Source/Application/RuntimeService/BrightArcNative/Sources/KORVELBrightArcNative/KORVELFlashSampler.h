#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELBrightArcNative/KORVELFlashRequest.h"
#include "KORVELBrightArcNative/KORVELFlashTokenMask.h"
#include "KORVELModels/Sampling.h"

namespace korvel::brightarc {

// Chooses each token of one BrightArc request from its logits: the request's repetition,
// presence and frequency penalties over every token generated so far, the constrained decoder's
// allowed set, then the most likely token at temperature 0, or otherwise a seeded draw after
// top-p, min-p and top-k (each a cut of the tokens ranked by logit, equal logits ranked higher
// id first) and the temperature. The draw itself is the model library's `TokenSampler` with no
// shaping of its own, so one seed repeats the request's draws exactly.
//
// One per request, used by the task that runs it; its buffers are reused between steps.
// Errors are KORVELFlashError: "sampling_logits_shape", "sampling_constraint_empty",
// "sampling_invalid_logits".
class KORVELFlashSampler final {
public:
    // Without a seed in the request, one is taken once from the system's random source.
    explicit KORVELFlashSampler(KORVELFlashRequest request);

    // The chosen token id as a 32-bit integer scalar. `logits` holds one score per token id.
    mx::Array select(const mx::Array& logits);
    // Chooses only among `allowedTokenIDs` (distinct ids inside the row, not empty).
    mx::Array select(const mx::Array& logits, std::span<const std::int32_t> allowedTokenIDs);
    // Chooses only among the ids `allowed` holds; the same distribution as the list of its ids.
    mx::Array select(const mx::Array& logits, const KORVELFlashTokenMask& allowed);

    // The ids a draw for `logits` would choose among, in no particular order (at temperature 0,
    // the most likely one): the work of `select` without the draw. Throws as `select`.
    std::vector<std::int32_t> candidates(const mx::Array& logits);

    // Counts one more occurrence of a generated token (end-of-sequence tokens are not counted).
    void observe(std::int32_t token) { ++counts_[token]; }

    const KORVELFlashRequest& request() const { return request_; }

private:
    // Points `row_` at `logits` as 32-bit floats with the penalties applied: at the logits
    // themselves when they need neither conversion nor a penalty and `writable` is false, else at
    // a copy in `penalised_`.
    void loadPenalised(const mx::Array& logits, bool writable = false);
    bool penalising() const;
    // The chosen position in `row_`; `ids`, when given, names the token at each position.
    std::int32_t choose(std::span<const std::int32_t> ids);
    float validMaximum() const;
    // Fills `shaped_` with the temperature-scaled logits the draw is over: those of
    // `candidates_` when `shape` returns true, else the whole row.
    bool shape(float maximum);
    // Keeps the prefix of `candidates_` (ranked best first) that top-p keeps.
    void keepTopProbability(double target);
    bool ranksBefore(std::int32_t a, std::int32_t b) const;

    KORVELFlashRequest request_;
    std::optional<models::TokenSampler> stochastic_;
    std::map<std::int32_t, std::int64_t> counts_;

    std::span<const float> row_;
    std::vector<float> penalised_;
    std::vector<float> allowedLogits_;
    std::vector<float> weights_;
    std::vector<float> sample_;
    std::vector<std::int32_t> positions_;
    std::vector<std::int32_t> candidates_;
    std::vector<float> shaped_;
    std::vector<std::int32_t> gathered_;
};

}  // namespace korvel::brightarc
