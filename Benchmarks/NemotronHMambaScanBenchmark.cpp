// The Mamba-2 scan of the Nemotron-H network at the 30B-A3B widths (64 heads of 64 channels,
// state 128 in 8 groups, 4 taps, float32 state), between the two projections: convolution, dt,
// the state-space scan and the gated norm. Prefill is compute-bound, so the chunked form (chunks
// of 256) is reported in GFLOP/s of its own arithmetic beside OpenBLAS SGEMM measured in the
// same rounds, all cores against all cores and one thread against one thread, with the
// recurrence over the same prompt (in its own arithmetic) for comparison: at these widths the
// chunked form does about 1.6 times the recurrence's multiply-adds. A decode step reads and
// writes each layer's 2 MiB state; one token through all 23 Mamba layers touches 23 states
// (46 MiB, beyond most caches), so decode is reported in GB/s of state traffic beside a
// read-only stream. Rounds interleave every figure so that load from other processes touches all
// alike; medians of 9 are printed. Figures only: nothing here passes or fails.
#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModels/NemotronHMambaScan.h"

namespace mx = korvel::mx;
namespace models = korvel::models;

using korvel::benchmarks::median;
using korvel::benchmarks::readBandwidth;
using korvel::benchmarks::seconds;

namespace {

constexpr int rounds = 9;
constexpr std::int64_t prefill = 512;
constexpr std::int64_t mambaLayers = 23;

models::NemotronHConfiguration configuration() {
    models::NemotronHConfiguration c;
    c.hiddenSize = 2688;
    c.mambaHeads = 64;
    c.mambaHeadDimensions = 64;
    c.stateSize = 128;
    c.groups = 8;
    c.convolutionKernel = 4;
    c.timeStepMaximum = INFINITY;
    return c;
}

// The chunked form's multiply-adds (two FLOP each) per position of a 512-position prompt: the
// group's scores C·B over each chunk's lower triangle, shared by its 8 heads; per head the
// weighted sum over earlier positions, the incoming state's readout and the outgoing state.
double chunkedFlopsPerPosition(const models::NemotronHConfiguration& c, double chunk) {
    const double P = static_cast<double>(c.mambaHeadDimensions), N = static_cast<double>(c.stateSize);
    const double scores = (chunk + 1) / 2 * N * static_cast<double>(c.groups);
    const double perHead = (chunk + 1) / 2 * P + 2 * P * N;
    return 2 * (scores + perHead * static_cast<double>(c.mambaHeads));
}

// The recurrence's multiply-adds per position: each head's state updated and read out once.
double recurrentFlopsPerPosition(const models::NemotronHConfiguration& c) {
    return 2 * 2 * static_cast<double>(c.mambaHeads * c.mambaHeadDimensions * c.stateSize);
}

mx::Array randomArray(const mx::Shape& shape, float low, float high, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(static_cast<std::size_t>(mx::elementCount(shape)));
    for (auto& value : values) value = distribution(generator);
    return mx::Array(values, shape);
}

struct Layer {
    models::NemotronHMambaWeights weights;
    mx::Array history;
    mx::Array state;
};

Layer layer(const models::NemotronHConfiguration& c, unsigned seed) {
    Layer l;
    l.weights.convolution = randomArray({c.convolutionKernel, c.convolutionChannels()}, -0.5f, 0.5f, seed);
    l.weights.convolutionBias = randomArray({c.convolutionChannels()}, -0.1f, 0.1f, seed + 1);
    l.weights.dtBias = randomArray({c.mambaHeads}, -4, -1, seed + 2);
    l.weights.A = randomArray({c.mambaHeads}, -16, -1, seed + 3);
    l.weights.D = randomArray({c.mambaHeads}, 0.9f, 1.1f, seed + 4);
    l.weights.normWeight = randomArray({c.mambaInnerSize()}, 0.9f, 1.1f, seed + 5);
    l.history = mx::zeros({1, c.convolutionKernel - 1, c.convolutionChannels()});
    l.state = randomArray({1, c.mambaHeads, c.mambaHeadDimensions, c.stateSize}, -0.1f, 0.1f, seed + 6);
    return l;
}

double sgemmGflops(const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& c, int threads) {
    openblas_set_num_threads(threads);
    mx::ThreadPool::shared().rest();
    const double time = seconds([&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 512, 10240, 2560, 1.0f, a.data(), 2560, b.data(), 10240, 0.0f, c.data(), 10240);
    }, 2);
    return 2.0 * 512 * 10240 * 2560 / time / 1e9;
}

void report(const char* label, double time, double flops, double limit) {
    const double rate = flops * prefill / time / 1e9;
    std::printf("  %-40s %8.2f ms  %9.0f positions/s  %7.1f GFLOP/s  ratio to SGEMM %.2f\n", label, time * 1e3, prefill / time, rate, rate / limit);
}

}  // namespace

