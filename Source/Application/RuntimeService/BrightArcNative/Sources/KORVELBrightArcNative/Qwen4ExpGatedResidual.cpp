/*
 * Reduces parallel residual streams to one block input by a gated mean, and derives the weights
 * for writing the block's output back. A call checks the shape, then takes the ablation shortcut,
 * the prepared function or `mix` directly. `mix` sends contiguous streams that need the norm to
 * `mixRows`, which works on raw memory in float32, and does the rest with array operations. Both
 * compute the norm, a down projection shared with the injection, SiLU, an up projection and the
 * sigmoid-gated mean. Inside `mixRows` two process-wide switches choose whether norm and mixing
 * run on the threads computing the products.
 */
#include "KORVELBrightArcNative/Qwen4ExpGatedResidual.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/FastKernels.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpLinearFusion.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Shared by all residuals in the process and read during `mixRows`. They are plain bools, so set
// them while no residual is computing.
bool fusedGates = true;
bool normWithProducts = true;

// Computes S·H with an overflow check. The product is tested before use, and zero or negative
// sizes are refused as well, because later code divides by both the hidden size and the stream
// count.
std::int64_t channelCount(const Qwen4ExpTextConfiguration& configuration) {
    const auto channels = checkedMultiply(configuration.hiddenSize, configuration.hcCount);
    if (!channels || configuration.hiddenSize <= 0 || configuration.hcCount <= 0) {
        qwen4ExpPreconditionFailure("A hyper-connection needs positive hidden_size and hc_count whose product fits, not " +
                                    std::to_string(configuration.hiddenSize) + " × " + std::to_string(configuration.hcCount) + ".");
    }
    return *channels;
}

}  // namespace

void Qwen4ExpGatedResidual::allowFusedGates(bool allowed) { fusedGates = allowed; }
void Qwen4ExpGatedResidual::allowNormWithProducts(bool allowed) { normWithProducts = allowed; }

Qwen4ExpGatedResidual::Qwen4ExpGatedResidual(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps, bool useCombine,
                                             const std::optional<Qwen4ExpQuantizationSpec>& quantization, std::string parityPrefix,
                                             Qwen4ExpLayerBenchAblation ablation)
    : hiddenSize_(configuration.hiddenSize),
      streamCount_(configuration.hcCount),
      rmsNormEps_(rmsNormEps),
      parityPrefix_(std::move(parityPrefix)),
      ablation_(ablation) {
    // Runs before any child is registered, so a bad configuration throws before a layer is built
    // with a wrong width.
    const std::int64_t channels = channelCount(configuration);
    const std::int64_t rank = configuration.hcLowrank;
    registerChild("hc_norm", std::make_shared<Qwen4ExpRMSNorm>(channels, hiddenSize_, rmsNormEps));
    registerChild("input_mix_weight_down", qwen4ExpLinear(channels, rank, false, quantization));
    registerChild("input_mix_weight_up", qwen4ExpLinear(rank, channels, false, quantization));
    // Without this child `mixedInput` still works, but a normal call fails in `requireInjection`.
    if (useCombine) registerChild("block_inject_weight", qwen4ExpLinear(channels, streamCount_, false, quantization));
}

// Guards the reshapes and the raw offsets that follow, which take the channel count from the
// configuration and not from the array. With 4 streams of 1,024 channels the last axis must be
// 4,096.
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

// Picks the route. `mixRows` always normalises and addresses the streams by plain offsets, so a
// skipped norm or a non-contiguous array has to take the array operations here.
Qwen4ExpGatedResidual::Mixed Qwen4ExpGatedResidual::mix(const Array& streams, bool normalise, bool withInjection) const {
    if (normalise && streams.isContiguous()) return mixRows(streams, withInjection);
    const Array normed = normalise ? childAs<Qwen4ExpRMSNorm>("hc_norm")(streams) : streams;
    const float streamScalar = static_cast<float>(streamCount_);
    // The down projection and the injection both read the normalised streams: one product.
    std::vector<const Linear*> readers{&childAs<Linear>("input_mix_weight_down")};
    if (withInjection) readers.push_back(&childAs<Linear>("block_inject_weight"));
    const std::vector<Array> products = qwen4ExpSharedInputProducts(normed, readers);
    const Array down = silu(divide(products[0], streamScalar));
    const Array gates = sigmoid(childAs<Linear>("input_mix_weight_up")(down));
    const Shape separated{streams.shape(0), streams.shape(1), streamCount_, hiddenSize_};
    // Both factors are viewed as [B, L, S, H], so axis −2 is the stream axis and the mean leaves
    // [B, L, H].
    const Array mixed = mean(multiply(reshape(gates, separated), reshape(normed, separated)), -2);
    return {normed, mixed, withInjection ? injection(products[1]) : Array()};
}

