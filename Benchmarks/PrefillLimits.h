#pragma once

// The two limits a prefill is held against, measured in the run that states it: the integer
// multiply-add peak of the path the packed products take (a register-resident loop of the very
// instructions their tiles issue, on every pool thread), and the float SGEMM rate. Beside them,
// the share of a prefill each kind of work takes: the packed products of one layer and the causal
// attention of one layer, each timed alone at the network's shapes and counted for every layer.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "LlamaShapedCheckpoint.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Kernels/TilePath.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::benchmarks {

namespace peak {

// Register-resident loops of the tiles' own instruction mix on constant operands. With vpmaddubsw
// a block of 32 values is eight quads whose products are summed in int16, the first quad starting
// the sums, then turned to int32 by one vpmaddwd and added, on six chains as a tile keeps six
// sums. That block is written out in assembly: from intrinsics GCC schedules every product of a
// block ahead of its additions and spills them, and the loop then measures the stores. The int16
// chains carry only the one-cycle additions, so six of them cover the multiplies' latency. With
// vpdpbusd every quad adds into its int32 sums, a chain that waits on the multiply's latency (five
// cycles) at every step: twelve chains, so the loop is bound by the issue rate, not by the chains
// (GCC spills an array of twelve, so these are written out too). Each returns the byte products
// made.
constexpr int chains = 6;
constexpr int dotChains = 12;
constexpr int quadsPerBlock = 8;

// One block of the six int16 chains `p` into the int32 sums `t`, for 256-bit ("x") or 512-bit
// ("v") operands alike: the assembler takes the register width from the operands.
#define KORVEL_PEAK_BLOCK                                                                                                   \
    "vpmaddubsw %[b], %[a], %[p0]\n\tvpmaddubsw %[b], %[a], %[p1]\n\tvpmaddubsw %[b], %[a], %[p2]\n\t"                    \
    "vpmaddubsw %[b], %[a], %[p3]\n\tvpmaddubsw %[b], %[a], %[p4]\n\tvpmaddubsw %[b], %[a], %[p5]\n\t"                    \
    ".rept 7\n\t"                                                                                                           \
    "vpmaddubsw %[b], %[a], %[s]\n\tvpaddw %[s], %[p0], %[p0]\n\tvpmaddubsw %[b], %[a], %[s]\n\tvpaddw %[s], %[p1], %[p1]\n\t" \
    "vpmaddubsw %[b], %[a], %[s]\n\tvpaddw %[s], %[p2], %[p2]\n\tvpmaddubsw %[b], %[a], %[s]\n\tvpaddw %[s], %[p3], %[p3]\n\t" \
    "vpmaddubsw %[b], %[a], %[s]\n\tvpaddw %[s], %[p4], %[p4]\n\tvpmaddubsw %[b], %[a], %[s]\n\tvpaddw %[s], %[p5], %[p5]\n\t" \
    ".endr\n\t"                                                                                                             \
    "vpmaddwd %[o], %[p0], %[s]\n\tvpaddd %[s], %[t0], %[t0]\n\tvpmaddwd %[o], %[p1], %[s]\n\tvpaddd %[s], %[t1], %[t1]\n\t" \
    "vpmaddwd %[o], %[p2], %[s]\n\tvpaddd %[s], %[t2], %[t2]\n\tvpmaddwd %[o], %[p3], %[s]\n\tvpaddd %[s], %[t3], %[t3]\n\t" \
    "vpmaddwd %[o], %[p4], %[s]\n\tvpaddd %[s], %[t4], %[t4]\n\tvpmaddwd %[o], %[p5], %[s]\n\tvpaddd %[s], %[t5], %[t5]\n\t"

__attribute__((target("avx2"))) inline std::int64_t avx2(std::int64_t blocks, std::int32_t& sink) {
    const __m256i a = _mm256_set1_epi8(3), b = _mm256_set1_epi8(5), ones = _mm256_set1_epi16(1);
    __m256i t0 = _mm256_setzero_si256(), t1 = t0, t2 = t0, t3 = t0, t4 = t0, t5 = t0;
    __m256i p0, p1, p2, p3, p4, p5, s;
    for (std::int64_t i = 0; i < blocks; ++i) {
        asm volatile(KORVEL_PEAK_BLOCK
                     : [t0] "+x"(t0), [t1] "+x"(t1), [t2] "+x"(t2), [t3] "+x"(t3), [t4] "+x"(t4), [t5] "+x"(t5), [p0] "=&x"(p0),
                       [p1] "=&x"(p1), [p2] "=&x"(p2), [p3] "=&x"(p3), [p4] "=&x"(p4), [p5] "=&x"(p5), [s] "=&x"(s)
                     : [a] "x"(a), [b] "x"(b), [o] "x"(ones));
    }
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(t0, t1), _mm256_add_epi32(t2, t3)), _mm256_add_epi32(t4, t5));
    sink += _mm256_extract_epi32(sum, 0);
    return blocks * quadsPerBlock * chains * 32;
}

