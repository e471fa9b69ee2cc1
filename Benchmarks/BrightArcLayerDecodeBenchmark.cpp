// One-token decode steps through four BrightArc decoder layers at the pinned widths (three linear-
// attention layers, then a full-attention layer), 4-bit g32 weights with bfloat16 scales and
// biases, 8-bit g64 router and shared gate, fusion level none: what the runtime runs. Each step's
// bytes come from the module tree (every parameter it reads, all but the unchosen experts, plus
// the cache it reads and writes); the limit is the read bandwidth of all threads measured in the
// same rounds. Prints medians of interleaved rounds, with all threads and with one: each ratio is
// the median of the per-round ratios (a round's step against that round's bandwidth), beside the
// spread over rounds, and the load average is printed before and after.
//
// Figures taken while other work runs on the machine are not evidence: the bandwidth measured
// in the same rounds falls far more than the steps slow (to about a fifth here, 22 GB/s against
// 101 GB/s quiet), which inflates the ratios. Quote ratios measured on a quiet machine.
// `--stages linear|full N` times the stages of one layer's step instead.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "ArrayBenchmarkSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"

namespace mx = korvel::mx;
namespace brightarc = korvel::brightarc;
namespace models = korvel::models;
using korvel::benchmarks::median;
using korvel::benchmarks::readBandwidth;
using korvel::benchmarks::seconds;

namespace {

constexpr int rounds = 9;
constexpr std::int64_t hidden = 2560;
constexpr std::int64_t streams = 4;

brightarc::Qwen4ExpTextConfiguration pinnedConfiguration() {
    const korvel::BrightArcPinnedModel& pin = korvel::BrightArcPinnedModel::production();
    using LayerType = brightarc::Qwen4ExpTextConfiguration::LayerType;
    brightarc::Qwen4ExpTextConfiguration text;
    text.hiddenSize = hidden;
    text.hcCount = streams;
    text.hcLowrank = 64;  // stand-in
    text.layerTypes = {LayerType::linearAttention, LayerType::linearAttention, LayerType::linearAttention, LayerType::fullAttention};
    text.numHiddenLayers = 4;
    text.numAttentionHeads = 16;  // stand-in
    text.numKeyValueHeads = pin.keyValueHeadCount;
    text.headDim = pin.headDimension;
    text.linearNumKeyHeads = 16;
    text.linearNumValueHeads = pin.linearValueHeadCount;
    text.linearKeyHeadDim = pin.linearKeyHeadDimension;
    text.linearValueHeadDim = pin.linearValueHeadDimension;
    text.linearConvKernelDim = pin.linearConvolutionKernel;
    text.numExperts = 512;
    text.numExpertsPerToken = 10;
    text.moeIntermediateSize = 512;           // stand-in
    text.sharedExpertIntermediateSize = 512;  // stand-in
    text.indexerBudget = 2048;                // stand-in
    text.indexerCompressRatio = 4;            // stand-in
    text.indexerHeadDim = pin.indexerHeadDimension;
    text.indexerKVHeads = pin.indexerKeyValueHeadCount;
    text.indexerNHeads = 16;  // stand-in
    text.outputGateType = "silu";
    return text;
}

// xorshift words, filled in parallel: 5 GB of weights are made in seconds.
void fillRandom(mx::Array& array, std::uint64_t seed, const std::function<void(std::uint64_t word, void* element)>& store) {
    const std::int64_t count = array.size();
    const std::size_t size = array.itemsize();
    auto* bytes = static_cast<char*>(array.mutable_data());
    mx::ThreadPool::shared().parallelFor(count, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
        std::uint64_t state = (seed ^ (static_cast<std::uint64_t>(begin) * 0x9E3779B97F4A7C15ull)) | 1;
        for (std::int64_t i = begin; i < end; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            store(state, bytes + static_cast<std::size_t>(i) * size);
        }
    });
}

