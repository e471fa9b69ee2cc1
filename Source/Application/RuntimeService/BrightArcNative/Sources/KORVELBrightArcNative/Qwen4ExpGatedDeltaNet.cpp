/*
 * Runs the linear attention layer over x [B, T, H]. `forward` validates the input, then `project`
 * makes qkv, z, a and b. A one-position step that meets the conditions goes through `fusedStep`;
 * other calls run convolution, normalisation, recurrence and `branch` as array operations. The two
 * routes share the cache layout, so calls may alternate between them: slot 0 holds the last
 * convolution inputs, slot 1 the recurrent state, and the position advances once both are updated.
 * The write-back into the streams is attempted just after a fused step, in `outputProduct`, and a
 * null `written` tells the caller it still has to do it.
 */
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaNet.h"

#include <cmath>
#include <vector>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Quantized.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaNetDecode.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaRule.h"
#include "KORVELBrightArcNative/Qwen4ExpLinearFusion.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNormGated.h"
#include "KORVELModels/GatedDeltaUpdate.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// The sign test rejects a negative factor even where the product is representable: −2 × −3 would
// give a plausible 6. A zero factor passes.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
    const auto result = checkedMultiply(a, b);
    if (!result || a < 0 || b < 0) qwen4ExpPreconditionFailure("A linear-attention size overflows: " + std::to_string(a) + " × " + std::to_string(b) + ".");
    return *result;
}

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
    const auto result = checkedAdd(a, b);
    if (!result) qwen4ExpPreconditionFailure("A linear-attention size overflows: " + std::to_string(a) + " + " + std::to_string(b) + ".");
    return *result;
}

// Positions [from, to) of x [B, T, …].
Array positions(const Array& x, std::int64_t from, std::int64_t to) {
    // Only axis 1 is narrowed, so the same helper cuts the convolution input [B, T, C] and the
    // per-position states [B, T, Hv, Dv, Dk].
    Shape start(static_cast<std::size_t>(x.ndim()), 0);
    Shape stop = x.shape();
    start[1] = from;
    stop[1] = to;
    return slice(x, start, stop);
}

// One switch for the whole process, not per layer: changing it affects the next output product of
// every instance.
bool writeBackWithOutput = true;

// v · rsqrt(Σ v² + 1e-6) over the last axis, in v's own dtype (the epsilon on the sum, not the mean).
Array l2Normalised(const Array& v) { return multiply(v, rsqrt(add(sum(square(v), -1, true), 1e-6f))); }

}  // namespace

