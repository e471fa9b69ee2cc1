/*
 * Computes each row's softmax in reused float buffers, partitions the expert numbers by
 * probability and writes the last topK with their scores. Rounding to the logits' dtype happens
 * wherever the separate array operations would have stored a result, and those steps must stay in
 * place for the bits to agree. Unsupported logits or counts give nothing, which leaves the caller
 * to route another way.
 */
#include "KORVELBrightArcNative/Qwen4ExpRouting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/Ordering.h"
#include "KORVELArray/Kernels/StridedLoop.h"
#include "KORVELArray/Kernels/VectorKernels.h"

namespace korvel::brightarc {

using namespace mx;

std::optional<Qwen4ExpRoute> qwen4ExpRoute(const Array& logits, std::int64_t topK, bool normalize) {
    const Dtype dtype = logits.dtype();
    if ((dtype != Dtype::float32 && dtype != Dtype::bfloat16 && dtype != Dtype::float16) || logits.ndim() < 1 || !logits.isContiguous()) {
        return std::nullopt;
    }
    const std::int64_t experts = logits.shape(-1);
    // A row must fit in one kernel chunk, because the loop below sums it as a single chunk.
    if (experts < 1 || experts > kernels::chunkLength || topK < 1 || topK > experts) return std::nullopt;
    const std::int64_t rows = logits.size() / experts;
    // With 64 experts and topK 8 this is 56, so the chosen ones end up at positions 56 to 63.
    const std::int64_t kth = experts - topK;
    Shape shape = logits.shape();
    shape.back() = topK;
    Qwen4ExpRoute route{Array::empty(shape, Dtype::uint32), Array::empty(shape, dtype)};
    // Kept per thread, so repeated calls reuse the memory; each call resizes them and each row
    // overwrites them.
    thread_local std::vector<float> values, chosen;
    thread_local std::vector<std::uint32_t> order;
    thread_local std::vector<std::uint16_t> bits;
    values.resize(static_cast<std::size_t>(experts));
    order.resize(static_cast<std::size_t>(experts));
    bits.resize(static_cast<std::size_t>(experts));
    chosen.resize(static_cast<std::size_t>(topK));
    const auto* in = static_cast<const std::byte*>(logits.raw_data());
    auto* indicesOut = static_cast<std::uint32_t*>(route.indices.mutable_data());
    auto* scoresOut = static_cast<std::byte*>(route.scores.mutable_data());
    const std::size_t item = size_of(dtype);
    float* probability = values.data();
    for (std::int64_t row = 0; row < rows; ++row) {
        // The softmax as its array op computes one chunk of a row, rounded as its array holds it.
        kernels::loadConverted<float>(dtype, in + static_cast<std::size_t>(row * experts) * item, 1, experts, probability);
        float peak = -std::numeric_limits<float>::infinity();
        for (std::int64_t i = 0; i < experts; ++i) peak = std::max(peak, probability[i]);
        if (std::isinf(peak) && peak < 0) peak = 0;
        // Makes the largest exponent 0, so exp cannot overflow. Logits 1000 and 999 become 0 and
        // -1, then 1 and 0.368, and after scaling about 0.731 and 0.269.
        for (std::int64_t i = 0; i < experts; ++i) probability[i] = probability[i] - peak;
        kernels::vector::exp(probability, probability, experts);
        float partial = 0;
        for (std::int64_t i = 0; i < experts; ++i) partial += probability[i];
        const double total = partial;
        const float scale = static_cast<float>(1.0 / total);
        for (std::int64_t i = 0; i < experts; ++i) probability[i] *= scale;
        // Must precede the selection: rounding to 16 bits can make two probabilities equal, and
        // the comparison has to see them so.
        kernels::roundThrough(dtype, probability, bits.data(), experts);
        // argpartition's indices, then the chosen probabilities and their sum as `sum` takes it.
        std::iota(order.begin(), order.end(), 0u);
        // Splits the row around kth without sorting either side, so the chosen experts come in no
        // particular order of probability.
        std::nth_element(order.begin(), order.begin() + kth, order.end(),
                         [&](std::uint32_t i, std::uint32_t j) { return kernels::orderedBefore(probability[i], i, probability[j], j); });
        std::copy(order.begin() + kth, order.end(), indicesOut + row * topK);
        // Reads the same stretch of `order` as the copied indices, so score j belongs to index j.
        for (std::int64_t j = 0; j < topK; ++j) chosen[static_cast<std::size_t>(j)] = probability[order[static_cast<std::size_t>(kth + j)]];
        if (normalize) {
            float sum = static_cast<float>(kernels::chunkSum(chosen.data(), topK));
            // The divisor is rounded as a stored sum would be, before any score is divided by it.
            kernels::roundThrough(dtype, &sum, bits.data(), 1);
            for (float& score : chosen) score = score / sum;
        }
        kernels::storeConverted<float>(dtype, scoresOut + static_cast<std::size_t>(row * topK) * item, 1, topK, chosen.data());
    }
    return route;
}

}  // namespace korvel::brightarc