mx::Array randomLike(const std::string& name, const mx::Array& placeholder, std::uint64_t seed) {
    const auto endsWith = [&](const char* suffix) {
        const std::string s(suffix);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    const auto uniform = [](std::uint64_t word, float low, float high) {
        return low + (high - low) * static_cast<float>(word >> 40) / static_cast<float>(1 << 24);
    };
    if (placeholder.dtype() == mx::uint32) {
        mx::Array packed = mx::Array::empty(placeholder.shape(), mx::uint32);
        fillRandom(packed, seed, [](std::uint64_t word, void* at) { *static_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(word); });
        return packed;
    }
    const bool floatParameter = endsWith("A_log") || endsWith("dt_bias");
    mx::Array values = mx::Array::empty(placeholder.shape(), floatParameter ? mx::float32 : mx::bfloat16);
    float low = -0.05f, high = 0.05f;
    if (endsWith(".scales")) low = 0.002f, high = 0.01f;
    if (endsWith(".biases")) low = -0.04f, high = -0.01f;
    if (endsWith("conv1d.weight")) low = -0.5f, high = 0.5f;
    if (endsWith("norm.weight") && name.find("linear_attn.norm") != std::string::npos) low = 0.9f, high = 1.1f;
    if (floatParameter) {
        fillRandom(values, seed, [&](std::uint64_t word, void* at) { *static_cast<float*>(at) = uniform(word, -1.0f, 1.0f); });
    } else {
        fillRandom(values, seed, [&](std::uint64_t word, void* at) {
            *static_cast<std::uint16_t*>(at) = mx::floatToBfloat16(uniform(word, low, high));
        });
    }
    return values;
}

struct Layer {
    std::unique_ptr<brightarc::Qwen4ExpDecoderLayer> module;
    double parameterBytes = 0;  // read by one step: all but the unchosen experts
};

Layer buildLayer(const brightarc::Qwen4ExpTextConfiguration& text, std::int64_t index,
                 std::shared_ptr<brightarc::Qwen4ExpMoEStageProfiler> profiler = nullptr) {
    const brightarc::Qwen4ExpQuantizationSpec fourBit(32, 4, mx::QuantizationMode::affine);
    Layer layer;
    layer.module = std::make_unique<brightarc::Qwen4ExpDecoderLayer>(text, index, std::nullopt, 1e-6f, fourBit, fourBit, nullptr,
                                                                     brightarc::Qwen4ExpFusionLevel::none, brightarc::Qwen4ExpLayerBenchAblation::none,
                                                                     profiler);
    mx::ParameterMap weights;
    std::uint64_t seed = 1000 * static_cast<std::uint64_t>(index + 1);
    double experts = 0, total = 0;
    for (const auto& [name, placeholder] : layer.module->parameters()) {
        weights[name] = randomLike(name, placeholder, ++seed);
        const double bytes = static_cast<double>(weights[name].nbytes());
        total += bytes;
        if (name.find("switch_mlp.") != std::string::npos) experts += bytes;
    }
    layer.module->update(weights);
    layer.parameterBytes = total - experts * static_cast<double>(text.numExperts - text.numExpertsPerToken) / static_cast<double>(text.numExperts);
    return layer;
}

std::shared_ptr<brightarc::Qwen4ExpQSAKVCache> sparseCache(const brightarc::Qwen4ExpTextConfiguration& text, std::int64_t positions) {
    auto cache = std::make_shared<brightarc::Qwen4ExpQSAKVCache>(4, text.indexerBudget, text.indexerCompressRatio);
    if (positions == 0) return cache;
    mx::Array keys = mx::Array::empty({1, text.numKeyValueHeads, positions, text.headDim}, mx::bfloat16);
    mx::Array values = mx::Array::empty(keys.shape(), mx::bfloat16);
    mx::Array indexer = mx::Array::empty({1, positions, text.indexerHeadDim}, mx::bfloat16);
    for (mx::Array* array : {&keys, &values, &indexer}) {
        fillRandom(*array, positions + array->size(), [](std::uint64_t word, void* at) {
            *static_cast<std::uint16_t*>(at) = mx::floatToBfloat16(static_cast<float>(static_cast<std::int64_t>(word >> 40) - (1 << 23)) / (1 << 23));
        });
    }
    cache->setState({keys, values, indexer, brightarc::Qwen4ExpMRoPE::textPositionIDs(positions, 0)});
    return cache;
}

// Attended keys of a one-token step after `cached` positions: every key while the budget covers
// the complete blocks, else the chosen blocks plus the query's own unfinished block.
double attendedKeys(const brightarc::Qwen4ExpTextConfiguration& text, std::int64_t cached) {
    const std::int64_t keys = cached + 1, c = text.indexerCompressRatio, blocks = keys / c, allowed = text.indexerBudget / c;
    if (blocks <= allowed) return static_cast<double>(keys);
    return static_cast<double>(allowed * c + (keys - blocks * c));
}

// Builds the layers and measures; `label` names the thread setting in the figures.
void measure(const char* label, bool allThreads, int roundCount) {
    const brightarc::Qwen4ExpTextConfiguration text = pinnedConfiguration();
    std::vector<Layer> layers;
    for (std::int64_t index = 0; index < 4; ++index) layers.push_back(buildLayer(text, index));
    double totalBytes = 0;
    for (const Layer& layer : layers) totalBytes += static_cast<double>(layer.module->parameterBytes());

    // Caches: the linear layers' recurrent and convolution state, the full layer's keys at three lengths.
    std::vector<std::shared_ptr<models::ArraysCache>> linearCaches;
    for (int i = 0; i < 3; ++i) linearCaches.push_back(std::make_shared<models::ArraysCache>(4));
    const std::vector<std::int64_t> lengths{0, 4096, 32768};
    std::vector<std::shared_ptr<brightarc::Qwen4ExpQSAKVCache>> sparse;
    for (const std::int64_t length : lengths) sparse.push_back(sparseCache(text, length));
    std::vector<char> stream(std::size_t{1} << 30, 1);

    std::mt19937 generator(7);
    std::vector<float> values(static_cast<std::size_t>(hidden * streams));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& value : values) value = normal(generator);
    mx::Array h = mx::astype(mx::Array(values, {1, 1, hidden * streams}), mx::bfloat16);
    const mx::Array ids(std::vector<std::int32_t>{1234}, {1, 1});
    // One step through the four layers; the full layer's cache is cut back to its length after it.
    const auto step = [&](std::size_t fullCache, std::vector<double>* linearTimes, double* fullTime) {
        for (int i = 0; i < 3; ++i) {
            const double t = seconds([&] { h = (*layers[i].module)(h, ids, {}, linearCaches[i].get()); });
            if (linearTimes) linearTimes->push_back(t);
        }
        const double t = seconds([&] { h = (*layers[3].module)(h, ids, {}, sparse[fullCache].get()); });
        sparse[fullCache]->trim(1);
        if (fullTime) *fullTime = t;
        h = mx::astype(mx::divide(h, mx::add(mx::max(mx::abs(h)), 1.0f)), mx::bfloat16);  // keeps the streams bounded
    };
    for (std::size_t c = 0; c < lengths.size(); ++c) step(c, nullptr, nullptr);  // warm-up: caches take buffers of their own

    std::vector<double> linear, full[3], read;
    for (int round = 0; round < roundCount; ++round) {
        for (std::size_t c = 0; c < lengths.size(); ++c) {
            double time = 0;
            step(c, c == 1 ? &linear : nullptr, &time);
            full[c].push_back(time);
        }
        read.push_back(readBandwidth(stream, allThreads));
    }

    // Each ratio is the median over rounds of a round's figure against that round's bandwidth.
    const auto spread = [](const std::vector<double>& ratios) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f (rounds %.2f to %.2f)", median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                      *std::max_element(ratios.begin(), ratios.end()));
        return std::string(text);
    };
    const double bandwidth = median(read);
    const double linearBytes = layers[0].parameterBytes + 2.0 * 4 * 48 * 128 * 128 + 2.0 * 2 * 3 * 10240;
    const double linearTime = median(linear);
    std::vector<double> linearRatios;
    for (std::size_t r = 0; r < read.size(); ++r) {
        const std::vector<double> round(linear.begin() + static_cast<std::ptrdiff_t>(3 * r), linear.begin() + static_cast<std::ptrdiff_t>(3 * r + 3));
        linearRatios.push_back(linearBytes / read[r] / median(round));
    }
    std::printf("%s (%.2f GB of weights in four layers; medians of %d interleaved rounds)\n", label, totalBytes / 1e9, roundCount);
    std::printf("  read bandwidth over 1 GiB: %.1f GB/s\n", bandwidth / 1e9);
    std::printf("  linear-attention step: %.0f bytes, %.3f ms, limit %.3f ms, ratio %s%s\n", linearBytes, linearTime * 1e3,
                linearBytes / bandwidth * 1e3, spread(linearRatios).c_str(), allThreads ? " (goal >= 0.7)" : "");
    std::vector<double> longOverShort;
    for (std::size_t r = 0; r < read.size(); ++r) longOverShort.push_back(full[2][r] / full[1][r]);
    for (std::size_t c = 0; c < lengths.size(); ++c) {
        const double cacheBytes = static_cast<double>(lengths[c]) * text.indexerHeadDim * 2 +
                                  attendedKeys(text, lengths[c]) * 2.0 * text.numKeyValueHeads * text.headDim * 2;
        const double bytes = layers[3].parameterBytes + cacheBytes;
        const double time = median(full[c]);
        std::vector<double> ratios;
        for (std::size_t r = 0; r < read.size(); ++r) ratios.push_back(bytes / read[r] / full[c][r]);
        std::printf("  full-attention step at %5lld cached: %.0f bytes, %.3f ms, limit %.3f ms, ratio %s%s\n",
                    static_cast<long long>(lengths[c]), bytes, time * 1e3, bytes / bandwidth * 1e3, spread(ratios).c_str(),
                    lengths[c] == 4096 && allThreads ? " (goal >= 0.6)" : "");
    }
    std::printf("  full-attention step at 32768 over 4096: %s%s\n", spread(longOverShort).c_str(), allThreads ? " (goal <= 1.5)" : "");
}