// The derived sizes read members initialised before them, so the declaration order in the class
// matters. With Hk = 2, Hv = 4 and Dk = Dv = 8, keyDim_ is 16, valueDim_ is 32 and convDim_ is 2 ·
// 16 + 32 = 64.
Qwen4ExpGatedDeltaNet::Qwen4ExpGatedDeltaNet(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps,
                                             const std::optional<Qwen4ExpQuantizationSpec>& quantization, Qwen4ExpLayerBenchAblation ablation)
    : hiddenSize_(configuration.hiddenSize),
      numValueHeads_(configuration.linearNumValueHeads),
      numKeyHeads_(configuration.linearNumKeyHeads),
      keyHeadDim_(configuration.linearKeyHeadDim),
      valueHeadDim_(configuration.linearValueHeadDim),
      keyDim_(checkedProduct(numKeyHeads_, keyHeadDim_)),
      valueDim_(checkedProduct(numValueHeads_, valueHeadDim_)),
      convKernelSize_(configuration.linearConvKernelDim),
      convDim_(checkedSum(checkedProduct(2, keyDim_), valueDim_)),
      ablation_(ablation) {
    // Each key head serves Hv / Hk consecutive value heads, so the division must be exact: 4 key
    // and 16 value heads give 4 each. The test for ≤ 0 comes first because the remainder by zero
    // is undefined.
    if (numKeyHeads_ <= 0 || numValueHeads_ % numKeyHeads_ != 0) {
        qwen4ExpPreconditionFailure("A linear attention needs key heads that divide its value heads, not " + std::to_string(numKeyHeads_) +
                                    " key and " + std::to_string(numValueHeads_) + " value heads.");
    }
    // As many groups as channels makes the convolution depthwise. It adds no padding of its own,
    // because `forward` puts the K − 1 earlier rows in front of the input.
    registerChild("conv1d", std::make_shared<Conv1d>(convDim_, convDim_, convKernelSize_, 1, 0, 1, static_cast<int>(convDim_), false));
    registerChild("in_proj_qkv", qwen4ExpLinear(hiddenSize_, convDim_, false, quantization));
    registerChild("in_proj_z", qwen4ExpLinear(hiddenSize_, valueDim_, false, quantization));
    registerChild("in_proj_b", qwen4ExpLinear(hiddenSize_, numValueHeads_, false, quantization));
    registerChild("in_proj_a", qwen4ExpLinear(hiddenSize_, numValueHeads_, false, quantization));
    // Before weights are loaded, these values give the rate exp(0) = 1 and, for a = 0, the decay
    // exp(−softplus(1)) ≈ 0.27 per position.
    registerParameter("dt_bias", ones({numValueHeads_}, Dtype::float32));
    registerParameter("A_log", zeros({numValueHeads_}, Dtype::float32));
    const std::string activation = configuration.outputGateType.value_or(configuration.hiddenAct.value_or("silu"));
    // The norm is as wide as one value head, so all heads share its weight and each is normalised
    // by its own mean square.
    registerChild("norm", std::make_shared<Qwen4ExpRMSNormGated>(valueHeadDim_, rmsNormEps, activation));
    registerChild("out_proj", qwen4ExpLinear(valueDim_, hiddenSize_, false, quantization));
}

void Qwen4ExpGatedDeltaNet::allowWriteBackWithOutput(bool allowed) { writeBackWithOutput = allowed; }

// Both ways return the parts in the order qkv, z, b, a, which is also the field order of
// `Projections`. b comes before a, so swapping them would compile and exchange decay and step
// size.
Qwen4ExpGatedDeltaNet::Projections Qwen4ExpGatedDeltaNet::project(const Array& x) const {
    if (fusedInProj_) {
        // The numbers are split points, not widths: with convDim 64, valueDim 32 and 4 value heads
        // the cuts are at 64, 96 and 100 of 104 channels.
        const std::vector<Array> parts = split((*fusedInProj_)(x), {convDim_, convDim_ + valueDim_, convDim_ + valueDim_ + numValueHeads_}, -1);
        return {parts[0], parts[1], parts[2], parts[3]};
    }
    // The four read x: one product, its rows shared out over the pool together.
    const std::vector<Array> parts = qwen4ExpSharedInputProducts(
        x, {&childAs<Linear>("in_proj_qkv"), &childAs<Linear>("in_proj_z"), &childAs<Linear>("in_proj_b"), &childAs<Linear>("in_proj_a")});
    return {parts[0], parts[1], parts[2], parts[3]};
}

// Without `normalise` the gate is not applied either, since the norm module does both. The cast
// brings the result back to x's dtype where the recurrence or the weights promoted it.
Array Qwen4ExpGatedDeltaNet::branch(const Array& o, const Array& gate, bool normalise, Dtype dtype, std::int64_t batch,
                                    std::int64_t positionCount) const {
    const Array heads = reshape(o, {batch, positionCount, numValueHeads_, valueHeadDim_});
    const Array y = astype(normalise ? childAs<Qwen4ExpRMSNormGated>("norm")(heads, gate) : heads, dtype);
    return y;
}