__attribute__((target("avx512f,avx512bw"))) inline std::int64_t avx512BW(std::int64_t blocks, std::int32_t& sink) {
    const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(5), ones = _mm512_set1_epi16(1);
    __m512i t0 = _mm512_setzero_si512(), t1 = t0, t2 = t0, t3 = t0, t4 = t0, t5 = t0;
    __m512i p0, p1, p2, p3, p4, p5, s;
    for (std::int64_t i = 0; i < blocks; ++i) {
        asm volatile(KORVEL_PEAK_BLOCK
                     : [t0] "+v"(t0), [t1] "+v"(t1), [t2] "+v"(t2), [t3] "+v"(t3), [t4] "+v"(t4), [t5] "+v"(t5), [p0] "=&v"(p0),
                       [p1] "=&v"(p1), [p2] "=&v"(p2), [p3] "=&v"(p3), [p4] "=&v"(p4), [p5] "=&v"(p5), [s] "=&v"(s)
                     : [a] "v"(a), [b] "v"(b), [o] "v"(ones));
    }
    const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(t0, t1), _mm512_add_epi32(t2, t3)), _mm512_add_epi32(t4, t5));
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, sum);
    sink += lanes[0];
    return blocks * quadsPerBlock * chains * 64;
}

// Eight quads of the twelve dot-product chains `t`: every vpdpbusd waits on its chain's previous
// one, so twelve cover its latency. (`prefix` is "%{vex%} ", the braces escaped, for the 256-bit AVX-VNNI form.)
#define KORVEL_PEAK_DOTS(prefix)                                                                                            \
    ".rept 8\n\t" prefix "vpdpbusd %[b], %[a], %[t0]\n\t" prefix "vpdpbusd %[b], %[a], %[t1]\n\t" prefix                    \
    "vpdpbusd %[b], %[a], %[t2]\n\t" prefix "vpdpbusd %[b], %[a], %[t3]\n\t" prefix "vpdpbusd %[b], %[a], %[t4]\n\t" prefix \
    "vpdpbusd %[b], %[a], %[t5]\n\t" prefix "vpdpbusd %[b], %[a], %[t6]\n\t" prefix "vpdpbusd %[b], %[a], %[t7]\n\t" prefix \
    "vpdpbusd %[b], %[a], %[t8]\n\t" prefix "vpdpbusd %[b], %[a], %[t9]\n\t" prefix "vpdpbusd %[b], %[a], %[t10]\n\t" prefix \
    "vpdpbusd %[b], %[a], %[t11]\n\t.endr\n\t"

