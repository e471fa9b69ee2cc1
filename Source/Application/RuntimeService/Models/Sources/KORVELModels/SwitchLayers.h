#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "KORVELArray/Linear.h"
#include "KORVELArray/Module.h"
#include "KORVELArray/QuantizedLinear.h"

namespace korvel::models {

// Mixture-of-experts layers: each token is routed to k of E experts, and only those experts'
// weights are read. Like every module, built by one owner and then computed with by any thread.

// From this many (token, expert) pairs on, the switched blocks sort the pairs by expert, so that
// each chosen expert's weights are read once for all its rows; below it the pairs go straight to
// the expert-switched product, which is cheaper for a handful of rows.
inline constexpr std::int64_t expertSortThreshold = 64;

// E linear layers stacked: "weight" [E, output, input] and, when asked for, "bias" [E, output],
// float32 placeholder zeros (no memory) until a checkpoint fills them.
class SwitchLinear : public mx::Module {
public:
    SwitchLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, std::int64_t numExperts, bool bias = false);

    // Rows x [P, input], row p through expert indices[p] (indices [P], integers) → [P, output].
    // With `sortedIndices` the rows of one expert are expected next to each other: each run of
    // equal indices is one product that reads that expert's weight once. Throws ModelError on
    // shapes that do not fit or an index outside 0 … E − 1.
    mx::Array operator()(const mx::Array& x, const mx::Array& indices, bool sortedIndices = false) const;

    virtual std::int64_t inputDimensions() const;
    virtual std::int64_t outputDimensions() const;
    virtual std::int64_t numExperts() const;

protected:
    // For subclasses that register their own parameters.
    SwitchLinear() = default;
    // rows [n, input] through one expert, without bias.
    virtual mx::Array expertProduct(const mx::Array& rows, std::int64_t expert) const;
    // x [P, input] through indices [P] in any order, without bias. This default goes run by run.
    virtual mx::Array switchedProduct(const mx::Array& x, const mx::Array& indices,
                                      const std::vector<std::int64_t>& experts) const;
    mx::Array runsProduct(const mx::Array& x, const std::vector<std::int64_t>& experts) const;
};

// A SwitchLinear held packed: "weight" uint32 [E, output, input·bits/32], "scales" bfloat16
// [E, output, input/groupSize], "biases" of that shape in affine mode and, when asked for, "bias"
// bfloat16 [E, output]; placeholder zeros until a checkpoint fills them, and frozen. Unsorted
// rows go through `mx::gather_qmm`; sorted runs through one quantised product per expert. It takes a plain
// layer's place through `Module::replaceChild`.
class QuantizedSwitchLinear final : public SwitchLinear {
public:
    // Throws ArrayError when the input width does not divide by the group size, input·bits does
    // not fill whole 32-bit words, or the bit width is not one of 2, 3, 4, 5, 6, 8.
    QuantizedSwitchLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, std::int64_t numExperts, bool bias,
                          mx::QuantizationSettings settings);
    // The layer's experts (and bias) quantised.
    static std::shared_ptr<QuantizedSwitchLinear> from_switch_linear(const SwitchLinear& layer,
                                                                     mx::QuantizationSettings settings = {});

    std::int64_t inputDimensions() const override;
    std::int64_t outputDimensions() const override;
    std::int64_t numExperts() const override;
    const mx::QuantizationSettings& settings() const { return settings_; }

    // Rows of `tokens` [T, input] (row p is token tokenOfRow[p]) through `first` and through
    // `second`, each by expert indices[p], in one call (an expert block's gate and up): the two
    // layers' products share the preparation of each token and one split across the thread pool.
    // Nothing when either is not a packed layer, has a "bias", or the two differ in input width or
    // experts. Throws ModelError on an index outside 0 … E − 1.
    // The stack as one packed matrix set for the expert-switched products.
    mx::QuantizedMatrix packed() const;

    static std::optional<std::pair<mx::Array, mx::Array>> pairedProducts(const SwitchLinear& first, const SwitchLinear& second,
                                                                          const mx::Array& tokens, const mx::Array& tokenOfRow,
                                                                          const mx::Array& indices);

private:
    mx::Array expertProduct(const mx::Array& rows, std::int64_t expert) const override;
    mx::Array switchedProduct(const mx::Array& x, const mx::Array& indices,
                              const std::vector<std::int64_t>& experts) const override;

    mx::QuantizationSettings settings_;
};

// The activation of an expert block.
enum class ExpertActivation { silu, geluApproximate, reluSquared };

// The gated experts of SwiGLU / GeGLU blocks: down(act(gate(x)) · up(x)) per chosen expert, with
// children "gate_proj" and "up_proj" (input → hidden) and "down_proj" (hidden → input).
class SwitchGLU final : public mx::Module {
public:
    SwitchGLU(std::int64_t inputDimensions, std::int64_t hiddenDimensions, std::int64_t numExperts,
              ExpertActivation activation = ExpertActivation::silu, bool bias = false);

    // Tokens x [..., input] with expert indices [..., k] (the same leading shape) → each token's
    // output from each of its experts, [..., k, input]. ModelError on shapes that do not fit.
    mx::Array operator()(const mx::Array& x, const mx::Array& indices) const;

    // weightedExpertSum(block(x, indices), scores) and `alongside(alongsideInput)` (a packed
    // layer beside the experts, a shared expert's down projection), with the layer multiplied in
    // the same call as the experts' down projections. Nothing unless the experts are packed
    // without bias, the activation is SiLU, there are fewer pairs than `expertSortThreshold` and
    // the layer is packed without bias; the caller then computes the two on its own.
    std::optional<std::pair<mx::Array, mx::Array>> weightedWithAlongside(const mx::Array& x, const mx::Array& indices, const mx::Array& scores,
                                                                        const mx::Linear& alongside, const mx::Array& alongsideInput) const;

private:
    ExpertActivation activation_;
};

// The plain two-layer experts: fc2(act(fc1(x))) per chosen expert, with children "fc1"
// (input → hidden) and "fc2" (hidden → input).
class SwitchMLP final : public mx::Module {
public:
    SwitchMLP(std::int64_t inputDimensions, std::int64_t hiddenDimensions, std::int64_t numExperts,
              ExpertActivation activation = ExpertActivation::reluSquared, bool bias = false);

    // As SwitchGLU's.
    mx::Array operator()(const mx::Array& x, const mx::Array& indices) const;

private:
    ExpertActivation activation_;
};

// Σⱼ scores[..., j] · y[..., j, :]: the experts' outputs y [..., k, d] weighed by their router
// scores [..., k] → [..., d], accumulated in float32 and returned in y's dtype.
mx::Array weightedExpertSum(const mx::Array& y, const mx::Array& scores);

// The activation on its own, as SwitchMLP applies it to fc1's output.
mx::Array applyActivation(ExpertActivation activation, const mx::Array& x);

}  // namespace korvel::models