// Each early return is the plain product with `written` untouched, so the caller sees null and
// does the write-back itself. `written` is set only at the end, once all rows are finished.
Array Qwen4ExpGatedDeltaNet::outputProduct(const Array& y, const Qwen4ExpBranchWriteBack* writeBack, Array* written) const {
    const Linear& out = childAs<Linear>("out_proj");
    if (writeBack == nullptr || !writeBackWithOutput) return out(y);
    const std::vector<QuantizedMatrix> packed = qwen4ExpPackedLayers({&out});
    if (packed.empty()) return out(y);
    // The dtype the plain product would have, so that both ways give the same branch dtype; the
    // fit test then compares the streams and weights with it.
    const Dtype dtype = promoteTypes(y.dtype(), packed.front().scales.dtype());
    const std::int64_t hidden = hiddenSize_, batch = y.shape(0), count = y.shape(1);
    if (!qwen4ExpWriteBackFits(*writeBack, dtype, batch, count, hidden)) return out(y);
    const std::int64_t streamCount = writeBack->weights.shape(2);
    const std::int64_t positions = batch * count;
    // The products as float32 (the kernels' output), then each range of rows rounded into the
    // branch and written back into every stream of every position while it is in cache.
    thread_local std::vector<float> productsKept, factorsKept;
    // The buffers keep their capacity between calls on this thread, so repeated decode steps of
    // one size do not allocate.
    productsKept.resize(static_cast<std::size_t>(positions * hidden));
    factorsKept.resize(static_cast<std::size_t>(positions * streamCount));
    kernels::loadConverted<float>(dtype, writeBack->weights.raw_data(), 1, positions * streamCount, factorsKept.data());
    // Plain pointers are taken because a thread_local name used inside the lambda would mean the
    // executing worker's own vector, not the one filled here.
    const float* products = productsKept.data();
    const float* factors = factorsKept.data();
    Array branch = Array::empty({batch, count, hidden}, dtype);
    Array streamsOut = Array::empty(writeBack->streams.shape(), dtype);
    auto* branchOut = static_cast<std::byte*>(branch.mutable_data());
    auto* target = static_cast<std::byte*>(streamsOut.mutable_data());
    const auto* lifted = static_cast<const std::byte*>(writeBack->streams.raw_data());
    const std::size_t item = size_of(dtype);
    // Bytes of all streams at one position: 4 streams of width 1024 in a 16-bit dtype take 8192.
    const std::size_t row = static_cast<std::size_t>(streamCount * hidden) * item;
    // [begin, end) is a range of output channels, and the callback finishes it for every position.
    // It writes nothing outside that range, so different ranges can run on different threads
    // without locking.
    const bool done = quantized_matmul_finished(y, packed.front(), productsKept.data(), [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> room;
        thread_local std::vector<std::uint16_t> bits;
        const std::int64_t length = end - begin;
        // Three runs of floats: the first holds the rounded products, the other two are scratch
        // for the write-back.
        if (room.size() < static_cast<std::size_t>(3 * length)) room.resize(static_cast<std::size_t>(3 * length));
        if (bits.size() < static_cast<std::size_t>(length)) bits.resize(static_cast<std::size_t>(length));
        float* value = room.data();
        for (std::int64_t position = 0; position < positions; ++position) {
            std::copy_n(products + position * hidden + begin, length, value);
            // Rounding comes before the write-back, so the streams receive exactly the value
            // stored in the branch and not the more precise float32 product.
            kernels::roundThrough(dtype, value, bits.data(), length);
            kernels::storeConverted<float>(dtype, branchOut + static_cast<std::size_t>(position * hidden + begin) * item, 1, length, value);
            qwen4ExpWriteBackRun(dtype, value, factors + position * streamCount, streamCount, hidden, lifted + position * row, target + position * row,
                                 begin, length, value + length, bits.data());
        }
    });
    // The partly prepared arrays are dropped and the product is computed the ordinary way.
    if (!done) return out(y);
    *written = streamsOut;
    return branch;
}