__attribute__((target("avx2,avxvnni"))) inline std::int64_t avxVNNI(std::int64_t blocks, std::int32_t& sink) {
    const __m256i a = _mm256_set1_epi8(3), b = _mm256_set1_epi8(5);
    __m256i t0 = _mm256_setzero_si256(), t1 = t0, t2 = t0, t3 = t0, t4 = t0, t5 = t0, t6 = t0, t7 = t0, t8 = t0, t9 = t0, t10 = t0,
            t11 = t0;
    for (std::int64_t i = 0; i < blocks; ++i) {
        asm volatile(KORVEL_PEAK_DOTS("%{vex%} ")
                     : [t0] "+x"(t0), [t1] "+x"(t1), [t2] "+x"(t2), [t3] "+x"(t3), [t4] "+x"(t4), [t5] "+x"(t5), [t6] "+x"(t6),
                       [t7] "+x"(t7), [t8] "+x"(t8), [t9] "+x"(t9), [t10] "+x"(t10), [t11] "+x"(t11)
                     : [a] "x"(a), [b] "x"(b));
    }
    const __m256i sum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(t0, t1), _mm256_add_epi32(t2, t3)), _mm256_add_epi32(t4, t5)),
        _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(t6, t7), _mm256_add_epi32(t8, t9)), _mm256_add_epi32(t10, t11)));
    sink += _mm256_extract_epi32(sum, 0);
    return blocks * quadsPerBlock * dotChains * 32;
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline std::int64_t avx512VNNI(std::int64_t blocks, std::int32_t& sink) {
    const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(5);
    __m512i t0 = _mm512_setzero_si512(), t1 = t0, t2 = t0, t3 = t0, t4 = t0, t5 = t0, t6 = t0, t7 = t0, t8 = t0, t9 = t0, t10 = t0,
            t11 = t0;
    for (std::int64_t i = 0; i < blocks; ++i) {
        asm volatile(KORVEL_PEAK_DOTS("")
                     : [t0] "+v"(t0), [t1] "+v"(t1), [t2] "+v"(t2), [t3] "+v"(t3), [t4] "+v"(t4), [t5] "+v"(t5), [t6] "+v"(t6),
                       [t7] "+v"(t7), [t8] "+v"(t8), [t9] "+v"(t9), [t10] "+v"(t10), [t11] "+v"(t11)
                     : [a] "v"(a), [b] "v"(b));
    }
    const __m512i sum = _mm512_add_epi32(
        _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(t0, t1), _mm512_add_epi32(t2, t3)), _mm512_add_epi32(t4, t5)),
        _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(t6, t7), _mm512_add_epi32(t8, t9)), _mm512_add_epi32(t10, t11)));
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, sum);
    sink += lanes[0];
    return blocks * quadsPerBlock * dotChains * 64;
}

#undef KORVEL_PEAK_BLOCK
#undef KORVEL_PEAK_DOTS

}  // namespace peak

// Integer operations a second (a multiply and an add for each byte product) of the 8-bit `path`'s
// instructions on every pool thread at once; 0 for the int16 path or one this CPU lacks. Each
// thread's loop is timed by the processor time it got, so the figure is what the cores issue while
// they run the loop, an upper bound that other processes on a busy machine do not lower (the wall
// time of a round is that of its slowest thread, and they take time from some threads, not all).
// Best of five.
inline double int8PeakOperations(korvel::mx::kernels::quantized::TilePath path) {
    namespace q = korvel::mx::kernels::quantized;
    if (path == q::TilePath::int16 || !q::tilePathAvailable(path)) return 0;
    std::int64_t (*loop)(std::int64_t, std::int32_t&) = path == q::TilePath::int8AVX2         ? peak::avx2
                                                        : path == q::TilePath::int8AVXVNNI    ? peak::avxVNNI
                                                        : path == q::TilePath::int8AVX512BW   ? peak::avx512BW
                                                                                              : peak::avx512VNNI;
    korvel::mx::ThreadPool& pool = korvel::mx::ThreadPool::shared();
    const int threads = pool.threadCount();
    constexpr std::int64_t blocks = 1000000;
    const auto threadSeconds = [] {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    };
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::int64_t> products(static_cast<std::size_t>(threads), 0);
        std::vector<double> times(static_cast<std::size_t>(threads), 0);
        std::vector<std::int32_t> sinks(static_cast<std::size_t>(threads), 0);
        pool.parallelFor(threads, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t t = begin; t < end; ++t) {
                const auto i = static_cast<std::size_t>(t);
                const double start = threadSeconds();
                products[i] = loop(blocks, sinks[i]);
                times[i] = threadSeconds() - start;
            }
        });
        double total = 0, time = 0;
        for (int t = 0; t < threads; ++t) {
            total += static_cast<double>(products[static_cast<std::size_t>(t)]);
            time += times[static_cast<std::size_t>(t)];
        }
        // Every thread's loop at the mean rate the threads ran at, all at once.
        if (time > 0) best = std::max(best, 2.0 * total / time * threads);
    }
    return best;
}

