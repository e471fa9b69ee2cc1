/*
 * Computes one pass of the branch in two stages that share the request's cache. The n-gram
 * embedding runs first and replaces slot 3; its result becomes a key per stream and one shared
 * value, and the key's match with the hidden streams sets how much of the value each stream takes.
 * The gated value then goes out directly and, normalised, through a causal convolution whose past
 * inputs come from slot 2. The constructor fixes the sizes that both stages and the cached history
 * depend on.
 */
#include "KORVELBrightArcNative/Qwen4ExpPLELayer.h"

#include <cmath>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Refuses negative factors as well as overflow, because it runs in the constructor's initialiser
// list, before the body has checked any size.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
    const auto product = checkedMultiply(a, b);
    if (!product || a < 0 || b < 0) qwen4ExpPreconditionFailure("A per-layer embedding size overflows: " + std::to_string(a) + " × " + std::to_string(b) + ".");
    return *product;
}

}  // namespace

Qwen4ExpPLELayer::Qwen4ExpPLELayer(const Qwen4ExpTextConfiguration& configuration, std::int64_t /*layerIndex*/, std::int64_t pleLayerIndex,
                                   std::uint64_t seed, const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                                   std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyStorage)
    : hiddenSize_(configuration.hiddenSize),
      streamCount_(configuration.hcCount),
      dilation_(configuration.ngramSize),
      shortConvStateLength_(checkedProduct(std::max<std::int64_t>(configuration.pleConvKernelSize - 1, 0), configuration.ngramSize)),
      width_(checkedProduct(configuration.hiddenSize, configuration.hcCount)),
      embedDimension_(configuration.pleEmbedDim.value_or(configuration.hiddenSize)) {
    // The upper limits protect the casts of `width_` and `dilation_` to int for "conv1d" below.
    if (hiddenSize_ < 1 || streamCount_ < 1 || dilation_ < 1 || width_ > INT32_MAX || dilation_ > INT32_MAX) {
        qwen4ExpPreconditionFailure("A per-layer embedding needs a hidden size, stream count and dilation of at least 1.");
    }
    registerChild("ple_embedding",
                  std::make_shared<Qwen4ExpNGramEmbedding>(configuration, embedDimension_, pleLayerIndex, seed, quantization, std::move(lazyStorage)));
    registerChild("key_proj", qwen4ExpLinear(embedDimension_, width_, false, quantization));
    registerChild("value_proj", qwen4ExpLinear(embedDimension_, hiddenSize_, false, quantization));
    registerChild("norm_key", std::make_shared<Qwen4ExpRMSNorm>(width_, hiddenSize_, 1e-6f));
    registerChild("norm_query", std::make_shared<Qwen4ExpRMSNorm>(width_, hiddenSize_, 1e-6f));
    registerChild("norm_conv", std::make_shared<Qwen4ExpRMSNorm>(width_, hiddenSize_, 1e-6f));
    // Padding is 0 because the forward pass puts the history in front itself; groups equal to the
    // width keep every channel separate.
    registerChild("conv1d", std::make_shared<Conv1d>(width_, width_, configuration.pleConvKernelSize, 1, 0, static_cast<int>(dilation_),
                                                     static_cast<int>(width_), false));
}

Array Qwen4ExpPLELayer::operator()(const Array& hiddenStates, const Array& inputIDs, models::ArraysCache* cache, const Array& mask,
                                   const Qwen4ExpVerificationSink* verificationSink) const {
    if (hiddenStates.ndim() != 3 || hiddenStates.shape(2) != width_ || inputIDs.shape() != Shape{hiddenStates.shape(0), hiddenStates.shape(1)}) {
        qwen4ExpPreconditionFailure("A per-layer embedding takes streams [B, L, " + std::to_string(width_) + "] and token ids [B, L], not " +
                                    shapeText(hiddenStates.shape()) + " and " + shapeText(inputIDs.shape()) + ".");
    }
    const std::int64_t batch = hiddenStates.shape(0);
    const std::int64_t length = hiddenStates.shape(1);
    if (mask.valid() && mask.shape() != Shape{batch, length}) {
        qwen4ExpPreconditionFailure("A per-layer embedding's mask is [B, L] = " + shapeText({batch, length}) + ", not " + shapeText(mask.shape()) + ".");
    }
    // Checked before the embedding call, which replaces slot 3, so a cache that is too short is
    // refused with no slot changed.
    if (cache != nullptr && cache->slotCount() < 4) qwen4ExpPreconditionFailure("A per-layer embedding's cache needs four slots.");
    const Shape streams{batch, length, streamCount_, hiddenSize_};
    const Array e = embedding()(inputIDs, cache, verificationSink);
    const Array k = reshape(childAs<Qwen4ExpRMSNorm>("norm_key")(childAs<Linear>("key_proj")(e)), streams);
    const Array v = childAs<Linear>("value_proj")(e);
    const Array q = reshape(childAs<Qwen4ExpRMSNorm>("norm_query")(hiddenStates), streams);
    const Array score = divide(sum(multiply(k, q), -1, true), std::sqrt(static_cast<float>(hiddenSize_)));
    // Keeps the sign and compresses the size: 4 becomes 2 and -4 becomes -2. A score of exactly 0
    // stays 0 despite the floor, since its sign is 0, and gives a gate of 0.5.
    const Array signedRoot = multiply(sign(score), sqrt(maximum(abs(score), 1e-6f)));
    const Array gate = sigmoid(signedRoot);
    // The value gains a stream axis of 1, so [B, L, 1, hidden] broadcasts against the gate's [B,
    // L, streams, 1] before the streams are folded back into one width.
    Array gated = reshape(multiply(gate, expand_dims(v, 2)), {batch, length, width_});
    Array normalised = childAs<Qwen4ExpRMSNorm>("norm_conv")(gated);
    // Both arrays need masking, since `normalised` was computed from the unmasked value. Doing it
    // before the window is built also keeps padding out of the stored history.
    if (mask.valid()) {
        const Array keep = expand_dims(mask, -1);
        gated = where(keep, gated, 0.0f);
        normalised = where(keep, normalised, 0.0f);
    }
    const Array stored = cache != nullptr ? (*cache)[2] : Array();
    // A first call, or one without a cache, sees zeros as its past.
    const Array history = stored.valid() ? stored : zeros({batch, shortConvStateLength_, width_}, normalised.dtype());
    const Array window = concatenate({history, normalised}, 1);
    const std::int64_t span = window.shape(1);
    // Keeps the newest positions of history and input together, so calls shorter than the history
    // work too: with kernel 4 and dilation 3 the state is 9, and a call of 1 token keeps 8 old
    // positions and the new one.
    if (cache != nullptr) cache->set(2, copy(slice(window, {0, span - shortConvStateLength_, 0}, {batch, span, width_})));
    if (verificationSink != nullptr && shortConvStateLength_ >= 1) {
        verificationSink->record(2, Qwen4ExpVerificationCapture::Window{window, shortConvStateLength_});
    }
    // The unpadded kernel consumes exactly the history, (kernel - 1) · dilation positions, so a
    // window of 9 + L gives L outputs that line up with `gated`.
    const Array convolved = childAs<Conv1d>("conv1d")(window);
    return add(gated, silu(convolved));
}

}  // namespace korvel::brightarc
