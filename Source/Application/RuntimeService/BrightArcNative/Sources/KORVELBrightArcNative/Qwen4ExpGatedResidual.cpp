#include "KORVELBrightArcNative/Qwen4ExpGatedResidual.h"

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpLinearFusion.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

std::int64_t channelCount(const Qwen4ExpTextConfiguration& configuration) {
    const auto channels = checkedMultiply(configuration.hiddenSize, configuration.hcCount);
    if (!channels || configuration.hiddenSize <= 0 || configuration.hcCount <= 0) {
        qwen4ExpPreconditionFailure("A hyper-connection needs positive hidden_size and hc_count whose product fits, not " +
                                    std::to_string(configuration.hiddenSize) + " × " + std::to_string(configuration.hcCount) + ".");
    }
    return *channels;
}

}  // namespace

Qwen4ExpGatedResidual::Qwen4ExpGatedResidual(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps, bool useCombine,
                                             const std::optional<Qwen4ExpQuantizationSpec>& quantization, std::string parityPrefix,
                                             Qwen4ExpLayerBenchAblation ablation)
    : hiddenSize_(configuration.hiddenSize),
      streamCount_(configuration.hcCount),
      parityPrefix_(std::move(parityPrefix)),
      ablation_(ablation) {
    const std::int64_t channels = channelCount(configuration);
    const std::int64_t rank = configuration.hcLowrank;
    registerChild("hc_norm", std::make_shared<Qwen4ExpRMSNorm>(channels, hiddenSize_, rmsNormEps));
    registerChild("input_mix_weight_down", qwen4ExpLinear(channels, rank, false, quantization));
    registerChild("input_mix_weight_up", qwen4ExpLinear(rank, channels, false, quantization));
    if (useCombine) registerChild("block_inject_weight", qwen4ExpLinear(channels, streamCount_, false, quantization));
}

void Qwen4ExpGatedResidual::requireStreams(const Array& streams) const {
    if (streams.ndim() != 3 || streams.shape(2) != hiddenSize_ * streamCount_) {
        qwen4ExpPreconditionFailure("A hyper-connection of " + std::to_string(streamCount_) + " streams of " + std::to_string(hiddenSize_) +
                                    " channels needs streams [B, L, " + std::to_string(hiddenSize_ * streamCount_) + "], not " +
                                    shapeText(streams.shape()) + ".");
    }
}

void Qwen4ExpGatedResidual::requireInjection() const {
    qwen4ExpRequire(module("block_inject_weight") != nullptr,
                    "A hyper-connection built without block_inject_weight has no injection weights.");
}

Qwen4ExpGatedResidual::Mixed Qwen4ExpGatedResidual::mix(const Array& streams, bool normalise, bool withInjection) const {
    const Array normed = normalise ? childAs<Qwen4ExpRMSNorm>("hc_norm")(streams) : streams;
    const float streamScalar = static_cast<float>(streamCount_);
    // The down projection and the injection both read the normalised streams: one product.
    std::vector<const Linear*> readers{&childAs<Linear>("input_mix_weight_down")};
    if (withInjection) readers.push_back(&childAs<Linear>("block_inject_weight"));
    const std::vector<Array> products = qwen4ExpSharedInputProducts(normed, readers);
    const Array down = silu(divide(products[0], streamScalar));
    const Array gates = sigmoid(childAs<Linear>("input_mix_weight_up")(down));
    const Shape separated{streams.shape(0), streams.shape(1), streamCount_, hiddenSize_};
    const Array mixed = mean(multiply(reshape(gates, separated), reshape(normed, separated)), -2);
    return {normed, mixed, withInjection ? injection(products[1]) : Array()};
}

Array Qwen4ExpGatedResidual::injection(const Array& logits) const {
    return multiply(sigmoid(divide(logits, static_cast<float>(streamCount_))), 2.0f);
}

Qwen4ExpGatedResidualOutput Qwen4ExpGatedResidual::operator()(const Array& streams) {
    requireStreams(streams);
    if (ablation_ == Qwen4ExpLayerBenchAblation::hyper) {
        const Shape separated{streams.shape(0), streams.shape(1), streamCount_, hiddenSize_};
        return {mean(reshape(streams, separated), -2), streams, ones({streams.shape(0), streams.shape(1), streamCount_}, streams.dtype())};
    }
    requireInjection();
    const bool capturing = captureParity_ && !parityPrefix_.empty();
    if (compiledPath_ && ablation_ == Qwen4ExpLayerBenchAblation::none && !capturing) {
        ++compiledPathCalls_;
        const std::vector<Array> results = compiledPath_({streams});
        return {results[0], streams, results[1]};
    }
    const Mixed mixed = mix(streams, ablation_ != Qwen4ExpLayerBenchAblation::norms, true);
    const Array weights = mixed.injection;
    if (capturing) {
        lastParityCapture_ = {{parityPrefix_ + "normed", mixed.normed},
                              {parityPrefix_ + "mixed", mixed.mixedInput},
                              {parityPrefix_ + "injection", weights}};
    }
    return {mixed.mixedInput, streams, weights};
}

Array Qwen4ExpGatedResidual::mixedInput(const Array& streams) const {
    requireStreams(streams);
    return mix(streams, true, false).mixedInput;
}

void Qwen4ExpGatedResidual::prepareCompiledPath() {
    if (compiledPath_) return;
    requireInjection();
    // Refers to the residual without owning it: the residual owns the function and cannot move
    // (modules are neither copied nor moved), so `this` outlives every call.
    compiledPath_ = [this](const std::vector<Array>& inputs) -> std::vector<Array> {
        const Mixed mixed = mix(inputs.at(0), true, true);
        return {mixed.mixedInput, mixed.injection};
    };
}

void Qwen4ExpGatedResidual::setParityCapture(bool enabled) {
    captureParity_ = enabled;
    if (!enabled) lastParityCapture_.clear();
}

}  // namespace korvel::brightarc
