#include "KORVELBrightArcNative/Qwen4ExpBlockScoreKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/CpuDispatch.h"

// The eight-float vectors below live inside always-inline helpers, never at a call boundary, so
// their calling convention with or without AVX is not an issue.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace korvel::brightarc::kernels {

namespace {

constexpr std::int64_t maximumWidth = 1024;

#define KORVEL_BLOCK_SCORE_INLINE __attribute__((always_inline)) inline




// Eight floats, or eight raw 16-bit or 32-bit words: compiled as AVX2 registers on the AVX2
// path and as pairs of SSE registers on the baseline one.
typedef float Floats __attribute__((vector_size(32)));
typedef std::uint32_t Words __attribute__((vector_size(32)));
typedef std::uint16_t Halves __attribute__((vector_size(16)));
typedef std::int32_t Ints __attribute__((vector_size(32)));

// Sine and cosine of eight angles: the angle less its nearest multiple of π/2 (in three parts
// whose products with the multiple are exact for multiples below 2¹³), then minimax polynomials
// on [−π/4, π/4] and the quadrant's swap and signs. Within a few float ulps for |x| ≤ 8192, and
// still within about 1e-6 up to 2¹⁶; larger angles (never met below 65,536 positions) go
// through the library calls.
KORVEL_BLOCK_SCORE_INLINE void sinCos8(Floats x, Floats& sines, Floats& cosines) {
    const Floats magic = Floats{} + 12582912.0f;  // 1.5 · 2²³: adding and taking it away rounds to an integer
    const Floats quadrant = (x * 0.636619772367581343f + magic) - magic;
    const Floats r = ((x - quadrant * 1.5703125f) - quadrant * 4.837512969970703125e-4f) - quadrant * 7.54978995489188216e-8f;
    const Floats r2 = r * r;
    const Floats s = r + r * r2 * (-1.6666654611e-1f + r2 * (8.3321608736e-3f + r2 * -1.9515295891e-4f));
    const Floats c = 1.0f - 0.5f * r2 + r2 * r2 * (4.166664568298827e-2f + r2 * (-1.388731625493765e-3f + r2 * 2.443315711809948e-5f));
    const Ints q = __builtin_convertvector(quadrant, Ints);
    const Ints odd = (q & 1) != 0;
    const Floats sine = odd ? c : s;
    const Floats cosine = odd ? s : c;
    sines = (q & 2) != 0 ? -sine : sine;
    cosines = ((q + 1) & 2) != 0 ? -cosine : cosine;
    for (int lane = 0; lane < 8; ++lane) {
        if (!(std::fabs(x[lane]) <= 65536.0f)) {
            sines[lane] = std::sin(x[lane]);
            cosines[lane] = std::cos(x[lane]);
        }
    }
}

KORVEL_BLOCK_SCORE_INLINE float sum(Floats v) { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); }

typedef float FourFloats __attribute__((vector_size(16)));

// [a0 + a1, a2 + a3, b0 + b1, b2 + b3, a4 + a5, a6 + a7, b4 + b5, b6 + b7]: the pairs of each half.
KORVEL_BLOCK_SCORE_INLINE Floats pairSums(Floats a, Floats b) {
    return __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) + __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
}

// sum(a), sum(b), sum(c), sum(d) together, each added in the same order as `sum` adds it.
KORVEL_BLOCK_SCORE_INLINE FourFloats sumsOfFour(Floats a, Floats b, Floats c, Floats d) {
    const Floats quads = pairSums(pairSums(a, b), pairSums(c, d));
    return __builtin_shufflevector(quads, quads, 0, 1, 2, 3) + __builtin_shufflevector(quads, quads, 4, 5, 6, 7);
}

template <KeyElement E>
KORVEL_BLOCK_SCORE_INLINE Floats load8(const void* keys, std::int64_t index) {
    if constexpr (E == KeyElement::float32) {
        Floats v;
        std::memcpy(&v, static_cast<const float*>(keys) + index, sizeof v);
        return v;
    } else if constexpr (E == KeyElement::bfloat16) {
        Halves h;
        std::memcpy(&h, static_cast<const std::uint16_t*>(keys) + index, sizeof h);
        const Words w = __builtin_convertvector(h, Words) << 16;
        Floats v;
        std::memcpy(&v, &w, sizeof v);
        return v;
    } else {
        Floats v;
        for (int lane = 0; lane < 8; ++lane) v[lane] = mx::float16ToFloat(static_cast<const std::uint16_t*>(keys)[index + lane]);
        return v;
    }
}

