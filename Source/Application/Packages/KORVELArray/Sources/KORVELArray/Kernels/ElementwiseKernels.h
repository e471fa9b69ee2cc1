#pragma once

#include <type_traits>

#include "KORVELArray/Array.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/StridedLoop.h"

namespace korvel::mx::kernels {

// A chunk of `count` elements as CT: the elements themselves when they are stored as CT and
// adjacent, otherwise converted into `scratch`.
template <class CT>
inline const CT* chunkAs(Dtype dtype, const std::byte* pointer, std::int64_t stride, std::int64_t count, CT* scratch) {
    if (storedAs<CT>(dtype) && stride == 1) return reinterpret_cast<const CT*>(pointer);
    loadConverted<CT>(dtype, pointer, stride, count, scratch);
    return scratch;
}

template <class OutCT, class Value>
inline OutCT asOutput(Value value) {
    if constexpr (std::is_same_v<OutCT, BoolByte>) {
        if constexpr (std::is_same_v<Value, BoolByte>) return value;
        else return BoolByte{static_cast<std::uint8_t>(value ? 1 : 0)};
    } else {
        return static_cast<OutCT>(value);
    }
}

// Ops with a vectorised float32 path declare `static void applyVector(const float*, float*, int64)`.
template <class Op, class = void>
struct HasVectorKernel : std::false_type {};
template <class Op>
struct HasVectorKernel<Op, std::void_t<decltype(&Op::applyVector)>> : std::true_type {};

// Applies Op::apply element by element. Inputs have `out`'s shape (broadcast views allowed);
// `out` is fresh. Inputs are read as CT, results written as OutCT and stored in out's dtype.
template <class CT, class OutCT, class Op, int N>
void elementwise(const std::array<const Array*, N>& inputs, const Array& out) {
    if (out.size() == 0) return;
    std::array<const Array*, N + 1> all{};
    for (int i = 0; i < N; ++i) all[static_cast<std::size_t>(i)] = inputs[static_cast<std::size_t>(i)];
    all[N] = &out;
    const auto plan = StridedPlan<N + 1>::make(out.shape(), all);
    forEachRun(plan, [&](const auto& pointers, std::int64_t count) {
        CT scratch[N][chunkLength];
        const CT* in[N];
        for (int i = 0; i < N; ++i) {
            in[i] = chunkAs<CT>(inputs[static_cast<std::size_t>(i)]->dtype(), pointers[static_cast<std::size_t>(i)],
                                plan.innerStride(i), count, scratch[i]);
        }
        const bool direct = storedAs<OutCT>(out.dtype()) && plan.innerStride(N) == 1;
        OutCT results[chunkLength];
        OutCT* target = direct ? reinterpret_cast<OutCT*>(const_cast<std::byte*>(pointers[N])) : results;
        if constexpr (N == 1 && std::is_same_v<CT, float> && std::is_same_v<OutCT, float> && HasVectorKernel<Op>::value) {
            Op::applyVector(in[0], target, count);
        } else if constexpr (N == 1) {
            const CT* x = in[0];
            for (std::int64_t i = 0; i < count; ++i) target[i] = asOutput<OutCT>(Op::apply(x[i]));
        } else if constexpr (N == 2) {
            const CT* x = in[0];
            const CT* y = in[1];
            for (std::int64_t i = 0; i < count; ++i) target[i] = asOutput<OutCT>(Op::apply(x[i], y[i]));
        } else {
            const CT* x = in[0];
            const CT* y = in[1];
            const CT* z = in[2];
            for (std::int64_t i = 0; i < count; ++i) target[i] = asOutput<OutCT>(Op::apply(x[i], y[i], z[i]));
        }
        if (!direct) storeConverted<OutCT>(out.dtype(), const_cast<std::byte*>(pointers[N]), plan.innerStride(N), count, results);
    });
}

}  // namespace korvel::mx::kernels
