#pragma once

#include <cstdint>

#include "KORVELArray/Array.h"

namespace korvel::mx::random {

// Draws from softmax(logits) along `axis` (the Gumbel-max method: the index of the largest
// logit + Gumbel noise). The noise is a pure function of `seed` and the draw's position, so the
// same seed and logits give the same draws on every run and thread count. The result is uint32
// with `axis` removed, followed by `num_samples` draws when num_samples > 0 (each with its own
// noise). Logits of −∞ are never drawn; a row of all −∞ draws index 0.
Array categorical(const Array& logits, std::uint64_t seed, int axis = -1, std::int64_t num_samples = 0);

}  // namespace korvel::mx::random
