// The gated delta recurrence of the BrightArc linear-attention layers at the pinned widths: one
// batch row, 48 value heads and 16 key heads of 128 channels, bfloat16 q, k and v, a float32
// state. Prefill is compute-bound, so it is reported in GFLOP/s (7·Dv·Dk per value head and
// position, whichever form runs) beside OpenBLAS SGEMM of [512 × 2560] · [2560 × 10240] measured
// in the same rounds, all cores against all cores and one thread against one thread; a decode
// step reads and writes the 3 MiB state, so it is reported in GB/s beside a read-only stream.
// The prefill figures are the default route (the chunked form for runs of 16 positions or more,
// as the layer runs it), then the recurrence alone for comparison. Rounds interleave every figure
// so that load from other processes touches all alike; medians of 9 are printed, with the
// per-step array path for comparison. Each ratio is the median of the per-round ratios (a figure
// over its limit in the same round), and the load average is printed before and after.
//
// Figures taken while other work runs on the machine are not evidence: SGEMM and the recurrence
// lose unevenly to other load (SGEMM fell to about a fifth here while the recurrence kept more),
// which inflates the ratios. Quote ratios measured on a quiet machine, with the load printed.
// Figures only: nothing here passes or fails.
#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaRule.h"
#include "KORVELModels/GatedDeltaUpdate.h"

namespace mx = korvel::mx;
namespace brightarc = korvel::brightarc;
namespace models = korvel::models;

using korvel::benchmarks::median;
using korvel::benchmarks::readBandwidth;
using korvel::benchmarks::seconds;

namespace {

constexpr int rounds = 9;
constexpr std::int64_t valueHeads = 48;
constexpr std::int64_t keyHeads = 16;
constexpr std::int64_t headDim = 128;
constexpr std::int64_t prefill = 512;
constexpr std::int64_t chunk = 32;
constexpr double flopsPerPosition = 7.0 * headDim * headDim * valueHeads;

mx::Array randomArray(const mx::Shape& shape, float scale, mx::Dtype dtype, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(mx::elementCount(shape)));
    for (auto& value : values) value = distribution(generator);
    return mx::astype(mx::Array(values, shape), dtype);
}

// Unit vectors per head, as the layer hands them to the recurrence.
mx::Array unitHeads(const mx::Shape& shape, float scale, unsigned seed) {
    const mx::Array raw = randomArray(shape, 1.0f, mx::float32, seed);
    return mx::astype(mx::multiply(mx::divide(raw, mx::sqrt(mx::sum(mx::square(raw), -1, true))), scale), mx::bfloat16);
}

struct Inputs {
    mx::Array q, k, v, a, b, aLog, dtBias;
};

Inputs inputs(std::int64_t positions, unsigned seed) {
    const mx::Shape keys{1, positions, keyHeads, headDim};
    return {unitHeads(keys, 1.0f / std::sqrt(static_cast<float>(headDim)), seed), unitHeads(keys, 1.0f, seed + 1),
            randomArray({1, positions, valueHeads, headDim}, 1.0f, mx::bfloat16, seed + 2),
            randomArray({1, positions, valueHeads}, 2.0f, mx::bfloat16, seed + 3), randomArray({1, positions, valueHeads}, 2.0f, mx::bfloat16, seed + 4),
            randomArray({valueHeads}, 1.0f, mx::float32, seed + 5), randomArray({valueHeads}, 1.0f, mx::float32, seed + 6)};
}

mx::Array positionsOf(const mx::Array& a, std::int64_t from, std::int64_t to) {
    mx::Shape start(static_cast<std::size_t>(a.ndim()), 0);
    mx::Shape stop = a.shape();
    start[1] = from;
    stop[1] = to;
    return mx::slice(a, start, stop);
}

