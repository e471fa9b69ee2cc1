/*
 * Computes 1-D convolutions by checking the operands, choosing a compute type and handing flat
 * row-major buffers to one of three loops. Depthwise work in float32 widens its operands piece by
 * piece, depthwise work in float64 uses a typed loop, and everything else takes the general
 * grouped loop. All three split output rows over the shared thread pool, and each work item writes
 * only its own part of the output, so no locking is needed. They rely on conv1d having validated
 * the shapes and skipped empty outputs.
 */
#include "KORVELArray/Convolution.h"

#include <algorithm>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Kernels/ElementwiseKernels.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::mx {

namespace {

// The general loop. Input is indexed as [batch][position][channel] and weight as [output
// channel][tap][channel within group], both without gaps.
template <class T>
void convolve(const T* in, const T* w, T* out, std::int64_t batch, std::int64_t length, std::int64_t inChannels,
              std::int64_t outLength, std::int64_t outChannels, std::int64_t taps, std::int64_t stride, std::int64_t padding,
              std::int64_t dilation, std::int64_t groups) {
    const std::int64_t inPerGroup = inChannels / groups;
    const std::int64_t outPerGroup = outChannels / groups;
    const std::int64_t rows = batch * outLength;
    const std::int64_t work = std::max<std::int64_t>(1, outChannels * taps * inPerGroup);
    // The grain aims at about 32768 multiply-adds per chunk: 64 output channels, 3 taps and 64
    // inputs per group make 12288 per row, so a chunk has 2 rows. The inner max keeps the divisor
    // above zero, the outer one keeps the grain at 1 or more.
    ThreadPool::shared().parallelFor(rows, std::max<std::int64_t>(1, (1 << 15) / work), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            // A row number covers batch and position together: with outLength 10, row 23 is
            // position 3 of batch entry 2.
            const std::int64_t n = row / outLength;
            const std::int64_t position = row % outLength;
            T* target = out + row * outChannels;
            // The output buffer starts undefined and taps in the padding are skipped, so each
            // target has to be cleared before adding.
            for (std::int64_t c = 0; c < outChannels; ++c) target[c] = T(0);
            for (std::int64_t k = 0; k < taps; ++k) {
                // With stride 2, dilation 1 and padding 1, position 0 reads sources -1, 0 and 1
                // for three taps; the first lies in the padding and adds nothing.
                const std::int64_t source = position * stride + k * dilation - padding;
                if (source < 0 || source >= length) continue;  // zero padding
                const T* x = in + (n * length + source) * inChannels;
                for (std::int64_t c = 0; c < outChannels; ++c) {
                    // With 4 output channels in 2 groups, channels 0 and 1 read the first half of
                    // the input channels and channels 2 and 3 the second half.
                    const std::int64_t group = c / outPerGroup;
                    const T* xg = x + group * inPerGroup;
                    const T* wk = w + (c * taps + k) * inPerGroup;
                    T total = 0;
                    for (std::int64_t i = 0; i < inPerGroup; ++i) total += xg[i] * wk[i];
                    target[c] += total;
                }
            }
        }
    });
}