Array Qwen4ExpGatedDeltaNet::operator()(const Array& x, const Array& mask, models::ArraysCache* cache,
                                        const Qwen4ExpVerificationSink* verificationSink) {
    return forward(x, mask, cache, verificationSink, nullptr, nullptr);
}

// `written` is cleared first so that an array left from an earlier call cannot be taken for this
// call's result. The absent mask and sink are what the fused step requires.
Array Qwen4ExpGatedDeltaNet::operator()(const Array& x, models::ArraysCache* cache, const Qwen4ExpBranchWriteBack& writeBack, Array& written) {
    written = Array();
    return forward(x, Array(), cache, nullptr, &writeBack, &written);
}

Array Qwen4ExpGatedDeltaNet::forward(const Array& x, const Array& mask, models::ArraysCache* cache, const Qwen4ExpVerificationSink* verificationSink,
                                     const Qwen4ExpBranchWriteBack* writeBack, Array* written) {
    if (x.ndim() != 3 || x.shape(2) != hiddenSize_) {
        qwen4ExpPreconditionFailure("A linear attention of width " + std::to_string(hiddenSize_) + " takes x [B, T, " + std::to_string(hiddenSize_) +
                                    "], not " + shapeText(x.shape()) + ".");
    }
    const std::int64_t batch = x.shape(0);
    const std::int64_t count = x.shape(1);
    if (mask.valid() && mask.shape() != Shape{batch, count}) {
        qwen4ExpPreconditionFailure("A linear attention's mask is [B, T] = " + shapeText({batch, count}) + ", not " + shapeText(mask.shape()) + ".");
    }
    if (cache != nullptr && cache->slotCount() < 2) qwen4ExpPreconditionFailure("A linear attention's cache needs at least two slots.");
    if (verificationSink != nullptr && !verificationSink->capture) qwen4ExpPreconditionFailure("A verification sink needs a capture.");
    const Array& aLog = parameter("A_log");
    const Array& dtBias = parameter("dt_bias");
    const Dtype dtype = x.dtype();
    // The recurrent state is read from the slot only where it is not updated in place: reading it
    // would make the slot copy it before the next write.
    const auto storedState = [&] { return cache != nullptr ? (*cache)[1] : Array(); };

    // The convolution window in slot 0 is left as it was, since no qkv is computed here.
    if (ablation_ == Qwen4ExpLayerBenchAblation::gdnProjections) {
        // The recurrence still runs, driven by zeros, so the state only decays.
        const Array keys = zeros({batch, count, numKeyHeads_, keyHeadDim_}, dtype);
        const Array values = zeros({batch, count, numValueHeads_, valueHeadDim_}, dtype);
        const Array gates = zeros({batch, count, numValueHeads_}, dtype);
        const auto [o, state] = models::gatedDeltaUpdate(keys, keys, values, gates, gates, aLog, dtBias, storedState(), mask);
        if (cache != nullptr) {
            cache->set(1, state);
            cache->advance(count);
        }
        const Array y = branch(o, values, true, dtype, batch, count);
        return childAs<Linear>("out_proj")(reshape(y, {batch, count, valueDim_}));
    }

    const Projections projected = project(x);
    // The fused kernel always runs both the recurrence and the gated norm, so an ablation that
    // leaves one out needs the general path.
    const bool plainStep = ablation_ != Qwen4ExpLayerBenchAblation::gdnRecurrence && ablation_ != Qwen4ExpLayerBenchAblation::norms;
    if (fusedDecode_ && plainStep && count == 1 && cache != nullptr && !mask.valid() && verificationSink == nullptr && !captureParity_) {
        // A null result means neither the slots nor the position have changed, so the same
        // projections can go on through the general path.
        const Array y = fusedStep(projected, *cache, dtype);
        if (y.valid()) {
            cache->advance(count);
            return outputProduct(reshape(y, {batch, count, valueDim_}), writeBack, written);
        }
    }
    const Array gate = reshape(projected.z, {batch, count, numValueHeads_, valueHeadDim_});
    // With K = 4 and T = 5, 3 window rows and 5 new ones make 8, from which the convolution gives
    // 5 outputs, each seeing only its own and earlier positions.
    const std::int64_t history = std::max<std::int64_t>(convKernelSize_ - 1, 0);
    const Array storedWindow = cache != nullptr ? (*cache)[0] : Array();
    const Array window = storedWindow.valid() ? storedWindow : zeros({batch, history, convDim_}, dtype);
    // Padding positions feed zeros into the convolution.
    const Array qkv = mask.valid() ? where(expand_dims(mask, -1), projected.qkv, 0.0f) : projected.qkv;
    const Array convolutionInput = concatenate({window, qkv}, 1);
    if (cache != nullptr && convKernelSize_ >= 2) {
        // A copy of its own, so the slot does not keep the whole window alive.
        const std::int64_t length = convolutionInput.shape(1);
        // The last K − 1 rows may include old ones: for K = 4 and T = 1 the new window is two rows
        // of the old one and the new row.
        cache->set(0, copy(positions(convolutionInput, length - history, length)));
    }
    const Array activated = silu(childAs<Conv1d>("conv1d")(convolutionInput));
    const std::vector<Array> parts = split(activated, {keyDim_, 2 * keyDim_}, -1);
    // For Dk = 64 the scale is 0.125. It is cast to the queries' dtype so the product is not
    // promoted, and applies to the queries alone.
    const Array queryScale = astype(Array(1.0f / std::sqrt(static_cast<float>(keyHeadDim_))), parts[0].dtype());
    const Array q = multiply(l2Normalised(reshape(parts[0], {batch, count, numKeyHeads_, keyHeadDim_})), queryScale);
    const Array k = l2Normalised(reshape(parts[1], {batch, count, numKeyHeads_, keyHeadDim_}));
    const Array v = reshape(parts[2], {batch, count, numValueHeads_, valueHeadDim_});

    Array o;
    Array state;
    bool updatedInPlace = false;
    // The values pass straight through as output, and the stored state is kept, or starts as
    // zeros.
    if (ablation_ == Qwen4ExpLayerBenchAblation::gdnRecurrence) {
        o = v;
        const Array stored = storedState();
        state = stored.valid() ? stored : zeros({batch, numValueHeads_, valueHeadDim_, keyHeadDim_}, Dtype::float32);
    } else if (verificationSink != nullptr) {
        // This variant returns the state after every position, so a sink can go back to any of
        // them; the cache gets the last one.
        auto [outputs, states] = gatedDeltaUpdateWithStates(q, k, v, projected.a, projected.b, aLog, dtBias, storedState(), mask);
        o = outputs;
        state = squeeze(positions(states, count - 1, count), {1});
        verificationSink->record(1, Qwen4ExpVerificationCapture::StateAtIndex{states});
        if (convKernelSize_ >= 2) verificationSink->record(0, Qwen4ExpVerificationCapture::Window{convolutionInput, history});
    } else if (cache != nullptr) {
        // The cache's own float32 buffer, updated where it is on all threads: a step neither
        // allocates nor copies the state (the slot copies an array read or set from outside once).
        Array* slot = nullptr;
        // A state of another shape surfaces as a ModelError, turned here into the precondition
        // failure the layer's other input checks raise.
        try {
            slot = &cache->exclusiveSlot(1, {batch, numValueHeads_, valueHeadDim_, keyHeadDim_});
        } catch (const models::ModelError& error) {
            qwen4ExpPreconditionFailure(std::string("A linear attention's cached state does not fit: ") + error.what());
        }
        o = models::gatedDeltaUpdateInPlace(q, k, v, projected.a, projected.b, aLog, dtBias, *slot, mask);
        updatedInPlace = true;
    } else {
        // Without a cache the recurrence starts from no state, and the final state is dropped.
        std::tie(o, state) = models::gatedDeltaUpdate(q, k, v, projected.a, projected.b, aLog, dtBias, Array(), mask);
    }

    if (captureParity_) {
        lastParityCapture_ = {{"q_normed", q}, {"k_normed", k}, {"v", v}, {"gdn_output", o}};
    } else {
        lastParityCapture_.clear();
    }
    if (cache != nullptr) {
        // After an in-place update `state` is still null, and setting it would overwrite the slot
        // just updated.
        if (!updatedInPlace) cache->set(1, state);
        cache->advance(count);
    }
    const Array y = branch(o, gate, ablation_ != Qwen4ExpLayerBenchAblation::norms, dtype, batch, count);
    const Array result = childAs<Linear>("out_proj")(reshape(y, {batch, count, valueDim_}));
    if (captureParity_) {
        lastParityCapture_.emplace("norm_output", y);
        lastParityCapture_.emplace("attn_branch", result);
    }
    return result;
}

