/*
 * Sends each row to its k best-scoring experts and sums their outputs by weight. The router scores
 * with array operations, then selects and weighs in a host loop over raw pointers. It routes with
 * float32 arrays derived from its parameters, so `resolve` must follow a change of parameters
 * before the next routing. The experts then take the indices and weights of that routing together,
 * entry by entry.
 */
#include "KORVELModels/Gemma4MixtureOfExperts.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "KORVELArray/Creation.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

Gemma4Router::Gemma4Router(std::int64_t hiddenSize, std::int64_t numExperts, std::int64_t topK, float eps)
    : hiddenSize_(hiddenSize), numExperts_(numExperts), topK_(topK), eps_(eps) {
    // A larger topK would put the middle iterator of the partial sort past the end of `order`.
    if (topK < 1 || topK > numExperts) throw ModelError("A router picks between one and all of its experts.");
    registerChild("proj", std::make_shared<mx::Linear>(hiddenSize, numExperts, false));
    registerParameter("scale", mx::placeholder({hiddenSize}));
    registerParameter("per_expert_scale", mx::placeholder({numExperts}));
    resolve();
}

void Gemma4Router::resolve() {
    // The child is fetched by name each time, so a "proj" that was replaced since the last call is
    // picked up.
    projection_ = std::dynamic_pointer_cast<const mx::Linear>(module("proj"));
    if (!projection_) throw ModelError("The router lost its projection.");
    // Folding 1 / √hidden into the norm weight spares a multiplication per call; for a hidden size
    // of 1024 the factor is 1 / 32 = 0.03125.
    normWeight_ = mx::contiguous(mx::multiply(mx::astype(parameter("scale"), mx::float32),
                                              static_cast<float>(1.0 / std::sqrt(static_cast<double>(hiddenSize_)))));
    perExpertScale_ = mx::contiguous(mx::astype(parameter("per_expert_scale"), mx::float32));
}

Gemma4Routing Gemma4Router::operator()(const mx::Array& x) const {
    if (!x.valid() || x.ndim() < 1 || x.shape(-1) != hiddenSize_) throw ModelError("The router takes rows of the hidden width.");
    // Made contiguous because the loop finds row r at offset r · numExperts_ from the data
    // pointer.
    const mx::Array scores = mx::contiguous(mx::astype((*projection_)(mx::fast::rms_norm(x, normWeight_, eps_)), mx::float32));
    const std::int64_t rows = scores.size() / numExperts_;
    mx::Shape shape = x.shape();
    shape.back() = topK_;
    mx::Array indices = mx::Array::empty(shape, mx::int32);
    mx::Array weights = mx::Array::empty(shape, mx::float32);
    auto* chosen = static_cast<std::int32_t*>(indices.mutable_data());
    auto* weight = static_cast<float*>(weights.mutable_data());
    const float* perExpert = perExpertScale_.data<float>();
    std::vector<std::int32_t> order(static_cast<std::size_t>(numExperts_));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* s = scores.data<float>() + r * numExperts_;
        std::iota(order.begin(), order.end(), 0);
        // The index breaks ties, so the choice does not depend on how the sort moves equal
        // elements: scores {1, 3, 3, 2} with k = 2 give experts 1 and 2, in that order.
        std::partial_sort(order.begin(), order.begin() + topK_, order.end(),
                          [s](std::int32_t a, std::int32_t b) { return s[a] > s[b] || (s[a] == s[b] && a < b); });
        // Softmax over the chosen scores: the full softmax renormalised over them.
        const float best = s[order[0]];
        // With the best score subtracted no exponent is above zero, so exp cannot overflow and the
        // total is at least 1. Scores 2 and 1 give e = 1 and 0.368, a total of 1.368 and shares of
        // 0.731 and 0.269.
        float total = 0;
        for (std::int64_t j = 0; j < topK_; ++j) {
            const float e = std::exp(s[order[static_cast<std::size_t>(j)]] - best);
            weight[r * topK_ + j] = e;
            total += e;
        }
        for (std::int64_t j = 0; j < topK_; ++j) {
            const std::int32_t expert = order[static_cast<std::size_t>(j)];
            chosen[r * topK_ + j] = expert;
            // The expert's scale comes after the division, so the final weights of a row need not
            // sum to 1.
            weight[r * topK_ + j] = weight[r * topK_ + j] / total * perExpert[expert];
        }
    }
    return {std::move(indices), std::move(weights)};
}

Gemma4Experts::Gemma4Experts(std::int64_t hiddenSize, std::int64_t intermediateSize, std::int64_t numExperts) {
    registerChild("switch_glu", std::make_shared<SwitchGLU>(hiddenSize, intermediateSize, numExperts, ExpertActivation::geluApproximate));
}

mx::Array Gemma4Experts::operator()(const mx::Array& x, const Gemma4Routing& routing) const {
    const mx::Array outputs = childAs<SwitchGLU>("switch_glu")(x, routing.indices);
    return weightedExpertSum(outputs, routing.weights);
}

}  // namespace korvel::models