int main() {
    const models::NemotronHConfiguration c = configuration();
    mx::ThreadPool& pool = mx::ThreadPool::shared();
    mx::ThreadPool single(1);
    const auto path = korvel::models::nemotronh::kernels::bestMambaPath();
    std::printf("Nemotron-H Mamba-2 scan, B 1, H %lld, P %lld, N %lld, G %lld, K %lld; %s kernel, %d threads\n",
                static_cast<long long>(c.mambaHeads), static_cast<long long>(c.mambaHeadDimensions), static_cast<long long>(c.stateSize),
                static_cast<long long>(c.groups), static_cast<long long>(c.convolutionKernel),
                path == korvel::models::nemotronh::kernels::MambaPath::avx2 ? "AVX2+FMA" : "scalar", pool.threadCount());

    const mx::Array prompt = randomArray({1, prefill, c.inputProjectionRows()}, -1, 1, 3);
    const mx::Array token = randomArray({1, 1, c.inputProjectionRows()}, -1, 1, 5);
    std::vector<Layer> layers;
    for (std::int64_t i = 0; i < mambaLayers; ++i) layers.push_back(layer(c, static_cast<unsigned>(10 * i + 7)));
    const std::vector<float> a(512 * 2560, 0.5f), b(2560 * 10240, 0.25f);
    std::vector<float> product(512 * 10240);
    std::vector<char> stream(256u << 20, 1);

    const auto scan = [&](const mx::Array& input, Layer& l, models::NemotronHScanForm form, mx::ThreadPool& on) {
        models::NemotronHScanOptions options;
        options.form = form;
        options.pool = &on;
        (void)models::nemotronHMambaScan(c, l.weights, input, l.history, l.state, options);
    };
    std::vector<double> gemmAll, gemmOne, chunked, chunkedOne, recurrent, recurrentOne, decode, read;
    for (int round = 0; round < rounds; ++round) {
        gemmAll.push_back(sgemmGflops(a, b, product, pool.threadCount()));
        gemmOne.push_back(sgemmGflops(a, b, product, 1));
        chunked.push_back(seconds([&] { scan(prompt, layers[0], models::NemotronHScanForm::chunked, pool); }, 2));
        chunkedOne.push_back(seconds([&] { scan(prompt, layers[0], models::NemotronHScanForm::chunked, single); }, 1));
        recurrent.push_back(seconds([&] { scan(prompt, layers[0], models::NemotronHScanForm::recurrent, pool); }, 2));
        recurrentOne.push_back(seconds([&] { scan(prompt, layers[0], models::NemotronHScanForm::recurrent, single); }, 1));
        decode.push_back(seconds([&] {
            for (Layer& l : layers) scan(token, l, models::NemotronHScanForm::recurrent, pool);
        }, 10) / mambaLayers);
        read.push_back(readBandwidth(stream));
    }
    const double sgemm = median(gemmAll), sgemmOne = median(gemmOne);
    const double flops = chunkedFlopsPerPosition(c, 256);
    const double stepFlops = recurrentFlopsPerPosition(c);
    std::printf("  OpenBLAS SGEMM [512 x 2560] . [2560 x 10240]: %.1f GFLOP/s all cores, %.1f GFLOP/s one thread\n", sgemm, sgemmOne);
    std::printf("  chunked form: %.2f MFLOP per position (chunks of 256); recurrence: %.2f MFLOP per position\n", flops / 1e6, stepFlops / 1e6);
    std::printf("Prefill of %lld positions, all cores\n", static_cast<long long>(prefill));
    report("chunked", median(chunked), flops, sgemm);
    report("recurrence", median(recurrent), stepFlops, sgemm);
    std::printf("Prefill of %lld positions, one thread (against one-thread SGEMM)\n", static_cast<long long>(prefill));
    report("chunked", median(chunkedOne), flops, sgemmOne);
    report("recurrence", median(recurrentOne), stepFlops, sgemmOne);
    std::printf("Chunked time over the recurrence's: %.2f all cores, %.2f one thread\n", median(chunked) / median(recurrent),
                median(chunkedOne) / median(recurrentOne));
    const double stepTime = median(decode);
    const double stateBytes = 4.0 * static_cast<double>(c.mambaHeads * c.mambaHeadDimensions * c.stateSize);
    std::printf("Decode: %.1f us per layer (%.2f ms per token through %lld layers); each state %.0f bytes read and written: %.1f GB/s of "
                "traffic, read-only stream %.1f GB/s (ratio %.2f)\n",
                stepTime * 1e6, stepTime * 1e3 * mambaLayers, static_cast<long long>(mambaLayers), stateBytes, 2 * stateBytes / stepTime / 1e9,
                median(read) / 1e9, 2 * stateBytes / stepTime / median(read));
    return 0;
}