// Rounded to the keys' dtype (to nearest, ties to even) and back, eight at a time.
template <KeyElement E>
KORVEL_BLOCK_SCORE_INLINE Floats round8(Floats v) {
    if constexpr (E == KeyElement::float32) {
        return v;
    } else if constexpr (E == KeyElement::bfloat16) {
        Words w;
        std::memcpy(&w, &v, sizeof w);
        w = (w + 0x7FFFu + ((w >> 16) & 1u)) & 0xFFFF0000u;
        std::memcpy(&v, &w, sizeof v);
        return v;
    } else {
        for (int lane = 0; lane < 8; ++lane) v[lane] = mx::float16ToFloat(mx::floatToFloat16(v[lane]));
        return v;
    }
}

// Stores eight values already rounded to the keys' dtype, exactly.
template <KeyElement E>
KORVEL_BLOCK_SCORE_INLINE void store8(void* keys, std::int64_t index, Floats v) {
    if constexpr (E == KeyElement::float32) {
        std::memcpy(static_cast<float*>(keys) + index, &v, sizeof v);
    } else if constexpr (E == KeyElement::bfloat16) {
        Words w;
        std::memcpy(&w, &v, sizeof w);
        const Halves h = __builtin_convertvector(w >> 16, Halves);
        std::memcpy(static_cast<std::uint16_t*>(keys) + index, &h, sizeof h);
    } else {
        for (int lane = 0; lane < 8; ++lane) static_cast<std::uint16_t*>(keys)[index + lane] = mx::floatToFloat16(v[lane]);
    }
}

// The block's pooled, normalised and turned key in float32 (each value one of the dtype's), from
// the kept keys when they hold it, else from the raw keys (and then kept).
template <KeyElement E>
KORVEL_BLOCK_SCORE_INLINE void blockKey(const BlockScoreProblem& p, std::int64_t block, float* key) {
    const std::int64_t width = p.width;
    if (p.blockKeys != nullptr && block < p.cachedBlocks) {
        for (std::int64_t d = 0; d < width; d += 8) {
            const Floats stored = load8<E>(p.blockKeys, block * width + d);
            std::memcpy(key + d, &stored, sizeof stored);
        }
        return;
    }
    const Floats inverseCount = Floats{} + 1.0f / static_cast<float>(p.compressRatio);
    const std::int64_t first = block * p.compressRatio;
    // The block's mean in float32, rounded as the pooled keys are.
    Floats squares = {};
    for (std::int64_t d = 0; d < width; d += 8) {
        Floats total = {};
        for (std::int64_t t = 0; t < p.compressRatio; ++t) total += load8<E>(p.keys, (first + t) * width + d);
        const Floats mean = round8<E>(total * inverseCount);
        squares += mean * mean;
        std::memcpy(key + d, &mean, sizeof mean);
    }
    // "k_layernorm": x / √(mean(x²) + eps) · weight in float32, rounded.
    const Floats inverse = Floats{} + 1.0f / std::sqrt(sum(squares) / static_cast<float>(width) + p.eps);
    for (std::int64_t d = 0; d < width; d += 8) {
        Floats x, weight;
        std::memcpy(&x, key + d, sizeof x);
        std::memcpy(&weight, p.normWeight + d, sizeof weight);
        x = round8<E>(x * inverse * weight);
        std::memcpy(key + d, &x, sizeof x);
    }
    // Turned at the block's first token: rotate-half over the rotary channels.
    for (std::int64_t j = 0; j < p.rotaryHalf; j += 8) {
        Floats angles, frequencies, a, partner, sines, cosines;
        for (int lane = 0; lane < 8; ++lane) angles[lane] = static_cast<float>(p.slotPositions[j + lane][first]);
        std::memcpy(&frequencies, p.frequencies + j, sizeof frequencies);
        sinCos8(angles * frequencies, sines, cosines);
        std::memcpy(&a, key + j, sizeof a);
        std::memcpy(&partner, key + j + p.rotaryHalf, sizeof partner);
        const Floats turned = round8<E>(a * cosines - partner * sines);
        const Floats turnedPartner = round8<E>(partner * cosines + a * sines);
        std::memcpy(key + j, &turned, sizeof turned);
        std::memcpy(key + j + p.rotaryHalf, &turnedPartner, sizeof turnedPartner);
    }
    if (p.blockKeys != nullptr) {
        for (std::int64_t d = 0; d < width; d += 8) {
            Floats x;
            std::memcpy(&x, key + d, sizeof x);
            store8<E>(p.blockKeys, block * width + d, x);
        }
    }
}