// The update over `in` in calls of `step` positions, the state carried from call to call: by the
// default route (the form the layer takes for calls of that length), or with `recurrence` the
// recurrence alone.
mx::Array run(const Inputs& in, std::int64_t step, models::kernels::GatedDeltaPath path, mx::ThreadPool& pool, bool recurrence = false) {
    const std::int64_t form = recurrence ? 0 : models::gatedDeltaChunkFor(step);
    mx::Array state;
    const std::int64_t positions = in.q.shape(1);
    for (std::int64_t from = 0; from < positions; from += step) {
        const std::int64_t to = std::min(positions, from + step);
        state = models::gatedDeltaUpdate(positionsOf(in.q, from, to), positionsOf(in.k, from, to), positionsOf(in.v, from, to),
                                            positionsOf(in.a, from, to), positionsOf(in.b, from, to), in.aLog, in.dtBias, state, mx::Array(),
                                            path, pool, form)
                    .second;
    }
    return state;
}

// C = A · B for A [512 × 2560], B [2560 × 10240], float32.
double sgemmSeconds(const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& c, int threads) {
    openblas_set_num_threads(threads);
    mx::ThreadPool::shared().rest();
    return seconds([&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 512, 10240, 2560, 1.0f, a.data(), 2560, b.data(), 10240, 0.0f, c.data(), 10240);
    }, 2);
}

// Medians of the times and of the per-round ratios of the rate to the limit (GFLOP/s per round).
void report(const char* label, const std::vector<double>& times, double positions, const std::vector<double>& limits, const char* goal = "") {
    const double time = median(times);
    const double rate = flopsPerPosition * positions / time / 1e9;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < times.size(); ++i) ratios.push_back(flopsPerPosition * positions / times[i] / 1e9 / limits[i]);
    std::printf("  %-40s %8.2f ms  %9.0f positions/s  %7.1f GFLOP/s  ratio to SGEMM %.2f (rounds %.2f to %.2f)%s\n", label, time * 1e3,
                positions / time, rate, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), goal);
}

}  // namespace

