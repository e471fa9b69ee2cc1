// Quantised products at model sizes. The decode step (one row against a 4-bit weight) is bound
// by how fast the packed weight streams from memory, so it is reported in GB/s of weight read
// next to memcpy and a read-only stream measured in the same run, on one thread and split across
// the array library's thread pool. Rounds alternate them so that load from other processes on a
// shared machine touches all alike; medians are printed. Figures only: nothing here passes or fails.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "TilePathComparison.h"
#include "KORVELArray/Kernels/AttentionKernels.h"
#include "KORVELArray/Kernels/AttentionKernelsWide.h"
#include "KORVELArray/Kernels/QuantizedDecodeWide.h"
#include "KORVELArray/Kernels/QuantizedKernels.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"

namespace mx = korvel::mx;
using korvel::benchmarks::median;
using korvel::benchmarks::readBandwidth;
using korvel::benchmarks::seconds;
using korvel::benchmarks::sliceReadBandwidth;

namespace {

constexpr int rounds = 9;

mx::Array randomFloats(const mx::Shape& shape, mx::Dtype dtype, float low, float high, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(static_cast<std::size_t>(mx::elementCount(shape)));
    for (auto& value : values) value = distribution(generator);
    return mx::astype(mx::Array(values, shape), dtype);
}

// A packed weight filled with random codes and bfloat16 scales and biases: what a checkpoint
// holds, without quantising a quarter-gigabyte float matrix first.
struct PackedWeight {
    mx::Array weight, scales, biases;
    double bytes() const { return static_cast<double>(weight.nbytes() + scales.nbytes() + biases.nbytes()); }
};

PackedWeight packedWeight(std::int64_t rows, std::int64_t columns, int bits, int group) {
    std::mt19937 generator(7);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(rows * columns * bits / 32));
    for (auto& word : words) word = generator();
    return {mx::Array(words, {rows, columns * bits / 32}), randomFloats({rows, columns / group}, mx::bfloat16, 0.001f, 0.01f, 8),
            randomFloats({rows, columns / group}, mx::bfloat16, -0.05f, 0.05f, 9)};
}

// memcpy of `bytes`, on one thread or with each pool thread copying its own slice. Returns the
// memory traffic per second (read + write).
double memcpyTraffic(std::vector<char>& from, std::vector<char>& to, bool allThreads) {
    const auto size = static_cast<std::int64_t>(from.size());
    const double time = seconds([&] {
        if (!allThreads) {
            std::memcpy(to.data(), from.data(), from.size());
            return;
        }
        mx::ThreadPool::shared().parallelFor(size / 4096, 1, [&](std::int64_t begin, std::int64_t end) {
            std::memcpy(to.data() + begin * 4096, from.data() + begin * 4096, static_cast<std::size_t>((end - begin) * 4096));
        });
    }, 3);
    return 2.0 * static_cast<double>(from.size()) / time;
}