// Scores of `Count` blocks (one or two) against query row l: Σ_h max(0, q_h · key) / √width.
// Each head's dot product adds its terms in channel order, eight lanes apart, and is summed across
// the lanes in one fixed tree, whichever blocks it is scored beside: a block's score has the
// same bits alone or in a pair. A pair of blocks keeps eight sums in flight, enough to hide the
// multiply-adds' latency, and loads each query vector once for both.
template <int Count>
KORVEL_BLOCK_SCORE_INLINE void scoreBlocks(const BlockScoreProblem& p, std::int64_t l, const float* const (&keys)[Count], const std::int64_t (&blocks)[Count]) {
    const std::int64_t width = p.width;
    const float scale = 1.0f / std::sqrt(static_cast<float>(width));
    const std::int64_t step = p.length * width;
    float score[Count] = {};
    std::int64_t h = 0;
    for (; h + 4 <= p.heads; h += 4) {
        const float* q0 = p.queries + (h * p.length + l) * width;
        const float* q1 = q0 + step;
        const float* q2 = q1 + step;
        const float* q3 = q2 + step;
        Floats dots[Count][4] = {};
        for (std::int64_t d = 0; d < width; d += 8) {
            Floats a0, a1, a2, a3;
            std::memcpy(&a0, q0 + d, sizeof a0);
            std::memcpy(&a1, q1 + d, sizeof a1);
            std::memcpy(&a2, q2 + d, sizeof a2);
            std::memcpy(&a3, q3 + d, sizeof a3);
            _Pragma("GCC unroll 4") for (int b = 0; b < Count; ++b) {
                Floats k;
                std::memcpy(&k, keys[b] + d, sizeof k);
                dots[b][0] += a0 * k;
                dots[b][1] += a1 * k;
                dots[b][2] += a2 * k;
                dots[b][3] += a3 * k;
            }
        }
        _Pragma("GCC unroll 4") for (int b = 0; b < Count; ++b) {
            const FourFloats sums = sumsOfFour(dots[b][0], dots[b][1], dots[b][2], dots[b][3]);
            score[b] += std::max(sums[0], 0.0f);
            score[b] += std::max(sums[1], 0.0f);
            score[b] += std::max(sums[2], 0.0f);
            score[b] += std::max(sums[3], 0.0f);
        }
    }
    for (; h < p.heads; ++h) {
        const float* query = p.queries + (h * p.length + l) * width;
        Floats dots[Count] = {};
        for (std::int64_t d = 0; d < width; d += 8) {
            Floats q;
            std::memcpy(&q, query + d, sizeof q);
            _Pragma("GCC unroll 4") for (int b = 0; b < Count; ++b) {
                Floats k;
                std::memcpy(&k, keys[b] + d, sizeof k);
                dots[b] += q * k;
            }
        }
        _Pragma("GCC unroll 4") for (int b = 0; b < Count; ++b) score[b] += std::max(sum(dots[b]), 0.0f);
    }
    _Pragma("GCC unroll 4") for (int b = 0; b < Count; ++b) p.scores[l * p.blocks + blocks[b]] = score[b] * scale;
}

