#pragma once

// The mixture of experts that ends every decoder layer: a router picks the topK most probable of
// numExperts routed experts per token and weighs their outputs by its (renormalised)
// probabilities; a shared expert runs on every token behind its own sigmoid gate; the two are
// added. Router and shared gate are always 8-bit, group 64, affine. One forward pass at a time
// uses a block; `setRoutedExpertCount` must not run during one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KORVELArray/Linear.h"
#include "KORVELBrightArcNative/Qwen4ExpBranchWriteBack.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpFusionLevel.h"
#include "KORVELBrightArcNative/Qwen4ExpLayerBenchAblation.h"
#include "KORVELBrightArcNative/Qwen4ExpParityCapture.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

class Qwen4ExpRoutedExpertCountError final : public Error {
public:
    enum class Case { outOfBounds };

    Qwen4ExpRoutedExpertCountError(std::int64_t requested, std::int64_t numExperts) : requested_(requested), numExperts_(numExperts) {}
    std::string description() const override;
    Case kind() const { return Case::outOfBounds; }
    std::int64_t requested() const { return requested_; }
    std::int64_t numExperts() const { return numExperts_; }

private:
    std::int64_t requested_;
    std::int64_t numExperts_;
};

// The override when there is one (it must lie in 1 … numExperts, else
// Qwen4ExpRoutedExpertCountError), otherwise the checkpoint's default as it is.
std::int64_t qwen4ExpResolveRoutedExpertCount(std::optional<std::int64_t> override, std::int64_t checkpointDefault, std::int64_t numExperts);

// Times the stages of profiled calls: each stage's result is evaluated before the clock stops.
// Shared by the blocks given it; used by one forward pass at a time.
class Qwen4ExpMoEStageProfiler {
public:
    mx::Array time(const std::string& stage, const std::function<mx::Array()>& computation);

    const std::map<std::string, double>& totalSeconds() const { return totalSeconds_; }
    const std::vector<std::string>& stageOrder() const { return stageOrder_; }
    std::int64_t callCount() const { return callCount_; }
    void countCall() { ++callCount_; }

private:
    std::map<std::string, double> totalSeconds_;
    std::vector<std::string> stageOrder_;
    std::int64_t callCount_ = 0;
};

class Qwen4ExpSharedExpert final : public mx::Module {
public:
    // "gate_proj", "up_proj" (input → hidden) and "down_proj" (back), without bias.
    Qwen4ExpSharedExpert(std::int64_t inputDimensions, std::int64_t hiddenDimensions, const std::optional<Qwen4ExpQuantizationSpec>& quantization);
    mx::Array operator()(const mx::Array& x) const;
    // The two layers that read the input, for a caller that runs them with other products.
    const mx::Linear& gateProjection() const { return childAs<mx::Linear>("gate_proj"); }
    const mx::Linear& upProjection() const { return childAs<mx::Linear>("up_proj"); }
    // down(silu(gate) · up) from the gate and up products already taken.
    mx::Array fromProjections(const mx::Array& gate, const mx::Array& up) const;
    // silu(gate) · up alone, and the layer that takes it down: for a caller that runs that
    // product with other ones.
    mx::Array hidden(const mx::Array& gate, const mx::Array& up) const;
    const mx::Linear& downProjection() const { return childAs<mx::Linear>("down_proj"); }
    // Switches to the model library's SiLU product (the same arithmetic); stays on.
    void prepareCompiledActivation() { useCompiledActivation_ = true; }
    bool useCompiledActivation() const { return useCompiledActivation_; }

private:
    bool useCompiledActivation_ = false;
};

class Qwen4ExpSparseMoE final : public mx::Module {
public:
    // Children "gate" (hidden → numExperts), "switch_mlp" (the model library's SwitchGLU, packed
    // with the experts' quantisation, else the layer's, else float), "shared_expert",
    // "shared_expert_gate" (hidden → 1). topK is the routed count when given, else
    // "num_experts_per_tok". Throws mx::ArrayError for a topK outside 1 … numExperts or widths
    // the quantisation cannot pack.
    Qwen4ExpSparseMoE(const Qwen4ExpTextConfiguration& configuration, bool normalizeTopK, const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                      const std::optional<Qwen4ExpQuantizationSpec>& expertsQuantization, Qwen4ExpFusionLevel fusionLevel,
                      Qwen4ExpLayerBenchAblation ablation, std::shared_ptr<Qwen4ExpMoEStageProfiler> moeStageProfiler,
                      std::optional<std::int64_t> routedExpertCount);

    // x [..., hidden] of rank ≥ 2 → the same shape. Throws mx::ArrayError for another shape.
    mx::Array operator()(const mx::Array& x);
    // The same with the write-back: where the routed and shared experts' outputs come out of one
    // call (a few tokens of packed experts) in one dtype with x [B, T, hidden], `written` is set to
    // the streams written back (`Qwen4ExpBranchWriteBack.h`), made in the pass that adds the two
    // outputs. Otherwise, and while capturing, `written` is left null for the caller to write back.
    mx::Array operator()(const mx::Array& x, const Qwen4ExpBranchWriteBack& writeBack, mx::Array& written);
    // Whether that path is taken (the default): for benchmarks that compare it with the write-back
    // on its own.
    static void allowWriteBackWithCombine(bool allowed);
    // Whether the router's softmax and choice of experts are made in one pass over its logits (the
    // default) rather than by array operations, with the same bits: for benchmarks and tests.
    static void allowRoutingFromLogits(bool allowed);

    // Throws Qwen4ExpRoutedExpertCountError outside 1 … numExperts, leaving topK as it was.
    void setRoutedExpertCount(std::int64_t count);
    void setParityCapture(bool enabled);
    void setAblation(Qwen4ExpLayerBenchAblation ablation) { ablation_ = ablation; }

    std::int64_t numExperts() const { return numExperts_; }
    std::int64_t topK() const { return topK_; }
    bool normalizeTopK() const { return normalizeTopK_; }
    bool preciseRouterSoftmax() const { return preciseRouterSoftmax_; }
    Qwen4ExpLayerBenchAblation ablation() const { return ablation_; }
    const Qwen4ExpParityCapture& lastParityCapture() const { return lastParityCapture_; }
    bool captureParity() const { return captureParity_; }
    Qwen4ExpSharedExpert& sharedExpert() const { return childAs<Qwen4ExpSharedExpert>("shared_expert"); }

private:
    mx::Array profiled(const mx::Array& x);
    mx::Array forward(const mx::Array& x, const Qwen4ExpBranchWriteBack* writeBack, mx::Array* written);

    std::int64_t hiddenSize_;
    std::int64_t numExperts_;
    std::int64_t topK_;
    bool normalizeTopK_;
    bool preciseRouterSoftmax_;
    Qwen4ExpLayerBenchAblation ablation_;
    std::shared_ptr<Qwen4ExpMoEStageProfiler> profiler_;
    Qwen4ExpParityCapture lastParityCapture_;
    bool captureParity_ = false;
};

}  // namespace korvel::brightarc