// One layer's packed products of `shape` over `tokens` rows (q, k, v, o, gate, up and down, 4-bit
// codes with bfloat16 scales and biases) and its causal attention over as many positions (16-bit
// keys and values as the caches store them), each the median of `rounds` runs on the path the
// products take now.
struct LayerWork {
    double productSeconds = 0;
    double attentionSeconds = 0;
    double productOperations = 0;    // a multiply and an add per weight and row
    double attentionOperations = 0;  // the same for the query-key products and the weighted values
};

inline LayerWork layerWork(const LlamaShape& shape, std::int64_t tokens, int rounds) {
    namespace mx = korvel::mx;
    std::mt19937 generator(23);
    const auto floats = [&](const mx::Shape& dims, mx::Dtype dtype, float scale) {
        std::uniform_real_distribution<float> uniform(-scale, scale);
        std::vector<float> values(static_cast<std::size_t>(mx::elementCount(dims)));
        for (float& value : values) value = uniform(generator);
        return mx::astype(mx::Array(values, dims), dtype);
    };
    struct Packed {
        mx::Array weight, scales, biases;
    };
    const auto packed = [&](std::int64_t rows, std::int64_t columns) {
        std::vector<std::uint32_t> words(static_cast<std::size_t>(rows * columns / 8));
        for (auto& word : words) word = static_cast<std::uint32_t>(generator());
        return Packed{mx::Array(words, {rows, columns / 8}), floats({rows, columns / shape.groupSize}, mx::bfloat16, 0.01f),
                      floats({rows, columns / shape.groupSize}, mx::bfloat16, 0.05f)};
    };
    const std::int64_t attention = shape.heads * shape.headSize, keys = shape.kvHeads * shape.headSize;
    const mx::Array x = floats({tokens, shape.hidden}, mx::bfloat16, 1);
    const mx::Array attended = floats({tokens, attention}, mx::bfloat16, 1);
    const mx::Array activated = floats({tokens, shape.mlp}, mx::bfloat16, 1);
    const std::vector<std::pair<Packed, const mx::Array*>> products = {
        {packed(attention, shape.hidden), &x},       {packed(keys, shape.hidden), &x},        {packed(keys, shape.hidden), &x},
        {packed(shape.hidden, attention), &attended}, {packed(shape.mlp, shape.hidden), &x}, {packed(shape.mlp, shape.hidden), &x},
        {packed(shape.hidden, shape.mlp), &activated},
    };
    const mx::Array q = floats({1, shape.heads, tokens, shape.headSize}, mx::float32, 1);
    const mx::Array k = floats({1, shape.kvHeads, tokens, shape.headSize}, mx::bfloat16, 1);
    const mx::Array v = floats({1, shape.kvHeads, tokens, shape.headSize}, mx::bfloat16, 1);
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.headSize));
    std::vector<double> productTimes, attentionTimes;
    for (int round = 0; round < rounds; ++round) {
        productTimes.push_back(seconds([&] {
            for (const auto& [w, input] : products) {
                mx::quantized_matmul(*input, w.weight, w.scales, w.biases, true, static_cast<int>(shape.groupSize), 4).eval();
            }
        }));
        attentionTimes.push_back(seconds([&] { mx::fast::scaled_dot_product_attention(q, k, v, scale, {true, mx::Array()}).eval(); }));
    }
    const double layerParameters = shape.layerParameters() / static_cast<double>(shape.layers);
    LayerWork work;
    work.productSeconds = median(productTimes);
    work.attentionSeconds = median(attentionTimes);
    work.productOperations = 2.0 * layerParameters * static_cast<double>(tokens);
    work.attentionOperations =
        2.0 * 2.0 * static_cast<double>(shape.heads * shape.headSize) * static_cast<double>(tokens) * static_cast<double>(tokens + 1) / 2.0;
    return work;
}

