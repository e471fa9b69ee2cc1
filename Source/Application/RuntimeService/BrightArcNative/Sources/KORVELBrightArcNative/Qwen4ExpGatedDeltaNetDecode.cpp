#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaNetDecode.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/FastKernels.h"
#include "KORVELArray/Kernels/ScalarOps.h"
#include "KORVELArray/Kernels/StridedLoop.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModels/GatedDeltaKernels.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

constexpr std::int64_t widest = 1024;
constexpr std::int64_t longestKernel = 8;

bool sixteenOrThirtyTwo(Dtype dtype) { return dtype == Dtype::float16 || dtype == Dtype::bfloat16 || dtype == Dtype::float32; }

// Rounds float values to `dtype` and back, as storing them in an array of it does.
void roundTo(Dtype dtype, float* values, std::int64_t count) {
    std::uint16_t narrow[widest];
    kernels::roundThrough(dtype, values, narrow, count);
}

const std::byte* bytesOf(const Array& a) { return static_cast<const std::byte*>(a.raw_data()); }

// Channels [first, first + count) of one batch row: the causal convolution of the window's rows and
// the new row, taps added in order from zero in float32, then rounded to the convolution's dtype,
// SiLU (rounded again). With `next`, the channels of the next window are written there (its rows
// one position on, the new row last).
void convolveChannels(const Qwen4ExpGatedDeltaDecodeInputs& in, Dtype resultType, std::int64_t row, std::int64_t first, std::int64_t count,
                      std::byte* next, float* out) {
    const std::int64_t channels = in.qkv.shape(2);
    const std::int64_t taps = in.convWeight.shape(1);
    const std::int64_t history = taps - 1;
    const Dtype dtype = in.qkv.dtype();
    const auto item = static_cast<std::int64_t>(in.qkv.itemsize());
    // Input row j of the convolution: window rows 0 … K − 2 (zeros without a window), then the new row.
    const auto source = [&](std::int64_t j) -> const std::byte* {
        if (j == history) return bytesOf(in.qkv) + (row * channels + first) * item;
        return in.window.valid() ? bytesOf(in.window) + ((row * history + j) * channels + first) * item : nullptr;
    };
    float weights[widest * longestKernel];
    kernels::loadConverted<float>(in.convWeight.dtype(), bytesOf(in.convWeight) + first * taps * static_cast<std::int64_t>(in.convWeight.itemsize()),
                                  1, count * taps, weights);
    float inputs[widest];
    for (std::int64_t c = 0; c < count; ++c) out[c] = 0.0f;
    for (std::int64_t k = 0; k < taps; ++k) {
        if (const std::byte* from = source(k)) {
            kernels::loadConverted<float>(dtype, from, 1, count, inputs);
        } else {
            std::fill(inputs, inputs + count, 0.0f);
        }
        for (std::int64_t c = 0; c < count; ++c) out[c] += inputs[c] * weights[c * taps + k];
    }
    if (next != nullptr) {
        for (std::int64_t j = 0; j < history; ++j) {
            std::byte* target = next + ((row * history + j) * channels + first) * item;
            if (const std::byte* from = source(j + 1)) {
                std::copy(from, from + count * item, target);
            } else {
                std::fill(target, target + count * item, std::byte{0});
            }
        }
    }
    roundTo(resultType, out, count);
    kernels::vector::silu(out, out, count);
    roundTo(resultType, out, count);
}

// v · rsqrt(Σ v² + 1e-6) in `dtype`, each operation rounded as its array operation rounds: the
// squares, their sum (eight float lanes per run of a chunk, folded into double), the sum plus
// the epsilon (itself rounded), the reciprocal root and the product; then times `scale` when given.
void l2Normalise(Dtype dtype, float* v, std::int64_t count, const float* scale) {
    float squares[widest];
    for (std::int64_t i = 0; i < count; ++i) squares[i] = v[i] * v[i];
    roundTo(dtype, squares, count);
    double total = 0;
    for (std::int64_t first = 0; first < count; first += kernels::chunkLength) {
        const std::int64_t length = std::min(kernels::chunkLength, count - first);
        total += kernels::chunkSum(squares + first, length);
    }
    float epsilon = 1e-6f;
    roundTo(dtype, &epsilon, 1);
    float sum = static_cast<float>(total);
    roundTo(dtype, &sum, 1);
    float shifted = sum + epsilon;
    roundTo(dtype, &shifted, 1);
    float factor = 1.0f / std::sqrt(shifted);
    roundTo(dtype, &factor, 1);
    for (std::int64_t i = 0; i < count; ++i) v[i] = v[i] * factor;
    roundTo(dtype, v, count);
    if (scale == nullptr) return;
    for (std::int64_t i = 0; i < count; ++i) v[i] = v[i] * *scale;
    roundTo(dtype, v, count);
}

}  // namespace