// Needs a width and a rotary half that are multiples of 8 (the caller checks). `Group` blocks go
// together: two where sixteen vector registers hold the sums, four where thirty-two do.
template <KeyElement E, int Group>
KORVEL_BLOCK_SCORE_INLINE void blockScoresBody(const BlockScoreProblem& p, std::int64_t blockBegin, std::int64_t blockEnd) {
    alignas(32) float first[maximumWidth];
    alignas(32) float second[maximumWidth];
    std::int64_t block = blockBegin;
    if constexpr (Group == 4) {
        alignas(32) float third[maximumWidth];
        alignas(32) float fourth[maximumWidth];
        for (; block + 4 <= blockEnd; block += 4) {
            blockKey<E>(p, block, first);
            blockKey<E>(p, block + 1, second);
            blockKey<E>(p, block + 2, third);
            blockKey<E>(p, block + 3, fourth);
            const float* const keys[4] = {first, second, third, fourth};
            const std::int64_t blocks[4] = {block, block + 1, block + 2, block + 3};
            for (std::int64_t l = 0; l < p.length; ++l) scoreBlocks<4>(p, l, keys, blocks);
        }
    }
    for (; block + 2 <= blockEnd; block += 2) {
        blockKey<E>(p, block, first);
        blockKey<E>(p, block + 1, second);
        const float* const keys[2] = {first, second};
        const std::int64_t blocks[2] = {block, block + 1};
        for (std::int64_t l = 0; l < p.length; ++l) scoreBlocks<2>(p, l, keys, blocks);
    }
    if (block < blockEnd) {
        blockKey<E>(p, block, first);
        const float* const keys[1] = {first};
        const std::int64_t blocks[1] = {block};
        for (std::int64_t l = 0; l < p.length; ++l) scoreBlocks<1>(p, l, keys, blocks);
    }
}

template <int Group>
KORVEL_BLOCK_SCORE_INLINE void blockScoresAny(const BlockScoreProblem& p, std::int64_t begin, std::int64_t end) {
    switch (p.element) {
    case KeyElement::float32: return blockScoresBody<KeyElement::float32, Group>(p, begin, end);
    case KeyElement::bfloat16: return blockScoresBody<KeyElement::bfloat16, Group>(p, begin, end);
    case KeyElement::float16: return blockScoresBody<KeyElement::float16, Group>(p, begin, end);
    }
}

// The AVX-512 path runs the same eight-lane arithmetic on ymm registers; it only has twice as
// many of them.
__attribute__((target("avx2,fma,avx512f,avx512vl"))) void blockScoresAVX512(const BlockScoreProblem& p, std::int64_t begin, std::int64_t end) {
    blockScoresAny<4>(p, begin, end);
}

__attribute__((target("avx2,fma"))) void blockScoresAVX2(const BlockScoreProblem& p, std::int64_t begin, std::int64_t end) {
    blockScoresAny<2>(p, begin, end);
}

void blockScoresScalar(const BlockScoreProblem& p, std::int64_t begin, std::int64_t end) { blockScoresAny<2>(p, begin, end); }

bool hasAVX512VL() { return mx::kernels::hasAVX2AndFMA() && mx::kernels::cpuFeatures().avx512f && mx::kernels::cpuFeatures().avx512vl; }

}  // namespace

bool blockScorePathAvailable(BlockScorePath path) {
    switch (path) {
    case BlockScorePath::scalar: return true;
    case BlockScorePath::avx2: return mx::kernels::hasAVX2AndFMA();
    case BlockScorePath::avx512: return hasAVX512VL();
    }
    return false;
}

BlockScorePath bestBlockScorePath() {
    if (hasAVX512VL()) return BlockScorePath::avx512;
    return mx::kernels::hasAVX2AndFMA() ? BlockScorePath::avx2 : BlockScorePath::scalar;
}

void blockScores(const BlockScoreProblem& problem, std::int64_t blockBegin, std::int64_t blockEnd, BlockScorePath path) {
    if (problem.width > maximumWidth || problem.width % 8 != 0 || problem.rotaryHalf % 8 != 0 || problem.rotaryHalf > 64) return;
    switch (path) {
    case BlockScorePath::avx512: return blockScoresAVX512(problem, blockBegin, blockEnd);
    case BlockScorePath::avx2: return blockScoresAVX2(problem, blockBegin, blockEnd);
    case BlockScorePath::scalar: return blockScoresScalar(problem, blockBegin, blockEnd);
    }
}

}  // namespace korvel::brightarc::kernels