// Updates slots 0 and 1 but does not advance the cache; `forward` does that when the result is
// valid.
Array Qwen4ExpGatedDeltaNet::fusedStep(const Projections& projected, models::ArraysCache& cache, Dtype dtype) {
    const auto& norm = childAs<Qwen4ExpRMSNormGated>("norm");
    Qwen4ExpGatedDeltaDecodeInputs inputs;
    inputs.qkv = projected.qkv;
    inputs.z = projected.z;
    inputs.a = projected.a;
    inputs.b = projected.b;
    inputs.window = cache[0];
    inputs.convWeight = childAs<Conv1d>("conv1d").parameter("weight");
    inputs.aLog = parameter("A_log");
    inputs.dtBias = parameter("dt_bias");
    inputs.normWeight = norm.parameter("weight");
    inputs.normEps = norm.eps();
    inputs.sigmoidGate = norm.activation() == "sigmoid";
    inputs.keyHeads = numKeyHeads_;
    inputs.keyDim = keyHeadDim_;
    inputs.valueHeads = numValueHeads_;
    inputs.valueDim = valueHeadDim_;
    // Without a window the general path starts from zeros in x's dtype: the same only when the
    // products come in it.
    if (inputs.qkv.dtype() != dtype || childAs<Conv1d>("conv1d").hasParameter("bias") || !qwen4ExpGatedDeltaDecodeFits(inputs)) return {};
    // The slot is claimed only after the fit test has passed, which keeps the null return free of
    // side effects.
    Array* slot = nullptr;
    try {
        slot = &cache.exclusiveSlot(1, {inputs.qkv.shape(0), numValueHeads_, valueHeadDim_, keyHeadDim_});
    } catch (const models::ModelError& error) {
        qwen4ExpPreconditionFailure(std::string("A linear attention's cached state does not fit: ") + error.what());
    }
    Qwen4ExpGatedDeltaDecodeOutputs outputs = qwen4ExpGatedDeltaDecodeStep(inputs, *slot);
    // The state needs no such call, because the kernel wrote it through `slot`.
    cache.set(0, std::move(outputs.window));
    return astype(outputs.y, dtype);
}

// The order of the list must match the split in `project`. If fusing yields null, `project` keeps
// using the four separate projections.
void Qwen4ExpGatedDeltaNet::fuseInputProjections() {
    if (fusedInProj_) return;
    fusedInProj_ = qwen4ExpFuseLinear({std::dynamic_pointer_cast<Linear>(module("in_proj_qkv")), std::dynamic_pointer_cast<Linear>(module("in_proj_z")),
                                       std::dynamic_pointer_cast<Linear>(module("in_proj_b")), std::dynamic_pointer_cast<Linear>(module("in_proj_a"))});
}

// While capture is on, one-position steps take the general path too, since the fused kernel does
// not expose q, k and v.
void Qwen4ExpGatedDeltaNet::setParityCapture(bool enabled) {
    captureParity_ = enabled;
    if (!enabled) lastParityCapture_.clear();
}

}  // namespace korvel::brightarc
