#pragma once

#include <cstdint>

#include "KORVELArray/Array.h"

namespace korvel::models {

// Which experts each token goes to, and with what weight.
struct NemotronHRouting {
    mx::Array indices;  // [T, k] int32, best first
    mx::Array weights;  // [T, k] float32
};

// The router of a Nemotron-H mixture-of-experts layer, for router logits [T, E]: scores are the
// sigmoid of the logits; the k experts with the highest score plus `correctionBias` [E] are
// chosen (ties to the lower index), and weighted by their scores without the bias, divided by
// their sum when `normalize` (and k > 1) and then multiplied by `scaling`. The bias only ever
// decides the choice. ModelError for shapes that do not fit or k outside 1 … E.
NemotronHRouting nemotronHRoute(const mx::Array& logits, const mx::Array& correctionBias, std::int64_t k, bool normalize, float scaling);

}  // namespace korvel::models