// Works in stages that depend on each other: the norm and first products, the scaled SiLU, the up
// projection with its mixing, then the injection. `normed` must be completely filled before
// mixing, since the mean reads it back. The row count is B·L, so batch and length are treated
// alike.
Qwen4ExpGatedResidual::Mixed Qwen4ExpGatedResidual::mixRows(const Array& streams, bool withInjection) const {
    const std::int64_t rows = streams.shape(0) * streams.shape(1);
    const std::int64_t hidden = hiddenSize_;
    const std::int64_t channels = hidden * streamCount_;
    const Dtype dtype = streams.dtype();
    const float streamScalar = static_cast<float>(streamCount_);
    // Pieces of rows (a stream of a row for the norm, a run of channels across the streams for the
    // mix) on the pool, so that even one row (a decode step) is shared out. The pieces write
    // disjoint outputs; each thread keeps its own room, two halves of `room` floats.
    constexpr std::int64_t run = 512;
    // One half must hold either a whole stream for the norm or one run from each stream for the
    // mix. With H = 1,024 and S = 4 that is max(1,024, 2,048) = 2,048 floats, and a thread keeps
    // 4,096.
    const std::int64_t room = std::max(hidden, streamCount_ * run);
    const auto overPieces = [&](std::int64_t pieces, std::int64_t grain, auto&& body) {
        ThreadPool::shared().parallelFor(pieces, grain, [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<float> kept;
            // The buffer outlives the call and only grows, so its size is checked again: a
            // residual with larger sizes may use the same thread later.
            if (kept.size() < static_cast<std::size_t>(2 * room)) kept.resize(static_cast<std::size_t>(2 * room));
            for (std::int64_t piece = begin; piece < end; ++piece) body(piece, kept.data(), kept.data() + room);
        });
    };

    // The norm: each stream of each row over its H channels, in float32, rounded once. `y` keeps
    // the values as `normed` holds them.
    const Array weight = childAs<Qwen4ExpRMSNorm>("hc_norm").appliedWeight();
    // Points into `weight`, which therefore has to stay alive as a local until the norm is done.
    const float* scale = weight.data<float>();
    Array normed = Array::empty(streams.shape(), dtype);
    const auto* in = static_cast<const std::byte*>(streams.raw_data());
    auto* normedOut = static_cast<std::byte*>(normed.mutable_data());
    const std::size_t item = size_of(dtype);
    // Pieces count streams across rows, so with S = 4 piece 6 is stream 2 of row 1. The remainder
    // picks the stream's own section of the scale. Passing `bits` also rounds `y` through the
    // dtype, needed when the product reads `y` directly instead of loading `normed`.
    const auto normStream = [&](std::int64_t piece, float* x, float* y, std::uint16_t* bits) {
        const std::size_t at = static_cast<std::size_t>(piece * hidden) * item;
        const std::int64_t s = piece % streamCount_;
        kernels::loadConverted<float>(dtype, in + at, 1, hidden, x);
        kernels::fast::rmsNormRow(x, scale + s * hidden, y, hidden, rmsNormEps_);
        kernels::storeConverted<float>(dtype, normedOut + at, 1, hidden, y);
        if (bits != nullptr) kernels::roundThrough(dtype, y, bits, hidden);
    };

    // The down projection and the injection both read the normalised streams: one product. For
    // one row of packed weights its threads normalise the streams themselves, a stream each, in
    // the call that prepares the product's input.
    std::vector<const Linear*> readers{&childAs<Linear>("input_mix_weight_down")};
    if (withInjection) readers.push_back(&childAs<Linear>("block_inject_weight"));
    std::optional<std::vector<Array>> written;
    // With a single row the channel offset alone identifies the stream, which is why the callback
    // can use `begin / hidden` as the piece number. The callback also fills `normed`, which the
    // mixing needs later.
    if (rows == 1 && normWithProducts) {
        const std::vector<QuantizedMatrix> packed = qwen4ExpPackedLayers(readers);
        if (!packed.empty()) {
            written = quantized_matmul_many_written(channels, dtype, packed, hidden, [&](std::int64_t begin, std::int64_t, float* values) {
                thread_local std::vector<float> kept;
                thread_local std::vector<std::uint16_t> bits;
                if (kept.size() < static_cast<std::size_t>(hidden)) kept.resize(static_cast<std::size_t>(hidden));
                if (bits.size() < static_cast<std::size_t>(hidden)) bits.resize(static_cast<std::size_t>(hidden));
                normStream(begin / hidden, kept.data(), values, bits.data());
            });
        }
    }
    std::vector<Array> products;
    // An empty result, whether from several rows, the switch, unpacked layers or a declined
    // product, leads to the separate norm pass.
    if (written) {
        for (const Array& product : *written) products.push_back(reshape(product, {streams.shape(0), streams.shape(1), product.shape(-1)}));
    } else {
        // Aims at about 4,096 channels per share of work: H = 1,024 gives a grain of 4 streams.
        // For H above 4,096 the division gives 0, hence the lower bound of 1.
        overPieces(rows * streamCount_, std::max<std::int64_t>(1, 4096 / hidden),
                   [&](std::int64_t piece, float* x, float* y) { normStream(piece, x, y, nullptr); });
        // Has to come after the norm pass, as it reads the finished `normed`. The results are made
        // contiguous because the loops below walk their raw data.
        products = qwen4ExpSharedInputProducts(normed, readers);
        for (Array& product : products) product = contiguous(product);
    }

    // silu(down / S), the up projection's input.
    const std::int64_t rank = products[0].shape(-1);
    Array down = Array::empty(products[0].shape(), products[0].dtype());
    {
        // Division and SiLU stay in float32 and are rounded once on storing, in the dtype of the
        // product.
        const std::int64_t count = rows * rank;
        thread_local std::vector<float> kept;
        if (kept.size() < static_cast<std::size_t>(count)) kept.resize(static_cast<std::size_t>(count));
        kernels::loadConverted<float>(products[0].dtype(), products[0].raw_data(), 1, count, kept.data());
        for (std::int64_t i = 0; i < count; ++i) kept[static_cast<std::size_t>(i)] /= streamScalar;
        kernels::vector::silu(kept.data(), kept.data(), count);
        kernels::storeConverted<float>(down.dtype(), down.mutable_data(), 1, count, kept.data());
    }
    // The mean over the streams of sigmoid(gates) · normed for `count` channels of a row from
    // `first`: stream by stream along the run (so the loops run on vectors), each channel's
    // products added in stream order. `loadGates(s, g)` writes stream s's gates of the run to g.
    Array mixed = Array::empty({streams.shape(0), streams.shape(1), hidden}, dtype);
    auto* mixedOut = static_cast<std::byte*>(mixed.mutable_data());
    // `g` and `n` each hold one run per stream, spaced `run` floats apart even when `count` is
    // smaller. `loadGates` delivers values before the sigmoid, which is applied here. With two
    // streams, gates 0.5 and 0.25 and values 4 and 8, a channel becomes (2 + 2) / 2 = 2.
    const auto mixRun = [&](std::int64_t row, std::int64_t first, std::int64_t count, float* g, float* n, auto&& loadGates) {
        for (std::int64_t s = 0; s < streamCount_; ++s) {
            const std::size_t at = static_cast<std::size_t>(row * channels + s * hidden + first);
            loadGates(s, g + s * run);
            kernels::loadConverted<float>(dtype, normedOut + at * item, 1, count, n + s * run);
            kernels::vector::sigmoid(g + s * run, g + s * run, count);
        }
        // Stream 0's gates are overwritten by its products and become the running sum, so the next
        // loop starts at stream 1.
        for (std::int64_t h = 0; h < count; ++h) g[h] *= n[h];
        for (std::int64_t s = 1; s < streamCount_; ++s) {
            const float* gate = g + s * run;
            const float* value = n + s * run;
            for (std::int64_t h = 0; h < count; ++h) g[h] += gate[h] * value[h];
        }
        for (std::int64_t h = 0; h < count; ++h) g[h] /= streamScalar;
        kernels::storeConverted<float>(dtype, mixedOut + static_cast<std::size_t>(row * hidden + first) * item, 1, count, g);
    };

    // A packed up projection computes the same channels of every stream on one thread, which
    // mixes them while they are in cache: no gates array and no second pool call. Each gate is
    // rounded to the product's dtype first, as that array would hold it.
    const Linear& up = childAs<Linear>("input_mix_weight_up");
    const std::vector<QuantizedMatrix> packedUp = fusedGates ? qwen4ExpPackedLayers({&up}) : std::vector<QuantizedMatrix>{};
    bool mixedWithProduct = false;
    if (!packedUp.empty()) {
        const QuantizedMatrix& packed = packedUp.front();
        // The dtype the up projection's output array would have, used to round gates that never
        // reach an array.
        const Dtype gateType = promoteTypes(down.dtype(), packed.scales.dtype());
        thread_local std::vector<float> products;
        if (products.size() < static_cast<std::size_t>(rows * channels)) products.resize(static_cast<std::size_t>(rows * channels));
        // A thread_local variable named inside the callback would mean the worker's own vector.
        // This plain pointer is captured instead, so workers read the calling thread's buffer,
        // where the product is written.
        const float* values = products.data();
        // Hands over ranges of channels within a stream, and the callback mixes such a range for
        // all rows. A false result means the mixing was not done and the gates array below is
        // needed.
        mixedWithProduct = quantized_matmul_blocks(down, packed, streamCount_, products.data(), [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<float> kept;
            if (kept.size() < static_cast<std::size_t>(2 * room)) kept.resize(static_cast<std::size_t>(2 * room));
            std::uint16_t bits[run];
            for (std::int64_t row = 0; row < rows; ++row) {
                for (std::int64_t first = begin; first < end; first += run) {
                    // The last run may be short: a range of 1,200 channels is handled as 512, 512
                    // and 176. The count never exceeds `run`, the size of `bits`.
                    const std::int64_t count = std::min(run, end - first);
                    mixRun(row, first, count, kept.data(), kept.data() + room, [&](std::int64_t s, float* to) {
                        std::copy_n(values + row * channels + s * hidden + first, count, to);
                        kernels::roundThrough(gateType, to, bits, count);
                    });
                }
            }
        });
    }
    if (!mixedWithProduct) {
        const Array gates = contiguous(up(down));
        const auto* gateIn = static_cast<const std::byte*>(gates.raw_data());
        // Gates may have another dtype than the streams, so their byte offsets need their own item
        // size.
        const std::size_t gateItem = size_of(gates.dtype());
        // Rounded up so that a short tail gets its own piece: H = 1,200 gives 3 runs per row.
        // Piece 4 is then row 1, starting at channel 512.
        const std::int64_t runs = (hidden + run - 1) / run;
        overPieces(rows * runs, 1, [&](std::int64_t piece, float* g, float* n) {
            const std::int64_t row = piece / runs, first = (piece % runs) * run, count = std::min(run, hidden - first);
            mixRun(row, first, count, g, n, [&](std::int64_t s, float* to) {
                const std::size_t at = static_cast<std::size_t>(row * channels + s * hidden + first);
                kernels::loadConverted<float>(gates.dtype(), gateIn + at * gateItem, 1, count, to);
            });
        });
    }

    // 2 · sigmoid(inject / S).
    Array weights;
    // The same formula as `injection`, but in float32 with one rounding at the end. Without
    // injection `weights` stays a null array and `products` has no second entry.
    if (withInjection) {
        const Array& logits = products[1];
        const std::int64_t count = logits.size();
        thread_local std::vector<float> kept;
        if (kept.size() < static_cast<std::size_t>(count)) kept.resize(static_cast<std::size_t>(count));
        kernels::loadConverted<float>(logits.dtype(), logits.raw_data(), 1, count, kept.data());
        for (std::int64_t i = 0; i < count; ++i) kept[static_cast<std::size_t>(i)] /= streamScalar;
        kernels::vector::sigmoid(kept.data(), kept.data(), count);
        for (std::int64_t i = 0; i < count; ++i) kept[static_cast<std::size_t>(i)] *= 2.0f;
        weights = Array::empty(logits.shape(), logits.dtype());
        kernels::storeConverted<float>(logits.dtype(), weights.mutable_data(), 1, count, kept.data());
    }
    return {normed, mixed, weights};
}