bool qwen4ExpGatedDeltaDecodeFits(const Qwen4ExpGatedDeltaDecodeInputs& in) {
    const Dtype dtype = in.qkv.dtype();
    const std::int64_t convDim = 2 * in.keyHeads * in.keyDim + in.valueHeads * in.valueDim;
    if (!in.qkv.valid() || in.qkv.ndim() != 3 || in.qkv.shape(1) != 1 || in.qkv.shape(2) != convDim) return false;
    const std::int64_t batch = in.qkv.shape(0);
    if (!sixteenOrThirtyTwo(dtype) || !sixteenOrThirtyTwo(in.convWeight.dtype()) || !sixteenOrThirtyTwo(in.z.dtype()) ||
        !sixteenOrThirtyTwo(in.a.dtype()) || !sixteenOrThirtyTwo(in.b.dtype()) || !sixteenOrThirtyTwo(in.aLog.dtype()) ||
        in.dtBias.dtype() != Dtype::float32 || !sixteenOrThirtyTwo(in.normWeight.dtype())) {
        return false;
    }
    if (in.keyHeads < 1 || in.valueHeads % in.keyHeads != 0 || in.keyDim < 1 || in.keyDim > widest || in.valueDim < 1 || in.valueDim > widest) return false;
    const std::int64_t taps = in.convWeight.ndim() == 3 ? in.convWeight.shape(1) : 0;
    if (in.convWeight.shape() != Shape{convDim, taps, 1} || taps < 2 || taps > longestKernel) return false;
    if (in.window.valid() && (in.window.dtype() != dtype || in.window.shape() != Shape{batch, taps - 1, convDim})) return false;
    const Shape gates{batch, 1, in.valueHeads};
    return in.z.shape() == Shape{batch, 1, in.valueHeads * in.valueDim} && in.a.shape() == gates && in.b.shape() == gates &&
           in.aLog.shape() == Shape{in.valueHeads} && in.dtBias.shape() == Shape{in.valueHeads} && in.normWeight.shape() == Shape{in.valueDim};
}