// `--stages linear|full N`: N steps of one layer on all threads (cached 4,096 positions for the
// full layer), each stage of the step timed on its own, medians beside the read bandwidth; then
// the experts' stages one by one (the stage profiler's path: each product on its own). Also a
// steady target for a profiler.
int stages(const std::string& kind, int steps) {
    const brightarc::Qwen4ExpTextConfiguration text = pinnedConfiguration();
    const bool linearKind = kind != "full";
    auto profiler = std::make_shared<brightarc::Qwen4ExpMoEStageProfiler>();
    Layer layer = buildLayer(text, linearKind ? 0 : 3);
    Layer profiled = buildLayer(text, 1, profiler);
    brightarc::Qwen4ExpDecoderLayer& module = *layer.module;
    auto linearCache = std::make_shared<models::ArraysCache>(4);
    auto fullCache = sparseCache(text, 4096);
    std::vector<char> stream(std::size_t{1} << 30, 1);
    std::mt19937 generator(7);
    std::vector<float> values(static_cast<std::size_t>(hidden * streams));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& value : values) value = normal(generator);
    const mx::Array h = mx::astype(mx::Array(values, {1, 1, hidden * streams}), mx::bfloat16);
    const mx::Array ids(std::vector<std::int32_t>{1234}, {1, 1});
    const char* names[] = {"attention hyper-connection", "attention branch", "inject", "experts hyper-connection", "experts", "inject", "whole layer"};
    constexpr int stageCount = 7;
    std::vector<double> times[stageCount];
    std::vector<double> read;
    const std::string load = korvel::benchmarks::loadAverage();
    for (int i = 0; i < steps; ++i) {
        brightarc::Qwen4ExpGatedResidualOutput attention, experts;
        mx::Array branch, after, routed, out;
        times[0].push_back(seconds([&] { attention = module.attnHyperConnection()(h); }));
        times[1].push_back(seconds([&] {
            branch = linearKind ? (*module.linearAttn())(attention.mixedInput, {}, linearCache.get())
                                : (*module.selfAttn())(attention.mixedInput, fullCache.get(), {}, {});
        }));
        times[2].push_back(seconds([&] { after = brightarc::Qwen4ExpDecoderLayer::inject(branch, attention.original, attention.injectionWeights); }));
        times[3].push_back(seconds([&] { experts = module.mlpHyperConnection()(after); }));
        times[4].push_back(seconds([&] { routed = module.mlp()(experts.mixedInput); }));
        times[5].push_back(seconds([&] { out = brightarc::Qwen4ExpDecoderLayer::inject(routed, experts.original, experts.injectionWeights); }));
        if (!linearKind) fullCache->trim(1);
        times[6].push_back(seconds([&] { out = linearKind ? module(h, ids, {}, linearCache.get()) : module(h, ids, {}, fullCache.get()); }));
        if (!linearKind) fullCache->trim(1);
        (void)profiled.module->mlp()(experts.mixedInput);
        if (i % 50 == 0) read.push_back(readBandwidth(stream, true));
    }
    const double bandwidth = median(read);
    std::printf("%s layer, %d steps, all threads, read bandwidth %.1f GB/s; load average before %s, after %s\n", linearKind ? "linear" : "full",
                steps, bandwidth / 1e9, load.c_str(), korvel::benchmarks::loadAverage().c_str());
    for (int stage = 0; stage < stageCount; ++stage) std::printf("  %-28s %.3f ms\n", names[stage], median(times[stage]) * 1e3);
    std::printf("  parameters read by a step: %.0f bytes, %.3f ms at the read bandwidth\n", layer.parameterBytes,
                layer.parameterBytes / bandwidth * 1e3);
    std::printf("experts, stage by stage (means)\n");
    for (const std::string& stage : profiler->stageOrder()) {
        std::printf("  %-28s %.3f ms\n", stage.c_str(), profiler->totalSeconds().at(stage) / static_cast<double>(profiler->callCount()) * 1e3);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--stages") return stages(argv[2], std::atoi(argv[3]));
    std::printf("Load average before: %s\n", korvel::benchmarks::loadAverage().c_str());
    std::printf("BrightArc decode step through four layers (linear x3, full), hidden %lld, %lld streams, 512 experts top 10,\n"
                "4-bit g32 weights with bfloat16 scales and biases, 8-bit g64 router and shared gate, fusion level none;\n"
                "stand-ins: 16 attention and indexer heads, expert and shared widths 512, hc_lowrank 64, budget 2048, ratio 4.\n",
                static_cast<long long>(hidden), static_cast<long long>(streams));
    std::fflush(stdout);
    // One thread first, in a child whose array pool is made with one thread; the parent has not
    // made its pool yet, and holds no weights while the child does.
    const pid_t child = fork();
    if (child == 0) {
        setenv("KORVEL_ARRAY_THREADS", "1", 1);
        measure("One thread", false, 3);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    measure("All threads", true, rounds);
    std::printf("Load average after: %s\n", korvel::benchmarks::loadAverage().c_str());
    return 0;
}
