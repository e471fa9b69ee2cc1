#pragma once

#include <cstdint>
#include <optional>

#include "KORVELArray/Array.h"
#include "KORVELArray/Linear.h"
#include "KORVELArray/Quantized.h"

namespace korvel::models {

// Token ids [B, L] → float32 rows [B, L, hidden] of an embedding table, times `scale` when given
// (as `mx::multiply` of the rows by it computes each value). A packed table (`packed` set)
// dequantises only the looked-up rows, straight to float32 (a decode step's few straight from the
// table, scaled as they are written, when the table's layout is checked: `mx::withCheckedLayout`);
// a plain one is looked up and widened.
mx::Array embedTokens(const mx::Array& tokens, const mx::Embedding& table, const std::optional<mx::QuantizedMatrix>& packed,
                      std::int64_t hidden, std::optional<float> scale = std::nullopt);

}  // namespace korvel::models
