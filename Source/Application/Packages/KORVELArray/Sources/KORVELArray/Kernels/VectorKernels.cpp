/*
 * Runs activation functions, a dot product and half-width float conversions over contiguous
 * buffers. The activations are thin loops around one branch-free exponential, written as
 * always-inlined bodies so that each compiled target vectorises its own copy. Conversions using
 * F16C or AVX-512 sit in functions with their own target and are entered only after a CPU check at
 * the call. Vector loops finish their leftover elements with narrower code, so any count works,
 * zero included. The `reference` versions compute the same formulas one element at a time with the
 * standard library.
 */
#include "KORVELArray/Kernels/VectorKernels.h"

#include <bit>
#include <cmath>
#include <immintrin.h>
#include <limits>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/Bfloat16Wide.h"
#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::mx::kernels::vector {

#define KORVEL_VECTOR_BODY __attribute__((always_inline)) inline

// Inside the bodies only builtins and always-inlined helpers may appear: an ordinary inline
// function (std::bit_cast included) compiled for the baseline target is called, not inlined,
// and the loop stops vectorising.
#define KORVEL_BITS(type, value) __builtin_bit_cast(type, value)

namespace {

// eˣ by range reduction: x = n·ln2 + r with |r| ≤ ln2/2, eʳ by a degree-6 polynomial, then
// 2ⁿ applied in two halves so that subnormal results come out right. Branch-free, so the loop
// that calls it vectorises.
// Always inlined: the kernels below are compiled for different targets and would otherwise call a
// baseline copy of it one element at a time.
__attribute__((always_inline)) inline float expKernel(float x) {
    constexpr float log2e = 1.44269504088896341f;
    constexpr float ln2High = 0.693359375f;
    constexpr float ln2Low = -2.12194440e-4f;
    // Between 2^23 and 2^24 neighbouring floats are 1 apart, so the sum has no room for a
    // fraction. Starting at 1.5 · 2^23 leaves space on both sides, so negative n stays in that
    // range too.
    constexpr float roundingMagic = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
    // Plain comparisons, not fmin/fmax: those are library calls that stop vectorisation.
    const float low = x < -104.0f ? -104.0f : x;
    // The clamp keeps n between −150 and 128, so both scale exponents below stay valid. NaN fails
    // both comparisons and passes through to the last line.
    const float clamped = low > 89.0f ? 89.0f : low;
    const float shifted = clamped * log2e + roundingMagic;
    const float n = shifted - roundingMagic;
    // ln2 is subtracted in two parts to keep r accurate. ln2High is 355/512, only 9 significant
    // bits, so n · ln2High is exact for every n in range; ln2Low then supplies the rest.
    const float r = (clamped - n * ln2High) - n * ln2Low;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // Both floats share one exponent and have a spacing of 1, so their bit patterns differ by
    // exactly n. For x = 1, shifted is 12582913, n is 1 and r is about 0.307.
    const std::int32_t exponent = KORVEL_BITS(std::int32_t, shifted) - KORVEL_BITS(std::int32_t, roundingMagic);
    // The shift rounds down and the other half takes the remainder, so odd values keep their sum:
    // −149 splits into −75 and −74.
    const std::int32_t half = exponent >> 1;
    const float scaleA = KORVEL_BITS(float, (half + 127) << 23);
    const float scaleB = KORVEL_BITS(float, (exponent - half + 127) << 23);
    // The multiplication must run left to right. For n = 128 each scale is 2^64, while their
    // product 2^128 would already be infinite. At the low end p · scaleA is still a normal number,
    // so only the last product rounds to a subnormal.
    float result = p * scaleA * scaleB;
    // The bound is the largest float whose exponential is still finite; anything above it gives
    // infinity whatever the polynomial returned.
    result = x > 88.72283935546875f ? std::numeric_limits<float>::infinity() : result;
    return x != x ? x : result;
}

// The loops of the dispatched kernels below.
KORVEL_VECTOR_BODY void expBody(const float* in, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = expKernel(in[i]);
}

KORVEL_VECTOR_BODY void sigmoidBody(const float* in, float* out, std::int64_t count) {
    // Very negative inputs need no special case: at −100 the exponential is infinite and the
    // quotient is 0.
    for (std::int64_t i = 0; i < count; ++i) out[i] = 1.0f / (1.0f + expKernel(-in[i]));
}

KORVEL_VECTOR_BODY void siluBody(const float* in, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const float x = in[i];
        out[i] = x / (1.0f + expKernel(-x));
    }
}

KORVEL_VECTOR_BODY void swigluBody(const float* gate, const float* up, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const float x = gate[i];
        // Both inputs are read before `out[i]` is written, so `out` may be the gate or the up
        // buffer.
        out[i] = x / (1.0f + expKernel(-x)) * up[i];
    }
}

