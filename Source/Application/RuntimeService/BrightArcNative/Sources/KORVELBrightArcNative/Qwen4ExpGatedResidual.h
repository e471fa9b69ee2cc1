#pragma once

// The hyper-connection in front of every sub-block. Between layers the residual state is S
// parallel streams side by side in one tensor [B, L, S·H] (stream s at channels s·H … s·H + H − 1).
// A residual reduces them to the one input [B, L, H] its sub-block consumes and computes how
// strongly the sub-block's output is written back into each stream; the caller performs the
// write-back. One forward pass uses a residual at a time; only `lastParityCapture` changes while
// it computes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELArray/Linear.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpLayerBenchAblation.h"
#include "KORVELBrightArcNative/Qwen4ExpParityCapture.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"

namespace korvel::brightarc {

// A prepared function of fixed arrays in and out: the stand-in for a compiled graph.
using Qwen4ExpCompiledFunction = std::function<std::vector<mx::Array>(const std::vector<mx::Array>&)>;

struct Qwen4ExpGatedResidualOutput {
    mx::Array mixedInput;        // [B, L, H], the sub-block's input
    mx::Array original;          // the streams as given, unchanged
    mx::Array injectionWeights;  // [B, L, S], each in (0, 2): stream s gains weight[s] · output
};

class Qwen4ExpGatedResidual final : public mx::Module {
public:
    // Children "hc_norm" (C = S·H channels, groups of H), "input_mix_weight_down" C → R,
    // "input_mix_weight_up" R → C and, with `useCombine`, "block_inject_weight" C → S, all without
    // bias and with the given quantisation (R = hcLowrank, S = hcCount, H = hiddenSize). Throws
    // mx::ArrayError when S·H overflows.
    Qwen4ExpGatedResidual(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps, bool useCombine,
                          const std::optional<Qwen4ExpQuantizationSpec>& quantization, std::string parityPrefix,
                          Qwen4ExpLayerBenchAblation ablation);

    // Streams [B, L, S·H] → (mixed input, the streams, injection weights). Needs three axes, S·H
    // channels and "block_inject_weight"; otherwise throws mx::ArrayError.
    Qwen4ExpGatedResidualOutput operator()(const mx::Array& streams);

    // The block input alone, always normalised, whatever the ablation, the capture or the
    // compiled path: how the global model reduces its final streams.
    mx::Array mixedInput(const mx::Array& streams) const;

    // Prepares the path that calls take with ablation `none` while no capture is active. Later
    // calls do nothing. Needs "block_inject_weight".
    void prepareCompiledPath();
    bool hasCompiledPath() const { return static_cast<bool>(compiledPath_); }
    // How many calls took the compiled path, for benches and tests that check which path ran.
    std::uint64_t compiledPathCalls() const { return compiledPathCalls_; }

    // Whether a packed up projection's products are mixed on the threads that compute them (the
    // default) or made into an array first: for tests and benchmarks that compare the two.
    static void allowFusedGates(bool allowed);
    static void allowNormWithProducts(bool allowed);

    // Switching off empties the capture; switching on keeps what is there.
    void setParityCapture(bool enabled);
    void setAblation(Qwen4ExpLayerBenchAblation ablation) { ablation_ = ablation; }

    std::int64_t hiddenSize() const { return hiddenSize_; }
    std::int64_t streamCount() const { return streamCount_; }
    const std::string& parityPrefix() const { return parityPrefix_; }
    const Qwen4ExpParityCapture& lastParityCapture() const { return lastParityCapture_; }
    bool captureParity() const { return captureParity_; }
    Qwen4ExpLayerBenchAblation ablation() const { return ablation_; }

private:
    struct Mixed {
        mx::Array normed;
        mx::Array mixedInput;
        mx::Array injection;  // with `withInjection`
    };

    void requireStreams(const mx::Array& streams) const;
    void requireInjection() const;
    // Steps 1–5: the norm (unless skipped), the low-rank gates and the gated stream mean; with
    // `withInjection` step 6 too.
    Mixed mix(const mx::Array& streams, bool normalise, bool withInjection) const;
    // The same with the norm, the gates' mixing and the injection each as one pass of float32
    // loops over the rows (on the pool when there are many), rounding once to the streams' dtype
    // where the array path rounds after every operation: a decode step's residual is otherwise
    // a dozen operations on arrays of a few thousand channels. For contiguous streams.
    Mixed mixRows(const mx::Array& streams, bool withInjection) const;
    // Step 6 from inject(N): 2 · sigmoid(inject(N) / S).
    mx::Array injection(const mx::Array& logits) const;

    std::int64_t hiddenSize_;
    std::int64_t streamCount_;
    float rmsNormEps_;
    std::string parityPrefix_;
    Qwen4ExpParityCapture lastParityCapture_;
    bool captureParity_ = false;
    Qwen4ExpLayerBenchAblation ablation_;
    Qwen4ExpCompiledFunction compiledPath_;
    std::uint64_t compiledPathCalls_ = 0;
};

}  // namespace korvel::brightarc
