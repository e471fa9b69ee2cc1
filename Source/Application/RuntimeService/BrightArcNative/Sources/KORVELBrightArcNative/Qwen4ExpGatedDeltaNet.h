#pragma once

// The linear attention of the BrightArc layers whose type is "linear_attention": positions are
// mixed through a fixed-size recurrent state instead of a growing key/value cache. Four input
// projections give the query/key/value channels, an output gate z and two per-head scalars a
// and b; the query/key/value channels pass a short causal depthwise convolution with SiLU; queries
// and keys are L2-normalised; the gated delta rule updates one float32 state per value head and
// reads the output from it; the output is normalised per head, gated by z and projected back.
// Prefill and decode run the same array operations for any T ≥ 1, except that a one-position step
// with a cache runs them on one fused kernel (same bits); the cache carries the state between calls
// (slot 0 the last K − 1 convolution inputs, slot 1 the recurrent state). One forward pass at a
// time uses a layer.

#include <cstdint>
#include <memory>
#include <optional>

#include "KORVELArray/Linear.h"
#include "KORVELBrightArcNative/Qwen4ExpBranchWriteBack.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpLayerBenchAblation.h"
#include "KORVELBrightArcNative/Qwen4ExpParityCapture.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELBrightArcNative/Qwen4ExpVerificationCapture.h"
#include "KORVELModels/ArraysCache.h"

namespace korvel::brightarc {

class Qwen4ExpGatedDeltaNet final : public mx::Module {
public:
    // Children "conv1d", "in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a", "norm",
    // "out_proj"; parameters "dt_bias" (float32 ones) and "A_log" (float32 zeros). The gated
    // norm's activation is output_gate_type, else hidden_act, else "silu". Throws mx::ArrayError
    // for sizes that overflow or key heads that do not divide the value heads.
    Qwen4ExpGatedDeltaNet(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps,
                          const std::optional<Qwen4ExpQuantizationSpec>& quantization, Qwen4ExpLayerBenchAblation ablation);

    // x [B, T, H] → [B, T, H] in x's dtype. `mask` bool [B, T] (false: a padding position, which
    // feeds zeros to the convolution and leaves the state as it was) or a null array; `cache`
    // (at least two slots) is read, written and advanced by T; a sink records the sequences the
    // state comes from. Throws mx::ArrayError for inputs of the wrong shape.
    mx::Array operator()(const mx::Array& x, const mx::Array& mask = {}, models::ArraysCache* cache = nullptr,
                         const Qwen4ExpVerificationSink* verificationSink = nullptr);

    // The same with the write-back: where the one-position fused step runs and the output product
    // is packed, with one 16- or 32-bit float dtype throughout, `written` is set to the streams
    // written back, streams + output · weights[s] (each product rounded to the dtype and the sum
    // again, as the decoder layer's write-back rounds them), computed by the threads of the output
    // product as its rows come. Otherwise `written` is left null for the caller to write back.
    mx::Array operator()(const mx::Array& x, models::ArraysCache* cache, const Qwen4ExpBranchWriteBack& writeBack, mx::Array& written);
    // Whether that path is taken (the default): for benchmarks that compare it with the write-back
    // on its own.
    static void allowWriteBackWithOutput(bool allowed);

    // Fuses the four input projections into one, once; the separate ones stay in the tree so the
    // checkpoint keys keep their meaning.
    void fuseInputProjections();
    bool hasFusedInputProjections() const { return fusedInProj_ != nullptr; }

    // A one-position step with a cache and no mask runs between its input and output products on
    // one fused kernel (`qwen4ExpGatedDeltaDecodeStep`, same bits); off, it runs as array
    // operations like any other call. On by default.
    void setFusedDecode(bool enabled) { fusedDecode_ = enabled; }
    bool fusedDecode() const { return fusedDecode_; }

    // Switching off empties the capture.
    void setParityCapture(bool enabled);
    void setAblation(Qwen4ExpLayerBenchAblation ablation) { ablation_ = ablation; }

    const Qwen4ExpParityCapture& lastParityCapture() const { return lastParityCapture_; }
    bool captureParity() const { return captureParity_; }
    Qwen4ExpLayerBenchAblation ablation() const { return ablation_; }

    std::int64_t hiddenSize() const { return hiddenSize_; }
    std::int64_t numValueHeads() const { return numValueHeads_; }
    std::int64_t numKeyHeads() const { return numKeyHeads_; }
    std::int64_t keyHeadDim() const { return keyHeadDim_; }
    std::int64_t valueHeadDim() const { return valueHeadDim_; }
    std::int64_t keyDim() const { return keyDim_; }
    std::int64_t valueDim() const { return valueDim_; }
    std::int64_t convKernelSize() const { return convKernelSize_; }
    std::int64_t convDim() const { return convDim_; }

private:
    struct Projections {
        mx::Array qkv, z, b, a;
    };

    Projections project(const mx::Array& x) const;
    mx::Array forward(const mx::Array& x, const mx::Array& mask, models::ArraysCache* cache, const Qwen4ExpVerificationSink* verificationSink,
                      const Qwen4ExpBranchWriteBack* writeBack, mx::Array* written);
    // The output product of y [B, T, valueDim]; with `writeBack`, also the write-back into
    // `written` where the output product's threads can make it.
    mx::Array outputProduct(const mx::Array& y, const Qwen4ExpBranchWriteBack* writeBack, mx::Array* written) const;
    // The branch output from the recurrence's output o [B, T, Hv, Dv] and the gate z.
    mx::Array branch(const mx::Array& o, const mx::Array& gate, bool normalise, mx::Dtype dtype, std::int64_t batch,
                     std::int64_t positions) const;
    // The fused one-position step into `cache`, its output [B, 1, Hv, Dv] in `dtype`; a null
    // array when the step does not fit the kernel (nothing is then changed).
    mx::Array fusedStep(const Projections& projected, models::ArraysCache& cache, mx::Dtype dtype);

    std::int64_t hiddenSize_;
    std::int64_t numValueHeads_;
    std::int64_t numKeyHeads_;
    std::int64_t keyHeadDim_;
    std::int64_t valueHeadDim_;
    std::int64_t keyDim_;
    std::int64_t valueDim_;
    std::int64_t convKernelSize_;
    std::int64_t convDim_;
    Qwen4ExpParityCapture lastParityCapture_;
    bool captureParity_ = false;
    bool fusedDecode_ = true;
    std::shared_ptr<mx::Linear> fusedInProj_;
    Qwen4ExpLayerBenchAblation ablation_;
};

}  // namespace korvel::brightarc
