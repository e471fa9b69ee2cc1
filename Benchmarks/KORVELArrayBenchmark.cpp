// Throughput of the array library's kernels next to the machine's own memcpy bandwidth, and
// float32 GEMM at prefill shapes. Prints figures only; nothing here is a pass/fail check.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "KORVELArray/Ops.h"

namespace mx = korvel::mx;

namespace {

// Registers one benchmark per array operation, each building its inputs before the timed loop and
// then reporting bytes or floating-point operations per second. Inputs come from a generator
// restarted at seed 1 on every call, so runs are repeatable and two arrays of the same shape and
// type hold equal values. Values are drawn as float32 and cast afterwards. Byte rates use each
// operation's own count of bytes read and written per element, so a changed shape or type needs
// its formula changed too.
mx::Array randomArray(const mx::Shape& shape, mx::Dtype dtype = mx::float32) {
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(mx::elementCount(shape)));
    for (auto& value : values) value = distribution(generator);
    return mx::astype(mx::Array(values, shape), dtype);
}

constexpr std::int64_t elements = 16 << 20;  // 64 MiB of float32: well beyond the caches

void memcpyBandwidth(benchmark::State& state) {
    // Filling both buffers here touches their pages before timing, which keeps first-use page
    // faults out of the loop.
    std::vector<char> from(elements * 4, 1);
    std::vector<char> to(elements * 4, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as observed, so it can't drop the copy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * from.size()));
}
// Rates use wall-clock time; the default, CPU time of the main thread, would leave out work done
// on other threads.
BENCHMARK(memcpyBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes counted as read + written, comparable with memcpy's read + write.
void addFloat32(benchmark::State& state) {
    const mx::Array a = randomArray({elements});
    const mx::Array b = randomArray({elements});
    for (auto _ : state) benchmark::DoNotOptimize(mx::add(a, b));
    // Two reads and one write of 4 bytes: 12 bytes per element, 201,326,592 per iteration.
    state.SetBytesProcessed(state.iterations() * elements * 4 * 3);
}
BENCHMARK(addFloat32)->Unit(benchmark::kMillisecond)->UseRealTime();

void multiplyBfloat16ByScalar(benchmark::State& state) {
    const mx::Array a = randomArray({elements}, mx::bfloat16);
    for (auto _ : state) benchmark::DoNotOptimize(mx::multiply(a, 0.5));
    // One 2-byte read and one 2-byte write per element; the scalar adds nothing.
    state.SetBytesProcessed(state.iterations() * elements * 2 * 2);
}
BENCHMARK(multiplyBfloat16ByScalar)->Unit(benchmark::kMillisecond)->UseRealTime();

void siluFloat32(benchmark::State& state) {
    const mx::Array a = randomArray({elements});
    for (auto _ : state) benchmark::DoNotOptimize(mx::silu(a));
    state.SetBytesProcessed(state.iterations() * elements * 4 * 2);
}
BENCHMARK(siluFloat32)->Unit(benchmark::kMillisecond)->UseRealTime();

void castFloat32ToBfloat16(benchmark::State& state) {
    const mx::Array a = randomArray({elements});
    for (auto _ : state) benchmark::DoNotOptimize(mx::astype(a, mx::bfloat16));
    state.SetBytesProcessed(state.iterations() * elements * (4 + 2));
}
BENCHMARK(castFloat32ToBfloat16)->Unit(benchmark::kMillisecond)->UseRealTime();

void transposeCopyFloat32(benchmark::State& state) {
    // 4 · 2048 · 16 · 128 is 16,777,216, the same element count as the flat arrays above.
    const mx::Array a = randomArray({4, 2048, 16, 128});  // [B, L, H, D] → [B, H, L, D]
    for (auto _ : state) benchmark::DoNotOptimize(mx::copy(mx::transpose(a, {0, 2, 1, 3})));
    state.SetBytesProcessed(state.iterations() * a.size() * 4 * 2);
}
BENCHMARK(transposeCopyFloat32)->Unit(benchmark::kMillisecond)->UseRealTime();

void sumLastAxisFloat32(benchmark::State& state) {
    const mx::Array a = randomArray({elements / 4096, 4096});
    for (auto _ : state) benchmark::DoNotOptimize(mx::sum(a, -1));
    // Counts reads only: the result is 4096 floats, negligible beside 64 MiB of input.
    state.SetBytesProcessed(state.iterations() * elements * 4);
}
BENCHMARK(sumLastAxisFloat32)->Unit(benchmark::kMillisecond)->UseRealTime();

void softmaxVocabulary(benchmark::State& state) {
    const mx::Array logits = randomArray({8, 151936});
    for (auto _ : state) benchmark::DoNotOptimize(mx::softmax(logits, -1));
    state.SetBytesProcessed(state.iterations() * logits.size() * 4 * 2);
}
BENCHMARK(softmaxVocabulary)->Unit(benchmark::kMillisecond)->UseRealTime();

// x [tokens, K] · Wᵀ with W [N, K] as a linear layer stores it.
void gemmPrefill(benchmark::State& state, mx::Dtype weightType) {
    // The order of the values in Args is tokens, K, N: {512, 2560, 9728} multiplies [512, 2560] by
    // the transpose of [9728, 2560].
    const std::int64_t tokens = state.range(0);
    const std::int64_t k = state.range(1);
    const std::int64_t n = state.range(2);
    const mx::Array x = randomArray({tokens, k}, weightType);
    const mx::Array w = randomArray({n, k}, weightType);
    for (auto _ : state) benchmark::DoNotOptimize(mx::matmul(x, mx::transpose(w)));
    // A multiply and an add per inner step: 512 · 2560 · 9728 gives about 25.5 GFLOP per
    // iteration, which the counter scales by iterations and divides by time.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(tokens * k * n) / 1e9,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
// BENCHMARK registers a function taking only the state, so these wrappers fix the weight type.
void gemmPrefillFloat32(benchmark::State& state) { gemmPrefill(state, mx::float32); }
void gemmPrefillBfloat16(benchmark::State& state) { gemmPrefill(state, mx::bfloat16); }
BENCHMARK(gemmPrefillFloat32)
    ->Args({512, 2560, 2560})
    ->Args({512, 2560, 9728})
    ->Args({2048, 4096, 4096})
    ->Args({1, 2560, 9728})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(gemmPrefillBfloat16)->Args({512, 2560, 9728})->Args({1, 2560, 9728})->Unit(benchmark::kMillisecond)->UseRealTime();

// Attention-style batched products: [B, H, L, D] · [B, H, D, L].
void gemmBatchedAttention(benchmark::State& state) {
    const mx::Array q = randomArray({1, 16, 1024, 128});
    const mx::Array k = randomArray({1, 16, 1024, 128});
    for (auto _ : state) benchmark::DoNotOptimize(mx::matmul(q, mx::swapaxes(k, -1, -2)));
    // The leading 2.0 keeps the product in double; 16 · 1024 · 1024 · 128 alone is 2^31, one more
    // than a 32-bit int holds.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 16 * 1024 * 1024 * 128 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(gemmBatchedAttention)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Stays outside the unnamed namespace because it defines the program's main.
BENCHMARK_MAIN();
