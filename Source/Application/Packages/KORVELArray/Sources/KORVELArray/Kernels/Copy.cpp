/*
 * Copies one strided array into another by walking both together in inner runs, and picks the
 * cheapest way to handle a run from the two dtypes and the inner strides. Equal dtypes move raw
 * bits; float32 paired with a 16-bit float goes through the bulk converters; other pairs convert
 * element by element. The plan lists the source first and the target second, and that order fixes
 * the meaning of index 0 and 1 throughout.
 */
#include "KORVELArray/Kernels/Copy.h"

#include <cstring>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/StridedLoop.h"

namespace korvel::mx::kernels {

namespace {

// Strides count elements of Word, not bytes. A fromStride of 0 repeats one element across the run,
// as a broadcast source needs.
template <class Word>
void copyWords(const std::byte* from, std::int64_t fromStride, std::byte* to, std::int64_t toStride, std::int64_t count) {
    const Word* in = reinterpret_cast<const Word*>(from);
    Word* out = reinterpret_cast<Word*>(to);
    for (std::int64_t i = 0; i < count; ++i) out[i * toStride] = in[i * fromStride];
}

}  // namespace

void copyInto(const Array& source, const Array& target) {
    if (target.size() == 0) return;
    const auto plan = StridedPlan<2>::make(target.shape(), {&source, &target});
    const std::int64_t inStride = plan.innerStride(0);
    const std::int64_t outStride = plan.innerStride(1);
    const Dtype from = source.dtype();
    const Dtype to = target.dtype();
    // No value is interpreted here, so NaN payloads survive and a bool byte of 2 stays 2 instead
    // of becoming 1.
    if (from == to) {
        const std::size_t width = size_of(from);
        forEachRun(plan, [&](const auto& pointers, std::int64_t count) {
            std::byte* out = const_cast<std::byte*>(pointers[1]);
            if (inStride == 1 && outStride == 1) {
                std::memcpy(out, pointers[0], static_cast<std::size_t>(count) * width);
                return;
            }
            switch (width) {
            case 1: copyWords<std::uint8_t>(pointers[0], inStride, out, outStride, count); break;
            case 2: copyWords<std::uint16_t>(pointers[0], inStride, out, outStride, count); break;
            case 4: copyWords<std::uint32_t>(pointers[0], inStride, out, outStride, count); break;
            default: copyWords<std::uint64_t>(pointers[0], inStride, out, outStride, count); break;
            }
        });
        return;
    }
    // Half-width floats to and from float32 go through the vectorised converters.
    const bool halfToSingle = (from == Dtype::bfloat16 || from == Dtype::float16) && to == Dtype::float32;
    const bool singleToHalf = from == Dtype::float32 && (to == Dtype::bfloat16 || to == Dtype::float16);
    if (halfToSingle || singleToHalf) {
        forEachRun(plan, [&](const auto& pointers, std::int64_t count) {
            void* out = const_cast<std::byte*>(pointers[1]);
            if (halfToSingle && outStride == 1) {
                loadConverted<float>(from, pointers[0], inStride, count, static_cast<float*>(out));
            } else if (singleToHalf && inStride == 1) {
                storeConverted<float>(to, out, outStride, count, reinterpret_cast<const float*>(pointers[0]));
            } else {
                // Reached when the float32 side is strided: float32 at stride 2 into contiguous
                // bfloat16 is first gathered here, so the store sees stride 1 and can use the
                // vector converter. The buffer is fixed, so a run must not exceed chunkLength
                // elements.
                float scratch[chunkLength];
                loadConverted<float>(from, pointers[0], inStride, count, scratch);
                storeConverted<float>(to, out, outStride, count, scratch);
            }
        });
        return;
    }
    // Both types are resolved outside the run loop, so dispatch happens once per copy. Narrowing
    // follows convertValue: into uint8, int32 300 wraps to 44 while float64 300.7 saturates to
    // 255.
    dispatchStored(from, [&](auto fromTag) {
        using S = typename decltype(fromTag)::type;
        dispatchStored(to, [&](auto toTag) {
            using T = typename decltype(toTag)::type;
            forEachRun(plan, [&](const auto& pointers, std::int64_t count) {
                const S* in = reinterpret_cast<const S*>(pointers[0]);
                T* out = reinterpret_cast<T*>(const_cast<std::byte*>(pointers[1]));
                if (inStride == 1 && outStride == 1) {
                    for (std::int64_t i = 0; i < count; ++i) out[i] = convertValue<T>(in[i]);
                } else {
                    for (std::int64_t i = 0; i < count; ++i) out[i * outStride] = convertValue<T>(in[i * inStride]);
                }
            });
        });
    });
}

}  // namespace korvel::mx::kernels