Qwen4ExpGatedDeltaDecodeOutputs qwen4ExpGatedDeltaDecodeStep(const Qwen4ExpGatedDeltaDecodeInputs& inputs, Array& state) {
    const std::int64_t batch = inputs.qkv.shape(0);
    const std::int64_t keyHeads = inputs.keyHeads, keyDim = inputs.keyDim, valueHeads = inputs.valueHeads, valueDim = inputs.valueDim;
    const std::int64_t keyChannels = keyHeads * keyDim;
    const std::int64_t repeats = valueHeads / keyHeads;
    const std::int64_t taps = inputs.convWeight.shape(1);
    const Dtype resultType = promoteTypes(inputs.qkv.dtype(), inputs.convWeight.dtype());
    // Contiguous operands (views of products are already), float32 per-head parameters.
    Qwen4ExpGatedDeltaDecodeInputs in = inputs;
    in.qkv = contiguous(in.qkv);
    in.z = contiguous(in.z);
    if (in.window.valid()) in.window = contiguous(in.window);
    in.convWeight = contiguous(in.convWeight);
    const Array a = contiguous(astype(in.a, Dtype::float32));
    const Array b = contiguous(in.b);
    const Array aLog = contiguous(astype(in.aLog, Dtype::float32));
    const Array dtBias = contiguous(in.dtBias);
    const Array normWeight = contiguous(astype(in.normWeight, Dtype::float32));

    Qwen4ExpGatedDeltaDecodeOutputs out;
    out.y = Array::empty({batch, 1, valueHeads, valueDim}, resultType);
    out.window = Array::empty({batch, taps - 1, in.qkv.shape(2)}, in.qkv.dtype());
    auto* next = static_cast<std::byte*>(out.window.mutable_data());
    auto* yBase = static_cast<std::byte*>(out.y.mutable_data());
    auto* stateData = static_cast<float*>(state.mutable_data());
    const auto yItem = static_cast<std::int64_t>(out.y.itemsize());
    // The query scale as its array form has it: 1/√Dk rounded to the convolution's dtype.
    float queryScale = 1.0f / std::sqrt(static_cast<float>(keyDim));
    roundTo(resultType, &queryScale, 1);
    const models::kernels::GatedDeltaPath path = models::kernels::bestGatedDeltaPath();

    // Decays exp(−exp(aLog) · softplus(a + dtBias)) and step sizes sigmoid(b) (in b's dtype) of
    // each batch row, by the kernels the operations of the general path run, over as many values.
    Array decayArray = Array::empty({batch * valueHeads}, Dtype::float32);
    Array stepArray = Array::empty({batch * valueHeads}, Dtype::float32);
    auto* decays = static_cast<float*>(decayArray.mutable_data());
    auto* steps = static_cast<float*>(stepArray.mutable_data());
    {
        float rates[widest];
        for (std::int64_t row = 0; row < batch; ++row) {
            float* decay = decays + row * valueHeads;
            float* step = steps + row * valueHeads;
            for (std::int64_t first = 0; first < valueHeads; first += widest) {
                const std::int64_t count = std::min(widest, valueHeads - first);
                kernels::vector::exp(aLog.data<float>() + first, rates, count);
                for (std::int64_t i = 0; i < count; ++i) {
                    const float softplus = kernels::ops::LogAddExp::apply(a.data<float>()[row * valueHeads + first + i] + dtBias.data<float>()[first + i], 0.0f);
                    decay[first + i] = -(rates[i] * softplus);
                }
                kernels::vector::exp(decay + first, decay + first, count);
                kernels::loadConverted<float>(b.dtype(), bytesOf(b) + (row * valueHeads + first) * static_cast<std::int64_t>(b.itemsize()), 1, count,
                                              step + first);
                kernels::vector::sigmoid(step + first, step + first, count);
                roundTo(b.dtype(), step + first, count);
            }
        }
    }

    ThreadPool::shared().parallelForChunks(batch * valueHeads, 1, [&](std::int64_t begin, std::int64_t end) {
        float q[widest], k[widest], v[widest], y[widest], gate[widest];
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t row = item / valueHeads, head = item % valueHeads, keyHead = head / repeats;
            // The first value head of a key head shifts that key head's query and key channels.
            const bool shiftsKeys = head % repeats == 0;
            convolveChannels(in, resultType, row, keyHead * keyDim, keyDim, shiftsKeys ? next : nullptr, q);
            convolveChannels(in, resultType, row, keyChannels + keyHead * keyDim, keyDim, shiftsKeys ? next : nullptr, k);
            convolveChannels(in, resultType, row, 2 * keyChannels + head * valueDim, valueDim, next, v);
            l2Normalise(resultType, q, keyDim, &queryScale);
            l2Normalise(resultType, k, keyDim, nullptr);

            const std::int64_t gateAt = row * valueHeads + head;
            models::kernels::GatedDeltaHead problem;
            problem.q = q;
            problem.k = k;
            problem.keyStride = keyDim;
            problem.v = v;
            problem.valueStride = valueDim;
            problem.g = decays + gateAt;
            problem.beta = steps + gateAt;
            problem.gateStride = 1;
            problem.state = stateData + item * valueDim * keyDim;
            problem.y = y;
            problem.yStride = valueDim;
            problem.positions = 1;
            problem.keyDim = keyDim;
            problem.valueDim = valueDim;
            models::kernels::gatedDeltaRows(problem, 0, valueDim, path);
            roundTo(resultType, y, valueDim);

            // The gated RMS norm: the norm rounded to the output's dtype, times the activated
            // gate in float32, rounded again.
            float normed[widest];
            kernels::fast::rmsNormRow(y, normWeight.data<float>(), normed, valueDim, in.normEps);
            roundTo(resultType, normed, valueDim);
            kernels::loadConverted<float>(in.z.dtype(), bytesOf(in.z) + (row * valueHeads + head) * valueDim * static_cast<std::int64_t>(in.z.itemsize()),
                                          1, valueDim, gate);
            if (in.sigmoidGate) {
                kernels::vector::sigmoid(gate, gate, valueDim);
            } else {
                kernels::vector::silu(gate, gate, valueDim);
            }
            for (std::int64_t i = 0; i < valueDim; ++i) normed[i] = normed[i] * gate[i];
            kernels::storeConverted<float>(resultType, yBase + (row * valueHeads + head) * valueDim * yItem, 1, valueDim, normed);
        }
    });
    return out;
}

}  // namespace korvel::brightarc
