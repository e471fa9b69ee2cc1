/*
 * Adds one output, scaled by a factor per stream, to streams laid side by side along the last
 * axis. qwen4ExpWriteBackFits tests dtype, layout and shapes; qwen4ExpWriteBackRun works on raw
 * pointers and checks nothing itself.
 */
#include "KORVELBrightArcNative/Qwen4ExpBranchWriteBack.h"

#include "KORVELArray/Kernels/Convert.h"

namespace korvel::brightarc {

using namespace mx;

bool qwen4ExpWriteBackFits(const Qwen4ExpBranchWriteBack& writeBack, Dtype dtype, std::int64_t batch, std::int64_t positions, std::int64_t hidden) {
    const Array& streams = writeBack.streams;
    const Array& weights = writeBack.weights;
    if (dtype != Dtype::bfloat16 && dtype != Dtype::float16 && dtype != Dtype::float32) return false;
    // valid() is tested before the other properties are read.
    if (!streams.valid() || !weights.valid() || streams.dtype() != dtype || weights.dtype() != dtype || !streams.isContiguous() ||
        !weights.isContiguous() || streams.ndim() != 3 || weights.ndim() != 3) {
        return false;
    }
    // The last axis of `weights` gives the stream count: hidden 4 with 2 streams needs a `streams`
    // width of 8.
    return streams.shape(0) == batch && streams.shape(1) == positions && weights.shape(0) == batch && weights.shape(1) == positions &&
           weights.shape(2) >= 1 && streams.shape(2) == hidden * weights.shape(2);
}

void qwen4ExpWriteBackRun(Dtype dtype, const float* output, const float* factors, std::int64_t streamCount, std::int64_t hidden,
                          const std::byte* streams, std::byte* target, std::int64_t first, std::int64_t count, float* room, std::uint16_t* bits) {
    const std::size_t item = size_of(dtype);
    // `room` must hold 2 · count floats, product first, then stream.
    float* product = room;
    float* stream = room + count;
    for (std::int64_t s = 0; s < streamCount; ++s) {
        const std::size_t at = static_cast<std::size_t>(s * hidden + first) * item;
        for (std::int64_t i = 0; i < count; ++i) product[i] = output[i] * factors[s];
        // The product passes through `dtype` before the addition, so multiplication and sum round
        // separately.
        kernels::roundThrough(dtype, product, bits, count);
        kernels::loadConverted<float>(dtype, streams + at, 1, count, stream);
        for (std::int64_t i = 0; i < count; ++i) product[i] += stream[i];
        kernels::storeConverted<float>(dtype, target + at, 1, count, product);
    }
}

}  // namespace korvel::brightarc