int main(int argc, char** argv) {
    const auto path = models::kernels::bestGatedDeltaPath();
    const char* pathName = path == models::kernels::GatedDeltaPath::avx512 ? "AVX-512"
                           : path == models::kernels::GatedDeltaPath::avx2 ? "AVX2+FMA"
                                                                              : "scalar";
    mx::ThreadPool& pool = mx::ThreadPool::shared();
    mx::ThreadPool single(1);
    std::printf("Gated delta recurrence, B 1, Hv %lld, Hk %lld, Dk = Dv = %lld, bfloat16 inputs, float32 state; %s kernel, %d threads\n",
                static_cast<long long>(valueHeads), static_cast<long long>(keyHeads), static_cast<long long>(headDim), pathName,
                pool.threadCount());
    std::printf("  %.0f FLOP per %lld positions; load average before: %s\n", flopsPerPosition * prefill, static_cast<long long>(prefill),
                korvel::benchmarks::loadAverage().c_str());

    const Inputs prompt = inputs(prefill, 11);
    if (argc >= 3 && argc <= 5 && (std::string(argv[1]) == "--one-thread" || std::string(argv[1]) == "--all-threads")) {
        // A steady prefill in calls of the given length (20 times unless told; by the recurrence
        // alone when told "recurrence"), for a profiler.
        const bool one = std::string(argv[1]) == "--one-thread";
        const bool recurrence = argc == 5 && std::string(argv[4]) == "recurrence";
        const std::int64_t step = std::atoi(argv[2]);
        const double time = seconds([&] { run(prompt, step, path, one ? single : pool, recurrence); }, argc >= 4 ? std::atoi(argv[3]) : 20);
        std::printf("%s, calls of %lld%s: %.2f ms\n", one ? "one thread" : "all threads", static_cast<long long>(step),
                    recurrence ? ", recurrence" : "", time * 1e3);
        return 0;
    }
    const Inputs decodeStep = inputs(1, 29);
    const mx::Array state = randomArray({1, valueHeads, headDim, headDim}, 0.1f, mx::float32, 31);
    const Inputs perStep = inputs(chunk, 37);
    const std::vector<float> a(512 * 2560, 0.5f), b(2560 * 10240, 0.25f);
    std::vector<float> c(512 * 10240);
    std::vector<char> stream(256u << 20, 1);

    std::vector<double> gemmAll, gemmOne, whole, chunked, wholeOne, chunkedOne, recurred, recurredCalls, recurredOne, recurredCallsOne, steps, read,
        arrayPath;
    for (int round = 0; round < rounds; ++round) {
        const double gemm = sgemmSeconds(a, b, c, pool.threadCount());
        gemmAll.push_back(2.0 * 512 * 10240 * 2560 / gemm / 1e9);
        const double gemmSingle = sgemmSeconds(a, b, c, 1);
        gemmOne.push_back(2.0 * 512 * 10240 * 2560 / gemmSingle / 1e9);
        whole.push_back(seconds([&] { run(prompt, prefill, path, pool); }, 2));
        chunked.push_back(seconds([&] { run(prompt, chunk, path, pool); }, 2));
        wholeOne.push_back(seconds([&] { run(prompt, prefill, path, single); }, 2));
        chunkedOne.push_back(seconds([&] { run(prompt, chunk, path, single); }, 2));
        recurred.push_back(seconds([&] { run(prompt, prefill, path, pool, true); }, 2));
        recurredCalls.push_back(seconds([&] { run(prompt, chunk, path, pool, true); }, 2));
        recurredOne.push_back(seconds([&] { run(prompt, prefill, path, single, true); }, 2));
        recurredCallsOne.push_back(seconds([&] { run(prompt, chunk, path, single, true); }, 2));
        steps.push_back(seconds([&] {
            models::gatedDeltaUpdate(decodeStep.q, decodeStep.k, decodeStep.v, decodeStep.a, decodeStep.b, decodeStep.aLog, decodeStep.dtBias,
                                        state, mx::Array(), path, pool);
        }, 50));
        read.push_back(readBandwidth(stream));
        arrayPath.push_back(seconds([&] {
            brightarc::gatedDeltaUpdateWithStates(perStep.q, perStep.k, perStep.v, perStep.a, perStep.b, perStep.aLog, perStep.dtBias, state,
                                                  mx::Array());
        }, 1));
    }
    std::printf("  OpenBLAS SGEMM [512 x 2560] . [2560 x 10240]: %.1f GFLOP/s all cores, %.1f GFLOP/s one thread\n", median(gemmAll),
                median(gemmOne));
    std::printf("All cores (against SGEMM on all cores)\n");
    report("prefill 512 in one call", whole, prefill, gemmAll, " (goal >= 0.5)");
    report("prefill 512 as 16 calls of 32", chunked, prefill, gemmAll, " (goal >= 0.5)");
    report("recurrence alone, 512 in one call", recurred, prefill, gemmAll);
    report("recurrence alone, 16 calls of 32", recurredCalls, prefill, gemmAll);
    std::printf("One thread (against one-thread SGEMM)\n");
    report("prefill 512 in one call", wholeOne, prefill, gemmOne);
    report("prefill 512 as 16 calls of 32", chunkedOne, prefill, gemmOne);
    report("recurrence alone, 512 in one call", recurredOne, prefill, gemmOne);
    report("recurrence alone, 16 calls of 32", recurredCallsOne, prefill, gemmOne);
    const double stepTime = median(steps);
    const double stateBytes = 4.0 * valueHeads * headDim * headDim;
    std::vector<double> stepRatios;
    for (std::size_t i = 0; i < steps.size(); ++i) stepRatios.push_back(2 * stateBytes / steps[i] / read[i]);
    std::printf("Decode step: %.1f us, %.0f steps/s; state %.0f bytes read and written: %.1f GB/s of traffic, read-only stream %.1f GB/s "
                "(ratio %.2f)\n",
                stepTime * 1e6, 1 / stepTime, stateBytes, 2 * stateBytes / stepTime / 1e9, median(read) / 1e9, median(stepRatios));
    report("per-step array path, 32 positions", arrayPath, chunk, gemmAll);
    std::printf("Load average after: %s\n", korvel::benchmarks::loadAverage().c_str());
    return 0;
}