// `choose` turns the path under test off for the comparison in the same rounds (by default the
// 512-bit kernel, against the AVX2 one); `compared` names the two.
void decode(std::int64_t rows, std::int64_t columns, int bits, int group, int roundCount = rounds,
            void (*choose)(bool) = mx::kernels::quantized::allowWideDecode,
            const char* compared = "the 512-bit kernel ran; the AVX2 kernel") {
    // Consecutive products take different copies of the weight, as the layers of a model do, so
    // that none is still in the last-level cache (32 MiB and more) from the product before: at
    // least four, and at least 256 MiB of them. The streams read at least as much for the same reason.
    const double bytes = static_cast<double>(rows * columns * bits / 8 + 4 * rows * (columns / group));
    const int copies = static_cast<int>(std::clamp<double>(256.0 * (1 << 20) / bytes, 4, 128));
    std::vector<PackedWeight> weights;
    for (int copy = 0; copy < copies; ++copy) weights.push_back(packedWeight(rows, columns, bits, group));
    const PackedWeight& w = weights.front();
    const mx::Array x = randomFloats({1, columns}, mx::bfloat16, -1, 1, 3);
    std::vector<char> from(std::max<std::size_t>(static_cast<std::size_t>(w.bytes()) * 2, std::size_t{256} << 20) / 4096 * 4096, 1);
    std::vector<char> to(from.size(), 0);
    std::vector<double> gemv, copyOne, copyAll, ratios, readAll, readRatios, sliceRatios, narrowRatios, speedRatios;
    for (int round = 0; round < roundCount; ++round) {
        const double one = memcpyTraffic(from, to, false);
        const double all = memcpyTraffic(from, to, true);
        const double read = readBandwidth(from);
        const double sliced = sliceReadBandwidth(from, static_cast<std::int64_t>(w.bytes()));
        int next = 0;
        const auto product = [&] {
            const PackedWeight& v = weights[static_cast<std::size_t>(next++ % copies)];
            mx::quantized_matmul(x, v.weight, v.scales, v.biases, true, group, bits).eval();
        };
        // The other path in the same round, first in every other round.
        const auto timed = [&](bool wide) {
            choose(wide);
            const double t = seconds(product, 2 * copies);
            choose(true);
            return t;
        };
        const double narrow = round % 2 == 0 ? timed(false) : 0;
        const double time = timed(true);
        const double narrowTime = round % 2 == 0 ? narrow : timed(false);
        narrowRatios.push_back(w.bytes() / narrowTime / read);
        speedRatios.push_back(narrowTime / time);
        gemv.push_back(w.bytes() / time);
        copyOne.push_back(one);
        copyAll.push_back(all);
        ratios.push_back(w.bytes() / time / all);
        readAll.push_back(read);
        readRatios.push_back(w.bytes() / time / read);
        sliceRatios.push_back(w.bytes() / time / sliced);
    }
    std::printf("decode GEMV [%lld x %lld] %d-bit g%d, 1 row, %d threads: %.1f GB/s of weight (%.2f MB incl. scales), %.3f ms\n",
                static_cast<long long>(rows), static_cast<long long>(columns), bits, group, mx::ThreadPool::shared().threadCount(),
                median(gemv) / 1e9, w.bytes() / 1e6, w.bytes() / median(gemv) * 1e3);
    std::printf("  memcpy traffic (read + write): %.1f GB/s on all threads, %.1f GB/s on one\n", median(copyAll) / 1e9,
                median(copyOne) / 1e9);
    std::printf("  ratio to all-thread memcpy: median %.2f (rounds: min %.2f, max %.2f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  read-only stream: %.1f GB/s on the same threads; ratio: median %.2f (rounds: min %.2f, max %.2f)\n",
                median(readAll) / 1e9, median(readRatios), *std::min_element(readRatios.begin(), readRatios.end()),
                *std::max_element(readRatios.begin(), readRatios.end()));
    std::printf("  ratio to reading as many bytes cold in one pool call (the limit of a call this size): median %.2f (rounds: min %.2f, "
                "max %.2f)\n",
                median(sliceRatios), *std::min_element(sliceRatios.begin(), sliceRatios.end()),
                *std::max_element(sliceRatios.begin(), sliceRatios.end()));
    if (mx::kernels::quantized::usesWideDecode(mx::kernels::quantized::PackedMatrix{nullptr, nullptr, nullptr, {}, rows, columns, bits, group})) {
        std::printf("  (%s in the same rounds: ratio to the read stream median %.2f, rounds %.2f to %.2f;\n"
                    "   speed over it, per round: median %.3f, %.3f to %.3f)\n",
                    compared, median(narrowRatios), *std::min_element(narrowRatios.begin(), narrowRatios.end()),
                    *std::max_element(narrowRatios.begin(), narrowRatios.end()), median(speedRatios),
                    *std::min_element(speedRatios.begin(), speedRatios.end()), *std::max_element(speedRatios.begin(), speedRatios.end()));
    }
}