// One filter per channel (groups = channels in = channels out, as a causal convolution over a
// short window uses): each output row is a sum over taps of whole input rows times a column of
// the weight, read along the channels, so it vectorises; rows and runs of channels are split
// over the pool. Each output adds its taps in order from zero, as the general loop does.
template <class T>
void convolveDepthwise(const T* in, const T* w, T* out, std::int64_t batch, std::int64_t length, std::int64_t channels,
                       std::int64_t outLength, std::int64_t taps, std::int64_t stride, std::int64_t padding, std::int64_t dilation) {
    constexpr std::int64_t run = 512;
    // Rounds up, so 1200 channels make 3 runs: two of 512 and a last one of 176.
    const std::int64_t runs = (channels + run - 1) / run;
    const std::int64_t rows = batch * outLength;
    const std::int64_t grain = std::max<std::int64_t>(1, (1 << 15) / std::max<std::int64_t>(1, run * taps));
    ThreadPool::shared().parallelFor(rows * runs, grain, [&](std::int64_t begin, std::int64_t end) {
        // Declared inside the task so that each chunk of work has its own copy.
        T column[run];
        for (std::int64_t item = begin; item < end; ++item) {
            // Items count runs within rows: with 3 runs per row, item 7 is run 1 of row 2 and
            // starts at channel 512.
            const std::int64_t row = item / runs;
            const std::int64_t first = (item % runs) * run;
            const std::int64_t count = std::min(run, channels - first);
            const std::int64_t n = row / outLength;
            const std::int64_t position = row % outLength;
            T* target = out + row * channels + first;
            for (std::int64_t c = 0; c < count; ++c) target[c] = T(0);
            for (std::int64_t k = 0; k < taps; ++k) {
                const std::int64_t source = position * stride + k * dilation - padding;
                if (source < 0 || source >= length) continue;  // zero padding
                const T* x = in + (n * length + source) * channels + first;
                // The weight is laid out [channel][tap], so one tap's values lie taps apart;
                // gathering them first lets the next loop run over adjacent elements.
                for (std::int64_t c = 0; c < count; ++c) column[c] = w[(first + c) * taps + k];
                for (std::int64_t c = 0; c < count; ++c) target[c] += x[c] * column[c];
            }
        }
    });
}

// The float32 form of the depthwise loop reading 16-bit operands where they are: each run of an
// input row and of a weight column is widened into the stack as it is used, so a decode step's
// short window costs no conversion of the whole input or weight first.
void convolveDepthwiseWidening(const Array& input, const Array& weight, float* out, std::int64_t batch, std::int64_t length,
                               std::int64_t channels, std::int64_t outLength, std::int64_t taps, std::int64_t stride, std::int64_t padding,
                               std::int64_t dilation) {
    constexpr std::int64_t run = 512;
    const std::int64_t runs = (channels + run - 1) / run;
    const std::int64_t rows = batch * outLength;
    const std::int64_t grain = std::max<std::int64_t>(1, (1 << 16) / std::max<std::int64_t>(1, run * taps));
    // The element types are known only at run time, so the pointers are in bytes and each element
    // index below is multiplied by the item size.
    const auto* in = static_cast<const std::byte*>(input.raw_data());
    const auto* w = static_cast<const std::byte*>(weight.raw_data());
    const auto inSize = static_cast<std::int64_t>(input.itemsize());
    const auto wSize = static_cast<std::int64_t>(weight.itemsize());
    // A short kernel's weights for a run of channels are one contiguous block ([channel][tap]):
    // widened at once, then read a tap's column at a time from the stack.
    constexpr std::int64_t shortKernel = 8;
    ThreadPool::shared().parallelFor(rows * runs, grain, [&](std::int64_t begin, std::int64_t end) {
        float rowScratch[run];
        float columnScratch[run];
        float blockScratch[run * shortKernel];
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t row = item / runs;
            const std::int64_t first = (item % runs) * run;
            const std::int64_t count = std::min(run, channels - first);
            const std::int64_t n = row / outLength;
            const std::int64_t position = row % outLength;
            float* target = out + row * channels + first;
            // Converted once per item, before the tap loop, so that each tap only picks its column
            // from the block. Longer kernels would not fit blockScratch and convert one column per
            // tap instead.
            const float* block = taps <= shortKernel
                                     ? kernels::chunkAs<float>(weight.dtype(), w + first * taps * wSize, 1, count * taps, blockScratch)
                                     : nullptr;
            for (std::int64_t c = 0; c < count; ++c) target[c] = 0.0f;
            for (std::int64_t k = 0; k < taps; ++k) {
                const std::int64_t source = position * stride + k * dilation - padding;
                if (source < 0 || source >= length) continue;  // zero padding
                const float* x = kernels::chunkAs<float>(input.dtype(), in + ((n * length + source) * channels + first) * inSize, 1, count, rowScratch);
                const float* column = columnScratch;
                if (block != nullptr) {
                    for (std::int64_t c = 0; c < count; ++c) columnScratch[c] = block[c * taps + k];
                } else {
                    // Starts at this tap of the run's first channel and steps by taps, which
                    // visits the same tap in each following channel.
                    column = kernels::chunkAs<float>(weight.dtype(), w + (first * taps + k) * wSize, taps, count, columnScratch);
                }
                for (std::int64_t c = 0; c < count; ++c) target[c] += x[c] * column[c];
            }
        }
    });
}

}  // namespace