// √(2/π)
constexpr float geluScale = 0.7978845608028654f;

KORVEL_VECTOR_BODY void gegluBody(const float* gate, const float* up, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const float x = gate[i];
        // Writing the tanh form as x · sigmoid(2u) costs one exponential. For x = 1, u is about
        // 0.8336 and the factor about 0.841.
        const float u = geluScale * (x + 0.044715f * x * x * x);
        out[i] = x / (1.0f + expKernel(-2.0f * u)) * up[i];
    }
}

// tanh(|u|) = (1 − e)/(1 + e) with e = e^(−2|u|) ≤ 1, so nothing overflows; the sign is put back.
KORVEL_VECTOR_BODY void softcapBody(const float* in, float* out, std::int64_t count, float cap) {
    const float inverse = 1.0f / cap;
    for (std::int64_t i = 0; i < count; ++i) {
        const float x = in[i];
        // Dropping the sign keeps the exponent at or below zero. With cap = 30 and x = 30, e is
        // about 0.135 and the result about 22.85; for large inputs e reaches 0 and the result is
        // the cap itself.
        const float magnitude = (x < 0.0f ? -x : x) * inverse;
        const float e = expKernel(-2.0f * magnitude);
        const float limited = cap * ((1.0f - e) / (1.0f + e));
        out[i] = x != x ? x : (x < 0.0f ? -limited : limited);
    }
}

KORVEL_VECTOR_BODY void bfloat16ToFloatNarrowBody(const std::uint16_t* in, float* out, std::int64_t count) {
    // A bfloat16 is the upper half of a float32, so widening is an exact shift: 0x3F80 becomes
    // 0x3F800000, which is 1.
    for (std::int64_t i = 0; i < count; ++i) out[i] = KORVEL_BITS(float, static_cast<std::uint32_t>(in[i]) << 16);
}

KORVEL_VECTOR_BODY void floatToBfloat16NarrowBody(const float* in, std::uint16_t* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint32_t x = KORVEL_BITS(std::uint32_t, in[i]);
        // Rounds to nearest, ties to even, by adding just under half a unit plus the lowest kept
        // bit. 0x3F808000 stays at 0x3F80, while 0x3F818000 goes up to 0x3F82. A carry into the
        // exponent is right as well: the largest float32 becomes infinity.
        const std::uint32_t rounded = (x + 0x7FFFu + ((x >> 16) & 1u)) >> 16;
        // NaN needs its own result. Rounding 0x7FFFFFFF would carry into the sign and give −0, and
        // truncating 0x7F800001 would give infinity; the quiet bit keeps the mantissa non-zero.
        const std::uint32_t quietNaN = (x >> 16) | 0x40u;
        out[i] = static_cast<std::uint16_t>((x & 0x7FFFFFFFu) > 0x7F800000u ? quietNaN : rounded);
    }
}

KORVEL_VECTOR_BODY float dotBfloat16Body(const float* x, const std::uint16_t* w, std::int64_t count) {
    // Float addition may not be reordered by the compiler, so a single running sum would stay
    // scalar. Eight independent sums fix an order that fits one 256-bit register.
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int lane = 0; lane < 8; ++lane) {
            lanes[lane] += x[i + lane] * KORVEL_BITS(float, static_cast<std::uint32_t>(w[i + lane]) << 16);
        }
    }
    float total = 0;
    for (; i < count; ++i) total += x[i] * KORVEL_BITS(float, static_cast<std::uint32_t>(w[i]) << 16);
    // For 19 elements the lanes take 16 and the tail 3. Summing in this order can differ from the
    // reference in the last bits.
    for (const float lane : lanes) total += lane;
    return total;
}

}  // namespace

KORVEL_AVX2_DISPATCHED(void, exp, (const float* in, float* out, std::int64_t count), (in, out, count))
KORVEL_AVX2_DISPATCHED(void, sigmoid, (const float* in, float* out, std::int64_t count), (in, out, count))
KORVEL_AVX2_DISPATCHED(void, silu, (const float* in, float* out, std::int64_t count), (in, out, count))
KORVEL_AVX2_DISPATCHED(void, swiglu, (const float* gate, const float* up, float* out, std::int64_t count), (gate, up, out, count))
KORVEL_AVX2_DISPATCHED(void, geglu, (const float* gate, const float* up, float* out, std::int64_t count), (gate, up, out, count))
KORVEL_AVX2_DISPATCHED(void, softcap, (const float* in, float* out, std::int64_t count, float cap), (in, out, count, cap))
KORVEL_AVX2_DISPATCHED(float, dotBfloat16, (const float* x, const std::uint16_t* w, std::int64_t count), (x, w, count))

