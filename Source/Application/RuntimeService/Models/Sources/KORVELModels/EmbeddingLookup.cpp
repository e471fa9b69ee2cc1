#include "KORVELModels/EmbeddingLookup.h"

#include "KORVELArray/Ops.h"

namespace korvel::models {

mx::Array embedTokens(const mx::Array& tokens, const mx::Embedding& table, const std::optional<mx::QuantizedMatrix>& packed,
                      std::int64_t hidden) {
    if (!packed) return mx::astype(table(tokens), mx::float32);
    const mx::QuantizedMatrix& e = *packed;
    const std::int64_t batch = tokens.shape(0);
    const std::int64_t length = tokens.shape(1);
    const mx::Array ids = mx::reshape(tokens, {batch * length});
    const mx::Array rows = mx::dequantize(mx::take(e.w, ids, 0), mx::take(e.scales, ids, 0),
                                          e.biases.valid() ? mx::take(e.biases, ids, 0) : e.biases, e.group_size, e.bits, e.mode, mx::float32);
    return mx::reshape(rows, {batch, length, hidden});
}

}  // namespace korvel::models