Array Qwen4ExpGatedResidual::injection(const Array& logits) const {
    // A logit of 0 gives weight 1, so the block's output is added unscaled. With S = 4 a logit of
    // 4 gives 2 · sigmoid(1), about 1.46.
    return multiply(sigmoid(divide(logits, static_cast<float>(streamCount_))), 2.0f);
}

// The order of the checks matters: the `hyper` ablation returns before the injection weights are
// required, so it also runs on a residual built without them.
Qwen4ExpGatedResidualOutput Qwen4ExpGatedResidual::operator()(const Array& streams) {
    requireStreams(streams);
    if (ablation_ == Qwen4ExpLayerBenchAblation::hyper) {
        const Shape separated{streams.shape(0), streams.shape(1), streamCount_, hiddenSize_};
        // Replaces the learned gates by a plain mean over the streams and writes back to each
        // stream with weight 1.
        return {mean(reshape(streams, separated), -2), streams, ones({streams.shape(0), streams.shape(1), streamCount_}, streams.dtype())};
    }
    requireInjection();
    // An empty prefix turns capturing off even when it was enabled, so such a residual can still
    // use the prepared function.
    const bool capturing = captureParity_ && !parityPrefix_.empty();
    // The prepared function returns no normalised streams, so a call that must record them has to
    // go through `mix`.
    if (compiledPath_ && ablation_ == Qwen4ExpLayerBenchAblation::none && !capturing) {
        ++compiledPathCalls_;
        const std::vector<Array> results = compiledPath_({streams});
        return {results[0], streams, results[1]};
    }
    const Mixed mixed = mix(streams, ablation_ != Qwen4ExpLayerBenchAblation::norms, true);
    const Array weights = mixed.injection;
    if (capturing) {
        // Replaces the previous capture, so only the latest capturing call can be read.
        lastParityCapture_ = {{parityPrefix_ + "normed", mixed.normed},
                              {parityPrefix_ + "mixed", mixed.mixedInput},
                              {parityPrefix_ + "injection", weights}};
    }
    return {mixed.mixedInput, streams, weights};
}

// Asks for no injection, so it needs no "block_inject_weight", and it changes neither the capture
// nor the call counter.
Array Qwen4ExpGatedResidual::mixedInput(const Array& streams) const {
    requireStreams(streams);
    return mix(streams, true, false).mixedInput;
}

void Qwen4ExpGatedResidual::prepareCompiledPath() {
    if (compiledPath_) return;
    // Checked once here, so the stored function can request the injection without testing for the
    // child again.
    requireInjection();
    // Refers to the residual without owning it: the residual owns the function and cannot move
    // (modules are neither copied nor moved), so `this` outlives every call.
    compiledPath_ = [this](const std::vector<Array>& inputs) -> std::vector<Array> {
        const Mixed mixed = mix(inputs.at(0), true, true);
        // The order is relied on by the call operator, which takes entry 0 as the mixed input and
        // entry 1 as the weights.
        return {mixed.mixedInput, mixed.injection};
    };
}

void Qwen4ExpGatedResidual::setParityCapture(bool enabled) {
    captureParity_ = enabled;
    if (!enabled) lastParityCapture_.clear();
}

}  // namespace korvel::brightarc
