/*
 * Routes one token row at a time: every expert gets a score, a partial sort ranks them, and the
 * leading k become one row of the flat index and weight buffers. The shape and k checks come first
 * because all later sizes and pointer offsets rest on them. The scratch vectors are allocated once
 * per call and refilled for each row.
 */
#include "KORVELModels/NemotronHRouting.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

NemotronHRouting nemotronHRoute(const mx::Array& logits, const mx::Array& correctionBias, std::int64_t k, bool normalize, float scaling) {
    if (!logits.valid() || logits.ndim() != 2) throw ModelError("The router takes logits [T, E].");
    const std::int64_t tokens = logits.shape(0);
    const std::int64_t experts = logits.shape(1);
    if (!correctionBias.valid() || correctionBias.shape() != mx::Shape{experts}) throw ModelError("The router's correction bias is not [E].");
    if (k < 1 || k > experts) throw ModelError("The router chooses 1 to E experts per token.");

    // The rows are read below through a raw pointer as t · E + e, which holds only for a dense
    // row-major float32 array; `scores` must outlive that pointer.
    const mx::Array scores = mx::contiguous(mx::astype(logits, mx::float32));
    const std::vector<float> bias = correctionBias.toVector<float>();
    const float* rows = scores.data<float>();
    std::vector<std::int32_t> indices(static_cast<std::size_t>(tokens * k));
    std::vector<float> weights(static_cast<std::size_t>(tokens * k));
    std::vector<float> sigmoid(static_cast<std::size_t>(experts));
    std::vector<float> selection(static_cast<std::size_t>(experts));
    std::vector<std::int32_t> order(static_cast<std::size_t>(experts));
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t e = 0; e < experts; ++e) {
            const auto i = static_cast<std::size_t>(e);
            sigmoid[i] = 1.0f / (1.0f + std::exp(-rows[t * experts + e]));
            // With sigmoids 0.5 and 0.73 and biases 0.3 and 0, the first expert ranks higher at
            // 0.8 and, if chosen, still weighs in with 0.5.
            selection[i] = sigmoid[i] + bias[i];
        }
        std::iota(order.begin(), order.end(), 0);
        // Only the first k places come out sorted, and only those are read afterwards.
        std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](std::int32_t a, std::int32_t b) {
            const float left = selection[static_cast<std::size_t>(a)];
            const float right = selection[static_cast<std::size_t>(b)];
            return left > right || (left == right && a < b);
        });
        float total = 0;
        for (std::int64_t j = 0; j < k; ++j) total += sigmoid[static_cast<std::size_t>(order[static_cast<std::size_t>(j)])];
        // The tiny addend keeps the division defined when every chosen sigmoid has underflowed to
        // 0. Sigmoids 0.6 and 0.2 with scaling 2 become 1.5 and 0.5.
        const float divisor = normalize && k > 1 ? total + 1e-20f : 1.0f;
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int32_t expert = order[static_cast<std::size_t>(j)];
            indices[static_cast<std::size_t>(t * k + j)] = expert;
            weights[static_cast<std::size_t>(t * k + j)] = sigmoid[static_cast<std::size_t>(expert)] / divisor * scaling;
        }
    }
    return {mx::Array(indices, {tokens, k}), mx::Array(weights, {tokens, k})};
}

}  // namespace korvel::models