// The lines a prefill of `tokens` prints against both limits: the whole prefill (`prefillSeconds`,
// measured by the caller on the path in use), the products' rate as a share of the int8 peak,
// the attention's rate as a share of SGEMM, and what the rest of the prefill takes.
inline void printPrefillAgainstLimits(const LlamaShape& shape, std::int64_t tokens, double prefillSeconds, double int8Peak, double sgemm,
                                      int rounds) {
    namespace q = korvel::mx::kernels::quantized;
    const LayerWork work = layerWork(shape, tokens, rounds);
    const double layers = static_cast<double>(shape.layers);
    const double products = work.productSeconds * layers, attention = work.attentionSeconds * layers;
    const double productRate = work.productOperations / work.productSeconds;
    const double attentionRate = work.attentionOperations / work.attentionSeconds;
    std::printf("prefill of %lld tokens on %s: %.1f ms (%.0f tokens/s)\n", static_cast<long long>(tokens),
                std::string(q::tilePathName(q::tilePath())).c_str(), prefillSeconds * 1e3, static_cast<double>(tokens) / prefillSeconds);
    if (int8Peak > 0) {
        std::printf("  packed products (each layer's alone, x %lld layers): %.1f ms, %.2f x 10^12 integer operations/s; share of the int8 "
                    "peak %.2f (goal >= 0.5: %s)\n",
                    static_cast<long long>(shape.layers), products * 1e3, productRate / 1e12, productRate / int8Peak,
                    productRate / int8Peak >= 0.5 ? "met" : "not met");
    } else {
        std::printf("  packed products (each layer's alone, x %lld layers): %.1f ms, %.2f x 10^12 integer operations/s (no 8-bit path: no "
                    "int8 peak)\n",
                    static_cast<long long>(shape.layers), products * 1e3, productRate / 1e12);
    }
    std::printf("  causal attention (each layer's alone, x %lld layers): %.1f ms, %.1f GFLOP/s; share of SGEMM %.2f%s\n",
                static_cast<long long>(shape.layers), attention * 1e3, attentionRate / 1e9, attentionRate / sgemm,
                tokens >= 4096 ? (attentionRate / sgemm >= 0.6 ? " (goal >= 0.6: met)" : " (goal >= 0.6: not met)") : "");
    std::printf("  the rest of the prefill (norms, rope, activations, the head, hand-overs): %.1f ms, %.0f %% of it\n",
                std::max(0.0, prefillSeconds - products - attention) * 1e3,
                100.0 * std::max(0.0, prefillSeconds - products - attention) / prefillSeconds);
}

// The peaks of every 8-bit path this CPU has, on one line, and the one of the path in use.
inline double printInt8Peaks() {
    namespace q = korvel::mx::kernels::quantized;
    std::printf("int8 multiply-add peak on %d threads at once, each by its processor time (10^12 integer operations/s):",
                korvel::mx::ThreadPool::shared().threadCount());
    const q::TilePath inUse = q::tilePath();
    double inUseRate = 0;
    bool any = false;
    for (const q::TilePath path : q::allTilePaths) {
        const double rate = int8PeakOperations(path);
        if (rate <= 0) continue;
        std::printf(" %s %.2f", std::string(q::tilePathName(path)).c_str(), rate / 1e12);
        if (path == inUse) inUseRate = rate;
        any = true;
    }
    std::printf("%s\n", any ? "" : " none (no 8-bit path on this CPU)");
    return inUseRate;
}

}  // namespace korvel::benchmarks