void prefill(std::int64_t tokens, std::int64_t rows, std::int64_t columns, int bits, int group) {
    const PackedWeight w = packedWeight(rows, columns, bits, group);
    const mx::Array x = randomFloats({tokens, columns}, mx::bfloat16, -1, 1, 4);
    const mx::Array dense = randomFloats({rows, columns}, mx::bfloat16, -0.05f, 0.05f, 5);
    // The paths of the integer tiles in interleaved rounds (each timing two products).
    const korvel::benchmarks::TilePathTimes paths = korvel::benchmarks::compareTilePaths(
        7, [&] { mx::quantized_matmul(x, w.weight, w.scales, w.biases, true, group, bits).eval(); }, 2);
    std::vector<double> plain;
    for (int round = 0; round < 5; ++round) plain.push_back(seconds([&] { mx::matmul(x, mx::transpose(dense)).eval(); }, 2));
    const double flops = 2.0 * static_cast<double>(tokens * rows * columns);
    std::printf("prefill %lld rows x [%lld x %lld] %d-bit g%d; bfloat16 weight (SGEMM): %.1f GFLOP/s (%.1f ms)\n",
                static_cast<long long>(tokens), static_cast<long long>(rows), static_cast<long long>(columns), bits, group,
                flops / median(plain) / 1e9, median(plain) * 1e3);
    // The goals are the 512-token prefill's; the products of that many rows carry them too.
    korvel::benchmarks::printTilePathTimes("  quantised product", paths, flops, tokens == 512);
}

// Query heads, key heads and features of a head.
struct AttentionShape {
    std::int64_t heads = 32;
    std::int64_t kvHeads = 8;
    std::int64_t headSize = 128;
};

// One decode step of grouped-query attention against a cache of `cached` keys (by default 32
// query heads over 8 key heads of 128 features), causal. The cache is read once per step, so the
// figure is GB/s of cache (keys + values as stored). `inBuffer` reads the cache as the first
// `cached` positions of a buffer twice as long, as a model's preallocated cache is.
void attention(std::int64_t cached, mx::Dtype dtype, bool inBuffer, AttentionShape shape = {}) {
    const mx::Array q = randomFloats({1, shape.heads, 1, shape.headSize}, mx::float32, -1, 1, 10);
    const std::int64_t length = inBuffer ? 2 * cached : cached;
    const mx::Array kBuffer = randomFloats({1, shape.kvHeads, length, shape.headSize}, dtype, -1, 1, 11);
    const mx::Array vBuffer = randomFloats({1, shape.kvHeads, length, shape.headSize}, dtype, -1, 1, 12);
    const mx::Array k = mx::slice(kBuffer, {0, 0, 0, 0}, {1, shape.kvHeads, cached, shape.headSize});
    const mx::Array v = mx::slice(vBuffer, {0, 0, 0, 0}, {1, shape.kvHeads, cached, shape.headSize});
    const double bytes = 2.0 * static_cast<double>(k.size()) * static_cast<double>(mx::size_of(dtype));
    // Reading and copying as many bytes as the cache holds, in the same rounds, for the machine's
    // state (other tenants may load it).
    std::vector<char> from(static_cast<std::size_t>(bytes), 1);
    std::vector<char> to(from.size(), 0);
    std::vector<double> times, copies, reads;
    for (int round = 0; round < rounds; ++round) {
        copies.push_back(memcpyTraffic(from, to, true));
        reads.push_back(readBandwidth(from));
        // Held awake as a generation loop holds the pool between its steps.
        const mx::ThreadPool::Awake awake(mx::ThreadPool::shared());
        times.push_back(seconds([&] { mx::fast::scaled_dot_product_attention(q, k, v, 0.088f, {true, mx::Array()}).eval(); }, 10));
    }
    std::printf("decode attention, %lld query / %lld key heads of %lld, %6lld cached, %-8s%s: %.3f ms, %.1f GB/s of cache "
                "(rounds: %.1f to %.1f)\n",
                static_cast<long long>(shape.heads), static_cast<long long>(shape.kvHeads), static_cast<long long>(shape.headSize),
                static_cast<long long>(cached), std::string(mx::dtypeName(dtype)).c_str(), inBuffer ? " in a longer buffer" : "",
                median(times) * 1e3, bytes / median(times) / 1e9, bytes / *std::max_element(times.begin(), times.end()) / 1e9,
                bytes / *std::min_element(times.begin(), times.end()) / 1e9);
    std::printf("  same bytes on all threads: read %.1f GB/s, memcpy traffic (read + write) %.1f GB/s\n", median(reads) / 1e9,
                median(copies) / 1e9);
}