Array conv1d(const Array& input, const Array& weight, int stride, int padding, int dilation, int groups) {
    if (input.ndim() != 3 || weight.ndim() != 3) {
        throw ArrayError("conv1d needs an input [N, L, C] and a weight [Cout, K, Cin / groups], not " + shapeText(input.shape()) +
                         " and " + shapeText(weight.shape()) + ".");
    }
    if (!isFloating(input.dtype()) || !isFloating(weight.dtype())) throw ArrayError("conv1d needs float operands.");
    const std::int64_t batch = input.shape(0);
    const std::int64_t length = input.shape(1);
    const std::int64_t inChannels = input.shape(2);
    const std::int64_t outChannels = weight.shape(0);
    const std::int64_t taps = weight.shape(1);
    // The test for groups below 1 comes before the remainders, so short-circuiting keeps them from
    // dividing by zero.
    if (stride < 1 || dilation < 1 || padding < 0 || groups < 1 || inChannels % groups != 0 || outChannels % groups != 0 ||
        weight.shape(2) * groups != inChannels) {
        throw ArrayError("conv1d cannot apply a weight " + shapeText(weight.shape()) + " to an input " + shapeText(input.shape()) +
                         " with " + std::to_string(groups) + " groups.");
    }
    const std::int64_t span = static_cast<std::int64_t>(dilation) * (taps - 1) + 1;
    const std::int64_t padded = length + 2 * static_cast<std::int64_t>(padding);
    // With length 10, padding 1, dilation 2, 3 taps and stride 2, span is 5 and padded is 12,
    // giving (12 - 5) / 2 + 1 = 4 positions. An input shorter than the span gives 0 instead of a
    // negative length.
    const std::int64_t outLength = padded >= span ? (padded - span) / stride + 1 : 0;
    const Dtype resultType = promoteTypes(input.dtype(), weight.dtype());
    // Narrower floats accumulate in float32 and are rounded to the result type once, at the end.
    const Dtype computeType = resultType == Dtype::float64 ? Dtype::float64 : Dtype::float32;
    Array out = Array::empty({batch, outLength, outChannels}, computeType);
    const bool depthwise = groups == inChannels && outChannels == inChannels;
    if (out.size() > 0 && depthwise && computeType == Dtype::float32) {
        // The operands are made contiguous but keep their dtype, because the loop converts each
        // run as it reads it.
        convolveDepthwiseWidening(contiguous(input), contiguous(weight), static_cast<float*>(out.mutable_data()), batch, length, inChannels,
                                  outLength, taps, stride, padding, dilation);
        return astype(out, resultType);
    }
    // The loops below index flat buffers of the compute type, so both the conversion and the
    // contiguous layout are required.
    const Array x = contiguous(astype(input, computeType));
    const Array w = contiguous(astype(weight, computeType));
    // Only float64 gets here, since depthwise float32 work has already returned; that is why the
    // double pointers match the buffers.
    if (out.size() > 0 && depthwise) {
        convolveDepthwise(x.data<double>(), w.data<double>(), static_cast<double*>(out.mutable_data()), batch, length, inChannels, outLength,
                          taps, stride, padding, dilation);
    } else if (out.size() > 0) {
        if (computeType == Dtype::float64) {
            convolve(x.data<double>(), w.data<double>(), static_cast<double*>(out.mutable_data()), batch, length, inChannels,
                     outLength, outChannels, taps, stride, padding, dilation, groups);
        } else {
            convolve(x.data<float>(), w.data<float>(), static_cast<float*>(out.mutable_data()), batch, length, inChannels,
                     outLength, outChannels, taps, stride, padding, dilation, groups);
        }
    }
    // An output without elements skips the loops and is still returned with its shape and the
    // promoted dtype.
    return astype(out, resultType);
}

}  // namespace korvel::mx