namespace {

// Must be called only after `hasF16C()`, since the instructions fault on a CPU without them. The
// loads and stores accept unaligned buffers.
__attribute__((target("avx,f16c"))) void float16ToFloatF16C(const std::uint16_t* in, float* out, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(half));
    }
    // The `mx::` prefix selects the single-value conversion; the plain name belongs to the buffer
    // kernel in this namespace.
    for (; i < count; ++i) out[i] = mx::float16ToFloat(in[i]);
}

__attribute__((target("avx,f16c"))) void floatToFloat16F16C(const float* in, std::uint16_t* out, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // The rounding mode is given in the instruction, so the thread's current floating-point
        // mode does not change the result.
        const __m128i half = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), half);
    }
    for (; i < count; ++i) out[i] = mx::floatToFloat16(in[i]);
}

// On 256-bit registers or none.
KORVEL_AVX2_DISPATCHED(void, bfloat16ToFloatNarrow, (const std::uint16_t* in, float* out, std::int64_t count), (in, out, count))
KORVEL_AVX2_DISPATCHED(void, floatToBfloat16Narrow, (const float* in, std::uint16_t* out, std::int64_t count), (in, out, count))

// The bfloat16 conversions on 512-bit registers, sixteen values at a time, the rest by the loops
// above: the same bits.
__attribute__((target("avx512f"))) void bfloat16ToFloatWide(const std::uint16_t* in, float* out, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(out + i, widenBfloat16Wide(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i))));
    // Counts below 16 come here whole; 20 elements make one wide step and leave 4.
    bfloat16ToFloatNarrow(in + i, out + i, count - i);
}

__attribute__((target("avx512f"))) void floatToBfloat16Wide(const float* in, std::uint16_t* out, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packBfloat16Wide(roundToBfloat16Wide(_mm512_loadu_ps(in + i))));
    }
    floatToBfloat16Narrow(in + i, out + i, count - i);
}

}  // namespace

void bfloat16ToFloat(const std::uint16_t* in, float* out, std::int64_t count) {
    // The test must stay ahead of the call, because the wide function executes AVX-512
    // instructions unconditionally.
    if (cpuFeatures().avx512f) bfloat16ToFloatWide(in, out, count);
    else bfloat16ToFloatNarrow(in, out, count);
}

void floatToBfloat16(const float* in, std::uint16_t* out, std::int64_t count) {
    if (cpuFeatures().avx512f) floatToBfloat16Wide(in, out, count);
    else floatToBfloat16Narrow(in, out, count);
}

void float16ToFloat(const std::uint16_t* in, float* out, std::int64_t count) {
    // Without F16C the scalar reference does the real work, so changing it changes results on such
    // CPUs, not just what the tests compare with.
    if (hasF16C()) float16ToFloatF16C(in, out, count);
    else reference::float16ToFloat(in, out, count);
}

void floatToFloat16(const float* in, std::uint16_t* out, std::int64_t count) {
    if (hasF16C()) floatToFloat16F16C(in, out, count);
    else reference::floatToFloat16(in, out, count);
}

namespace reference {

void exp(const float* in, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = std::exp(in[i]);
}
void sigmoid(const float* in, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}
void silu(const float* in, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = in[i] / (1.0f + std::exp(-in[i]));
}
void swiglu(const float* gate, const float* up, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}
void geglu(const float* gate, const float* up, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        // `geluScale` and 0.044715 must match `gegluBody`, or the two compute different curves.
        const float u = geluScale * (gate[i] + 0.044715f * gate[i] * gate[i] * gate[i]);
        out[i] = gate[i] / (1.0f + std::exp(-2.0f * u)) * up[i];
    }
}
void softcap(const float* in, float* out, std::int64_t count, float cap) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = cap * std::tanh(in[i] / cap);
}
void bfloat16ToFloat(const std::uint16_t* in, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = mx::bfloat16ToFloat(in[i]);
}
void floatToBfloat16(const float* in, std::uint16_t* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = mx::floatToBfloat16(in[i]);
}
void float16ToFloat(const std::uint16_t* in, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = mx::float16ToFloat(in[i]);
}
void floatToFloat16(const float* in, std::uint16_t* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = mx::floatToFloat16(in[i]);
}
float dotBfloat16(const float* x, const std::uint16_t* w, std::int64_t count) {
    // Summing in double keeps accumulation error far below float32 precision, which makes this a
    // yardstick for the eight-lane sum.
    double total = 0;
    for (std::int64_t i = 0; i < count; ++i) total += static_cast<double>(x[i]) * mx::bfloat16ToFloat(w[i]);
    return static_cast<float>(total);
}

}  // namespace reference

}  // namespace korvel::mx::kernels::vector