void prefillAttention(std::int64_t length) {
    const mx::Array q = randomFloats({1, 32, length, 128}, mx::bfloat16, -1, 1, 13);
    const mx::Array k = randomFloats({1, 8, length, 128}, mx::bfloat16, -1, 1, 14);
    const mx::Array v = randomFloats({1, 8, length, 128}, mx::bfloat16, -1, 1, 15);
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        times.push_back(seconds([&] { mx::fast::scaled_dot_product_attention(q, k, v, 0.088f, {true, mx::Array()}).eval(); }, 2));
    }
    // Query-key products and weighted values over the causal half of the square.
    const double flops = 2.0 * 2.0 * 32.0 * 128.0 * static_cast<double>(length) * static_cast<double>(length + 1) / 2.0;
    std::printf("prefill attention, %lld positions, 32 query / 8 key heads of 128, bfloat16, causal: %.2f ms, %.1f GFLOP/s\n",
                static_cast<long long>(length), median(times) * 1e3, flops / median(times) / 1e9);
}

// A 512-token causal prefill's attention tiles on one key head of the Llama-3.2-1B shape (4 query
// heads of 64, bfloat16 cache, 8 positions a tile), on one thread: the fastest tile the CPU has
// against the 256-bit one, interleaved, as a ratio per round.
void prefillAttentionTiles() {
    namespace fast = mx::kernels::fast;
    constexpr std::int64_t length = 512, queries = 4, head = 64, positions = 8;
    std::mt19937 generator(17);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> q(static_cast<std::size_t>(length * queries * head));
    for (float& x : q) x = uniform(generator);
    std::vector<std::uint16_t> k(static_cast<std::size_t>(length * head)), v(k.size());
    for (auto* cache : {&k, &v}) {
        for (auto& x : *cache) x = mx::floatToBfloat16(uniform(generator));
    }
    std::vector<float> out(q.size());
    const auto pass = [&](void (*attend)(const fast::AttentionTile&)) {
        for (std::int64_t first = 0; first < length; first += positions) {
            const fast::AttentionTile tile{{q.data() + first * queries * head, k.data(), head, v.data(), head, nullptr, first + positions,
                                            first + 1, head, head, 0.125f, out.data() + first * queries * head, queries, head, 0, head,
                                            fast::CacheElement::bfloat16},
                                           positions, queries * head, 0, queries * head, 1};
            attend(tile);
        }
    };
    std::vector<double> fastest, narrow, ratios;
    for (int round = 0; round < 9; ++round) {
        narrow.push_back(seconds([&] { pass(fast::avx2::attendTile); }, 20));
        fastest.push_back(seconds([&] { pass(fast::attendTile); }, 20));
        ratios.push_back(narrow.back() / fastest.back());
    }
    std::printf("prefill attention tiles, 512 positions, one key head (4 query heads of 64, bfloat16): %s %.3f ms, 256-bit %.3f ms; "
                "ratio %.2f (rounds %.2f to %.2f)\n",
                fast::wide::available() ? "512-bit" : "fastest (no AVX-512)", median(fastest) * 1e3, median(narrow) * 1e3, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

void attentionCases() {
    std::printf("attention on %d threads\n", mx::ThreadPool::shared().threadCount());
    for (const mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
        for (const std::int64_t cached : {1024, 4096, 16384}) attention(cached, dtype, false);
    }
    attention(4096, mx::bfloat16, true);
    // The Llama-3.2-1B and 3B shapes, as their decode steps read a layer's cache after 4,096 positions.
    attention(4096, mx::bfloat16, true, {32, 8, 64});
    attention(4096, mx::bfloat16, true, {24, 8, 128});
    prefillAttention(512);
    prefillAttention(2048);
}

void decodeCases() {
    std::printf("AVX2 kernels: %s\n", mx::kernels::quantized::hasAVX2Kernels() ? "yes" : "no");
    decode(14336, 4096, 4, 64);
    decode(4096, 14336, 4, 64);
    decode(14336, 4096, 8, 64);
}

// The decode products of a Llama-3.2-1B-shaped network one at a time: a layer's q, k and v
// together, o, gate and up together, down, and the tied head of 128,256 rows.
void llamaDecodeCases() {
    for (const auto& [rows, columns] : {std::pair<std::int64_t, std::int64_t>{3072, 2048}, {2048, 2048}, {16384, 2048}, {2048, 8192},
                                        {128256, 2048}}) {
        decode(rows, columns, 4, 64);
    }
}

// The BrightArc layer's 8-bit decode products: the router [512 experts x 2560] in groups of 64,
// and the same at groups of 32 and 128 and at 4,096 rows (one weight much larger than the
// caches).
void brightArcDecodeCases() {
    decode(512, 2560, 8, 64, 3 * rounds);
    decode(512, 2560, 8, 32, 3 * rounds);
    decode(512, 2560, 8, 128, 3 * rounds);
    decode(4096, 2560, 8, 64, 3 * rounds);
    // The hyper-connection's up product: rows of 64 values, sixteen rows at a time against the
    // four-row blocks.
    for (const int group : {32, 64}) {
        decode(10240, 64, 4, group, 3 * rounds, mx::kernels::quantized::allowShortRowDecode, "the sixteen-row path ran; the four-row blocks");
    }
}

// A SwiGLU layer's decode step at the 1B shape (gate and up [8192 x 2048], 4-bit g64): the two
// products and then the gated unit, against the gated product that writes it in the same call,
// in interleaved rounds, each as a ratio to the read stream; then the per-round ratio of the two.
// Two ways of one decode step, timed `calls` times each in interleaved rounds (the order turns
// each round), each round also reading the stream for the bandwidth: their speeds against it
// (`bytes` a call) and the per-round speed of the second over the first.
struct PairFigures {
    std::vector<double> first, second, ratios;
};

template <class First, class Second>
PairFigures interleavedPair(int roundCount, int calls, double bytes, First&& first, Second&& second) {
    std::vector<char> stream(std::size_t{256} << 20, 1);
    PairFigures figures;
    for (int round = 0; round < roundCount; ++round) {
        const double read = readBandwidth(stream);
        double a = 0, b = 0;
        if (round % 2 == 0) {
            a = seconds(first, calls);
            b = seconds(second, calls);
        } else {
            b = seconds(second, calls);
            a = seconds(first, calls);
        }
        figures.first.push_back(bytes / a / read);
        figures.second.push_back(bytes / b / read);
        figures.ratios.push_back(a / b);
    }
    return figures;
}

void printPair(const PairFigures& figures, const char* first, const char* second) {
    std::printf("  %s: ratio to the read stream median %.2f\n", first, median(figures.first));
    std::printf("  %s: ratio to the read stream median %.2f\n", second, median(figures.second));
    std::printf("  speed of the second over the first, per round: median %.3f (%.3f to %.3f)\n", median(figures.ratios),
                *std::min_element(figures.ratios.begin(), figures.ratios.end()),
                *std::max_element(figures.ratios.begin(), figures.ratios.end()));
}

// The 1B shape's feed-forward decode step: gate and up [8192 x 2048], then down [2048 x 8192],
// 4-bit g64, in weight copies worth 256 MiB. Without `down`, only the SwiGLU step: two products
// and swiglu against the gated product; with it, the gated product and then down (three parallel
// calls, down's input prepared in one of them) against the two-call form.
void feedForwardDecode(bool down) {
    constexpr std::int64_t rows = 8192, columns = 2048;
    const double gateUpBytes = 2.0 * static_cast<double>(rows * columns / 2 + 4 * rows * (columns / 64));
    const double bytes = gateUpBytes * (down ? 1.5 : 1.0);
    const int copies = static_cast<int>(std::clamp<double>(256.0 * (1 << 20) / bytes, 4, 128));
    std::vector<std::array<mx::QuantizedMatrix, 3>> weights;
    for (int copy = 0; copy < copies; ++copy) {
        const PackedWeight gate = packedWeight(rows, columns, 4, 64);
        const PackedWeight up = packedWeight(rows, columns, 4, 64);
        const PackedWeight back = down ? packedWeight(columns, rows, 4, 64) : PackedWeight{};
        weights.push_back({mx::QuantizedMatrix{gate.weight, gate.scales, gate.biases, 64, 4},
                           mx::QuantizedMatrix{up.weight, up.scales, up.biases, 64, 4},
                           mx::QuantizedMatrix{back.weight, back.scales, back.biases, 64, 4}});
    }
    const mx::Array x = randomFloats({1, columns}, mx::bfloat16, -1, 1, 3);
    int next = 0;
    const auto weightsNow = [&]() -> const std::array<mx::QuantizedMatrix, 3>& { return weights[static_cast<std::size_t>(next++ % copies)]; };
    std::printf("%s decode step, gate and up [%lld x %lld]%s 4-bit g64, %d threads, %d rounds:\n", down ? "Feed-forward" : "SwiGLU",
                static_cast<long long>(rows), static_cast<long long>(columns), down ? " and down [2048 x 8192]" : "",
                mx::ThreadPool::shared().threadCount(), 3 * rounds);
    if (!down) {
        const PairFigures figures = interleavedPair(3 * rounds, 2 * copies, bytes, [&] {
            const auto& w = weightsNow();
            const std::vector<mx::Array> products = mx::quantized_matmul_many(x, std::span(w).first(2));
            mx::fast::swiglu(products[0], products[1]).eval();
        }, [&] {
            const auto& w = weightsNow();
            mx::quantized_matmul_swiglu(x, w[0], w[1]).eval();
        });
        printPair(figures, "two products, then swiglu", "gated product");
        return;
    }
    const PairFigures figures = interleavedPair(3 * rounds, 2 * copies, bytes, [&] {
        const auto& w = weightsNow();
        mx::quantized_matmul(mx::quantized_matmul_swiglu(x, w[0], w[1]), w[2].w, w[2].scales, w[2].biases, true, 64, 4).eval();
    }, [&] {
        const auto& w = weightsNow();
        mx::quantized_matmul_swiglu_down(x, w[0], w[1], w[2]).eval();
    });
    printPair(figures, "gated product, then down", "gated product preparing down's input, then down");
}

// How many threads a decode product repays, by its size: one x row against [rows × 2048] 4-bit
// weights in groups of 64, split into four ranges a thread on 1, 2, … threads. Each size cycles
// through copies worth 256 MiB so that none is still cached, as a model's layers would. Prints
// the time on each count and the fastest beside the count the library chooses.
void crossover() {
    mx::ThreadPool& pool = mx::ThreadPool::shared();
    std::vector<int> counts;
    for (int threads = 1; threads <= pool.threadCount(); threads += threads < 4 ? 1 : 2) counts.push_back(threads);
    if (counts.back() != pool.threadCount()) counts.push_back(pool.threadCount());
    // What the pool itself costs a call: as many ranges as threads (and four times as many, a
    // quarter as long), each busy for 2 microseconds on its thread, back to back (the workers
    // still polling, as between the products of a decode step). 2 microseconds is the ideal.
    std::printf("pool call of 2 us a thread, back to back (microseconds; one range a thread / four):");
    for (const int threads : counts) {
        if (threads == 1) continue;
        double perCall[2];
        for (const int perThread : {1, 4}) {
            const auto busy = std::chrono::nanoseconds(2000 / perThread);
            std::vector<double> times;
            for (int round = 0; round < rounds; ++round) {
                times.push_back(seconds([&] {
                    pool.parallelForChunks(threads * perThread, 1, [&](std::int64_t, std::int64_t) {
                        const auto start = std::chrono::steady_clock::now();
                        while (std::chrono::steady_clock::now() - start < busy) {
                        }
                    }, threads);
                }, 1000));
            }
            perCall[perThread == 4] = median(times) * 1e6;
        }
        std::printf(" %dT %.2f / %.2f", threads, perCall[0], perCall[1]);
    }
    std::printf("\n");
    constexpr std::int64_t columns = 2048;
    const mx::Array x = randomFloats({1, columns}, mx::float32, -1, 1, 3);
    std::vector<float> out(8192);
    std::printf("decode product threads, [rows x %lld] 4-bit g64 (microseconds per product):\n", static_cast<long long>(columns));
    for (const std::int64_t rows : {64, 128, 256, 512, 1024, 2048, 4096, 8192}) {
        const double bytes = static_cast<double>(rows * columns) * 4.5 / 8;
        const int copies = static_cast<int>(std::clamp<double>(256.0 * (1 << 20) / bytes, 4, 4096));
        std::vector<PackedWeight> weights;
        for (int copy = 0; copy < copies; ++copy) weights.push_back(packedWeight(rows, columns, 4, 64));
        std::vector<mx::kernels::quantized::PackedMatrix> matrices;
        for (const PackedWeight& w : weights) {
            matrices.push_back({w.weight.data<std::uint32_t>(), w.scales.raw_data(), w.biases.raw_data(),
                                mx::kernels::quantized::ScaleType::bfloat16, rows, columns, 4, 64});
        }
        std::vector<float> scratch(static_cast<std::size_t>(mx::kernels::quantized::preparedInputFloats(matrices.front(), 1)));
        std::vector<std::vector<double>> times(counts.size());
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t c = 0; c < counts.size(); ++c) {
                const int threads = counts[c];
                times[c].push_back(seconds([&] {
                    for (const auto& matrix : matrices) {
                        const auto input = mx::kernels::quantized::prepareInput(matrix, x.data<float>(), columns, 1, scratch.data());
                        pool.parallelForChunks(rows, std::max<std::int64_t>(1, rows / (4 * threads)), [&](std::int64_t begin, std::int64_t end) {
                            mx::kernels::quantized::matmulRows(matrix, input, out.data(), rows, begin, end);
                        }, threads);
                    }
                }) / copies);
            }
        }
        std::size_t best = 0;
        std::printf("  %5lld rows, %7.0f bytes:", static_cast<long long>(rows), bytes);
        for (std::size_t c = 0; c < counts.size(); ++c) {
            std::printf(" %dT %.1f", counts[c], median(times[c]) * 1e6);
            if (median(times[c]) < median(times[best])) best = c;
        }
        std::printf("; fastest on %d, chosen %d\n", counts[best],
                    mx::kernels::quantized::productThreads(static_cast<std::int64_t>(bytes), pool.threadCount()));
    }
}

}  // namespace

// `--attention` runs only the attention cases (`--attention-llama`: only the decode steps of the
// Llama-3.2-1B and 3B shapes after 4,096 positions), `--decode` only the decode products (`--decode-llama`:
// those of the Llama-3.2-1B shape, one weight at a time; `--decode-brightarc`: the BrightArc
// layer's 8-bit router, 512-bit kernel against AVX2, and its hyper-connection's up product, sixteen
// rows of 64 values at a time against four; `--decode-gated`: its SwiGLU step in two
// steps and as the gated product; `--decode-mlp`: the whole feed-forward step, three parallel
// calls against two), `--prefill`
// only the many-row products (each integer path as a ratio to the int16 path), `--threads` only
// the pool's own cost per call and the thread counts of small products.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--attention") {
        attentionCases();
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--attention-llama") {
        std::printf("attention on %d threads; load average: %s\n", mx::ThreadPool::shared().threadCount(),
                    korvel::benchmarks::loadAverage().c_str());
        attention(4096, mx::bfloat16, true, {32, 8, 64});
        attention(4096, mx::bfloat16, true, {24, 8, 128});
        std::printf("load average: %s\n", korvel::benchmarks::loadAverage().c_str());
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--attention-tiles") {
        prefillAttentionTiles();
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--threads") {
        std::printf("load average: %s\n", korvel::benchmarks::loadAverage().c_str());
        crossover();
        std::printf("load average: %s\n", korvel::benchmarks::loadAverage().c_str());
        return 0;
    }
    std::printf("load average: %s\n", korvel::benchmarks::loadAverage().c_str());
    if (argc > 1 && std::string(argv[1]) == "--decode-llama") {
        llamaDecodeCases();
        std::printf("load average: %s\n", korvel::benchmarks::loadAverage().c_str());
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--decode-brightarc") {
        brightArcDecodeCases();
        std::printf("load average: %s\n", korvel::benchmarks::loadAverage().c_str());
        return 0;
    }
    if (argc > 1 && (std::string(argv[1]) == "--decode-gated" || std::string(argv[1]) == "--decode-mlp")) {
        feedForwardDecode(std::string(argv[1]) == "--decode-mlp");
        std::printf("load average: %s\n", korvel::benchmarks::loadAverage().c_str());
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--prefill") {
        prefill(128, 14336, 4096, 4, 64);
        prefill(512, 4096, 4096, 4, 64);
        prefill(512, 8192, 2048, 4, 64);
        return 0;
    }
    decodeCases();
    if (argc > 1 && std::string(argv[1]) == "--decode") return 0;
    prefill(128, 14336, 4096, 4, 64);
    prefill(512, 4096, 4096, 4, 64);
    prefill(512, 8192, 2048, 4, 64);
    attentionCases();
    return 0;
}
