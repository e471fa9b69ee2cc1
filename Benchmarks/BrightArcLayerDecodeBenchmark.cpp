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
#include <map>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "ArrayBenchmarkSupport.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Kernels/AttentionKernels.h"
#include "KORVELArray/Kernels/QuantizedDecodeWide.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaNetDecode.h"
#include "KORVELBrightArcNative/Qwen4ExpLinearFusion.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAMask.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNormGated.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELModels/GatedDeltaUpdate.h"

namespace mx = korvel::mx;
namespace brightarc = korvel::brightarc;
namespace models = korvel::models;
using korvel::benchmarks::median;
using korvel::benchmarks::readBandwidth;
using korvel::benchmarks::seconds;

namespace {

// Used for the all-threads pass only; the one-thread child in main asks for 3 rounds, since its
// steps take longer.
constexpr int rounds = 9;
constexpr std::int64_t hidden = 2560;
constexpr std::int64_t streams = 4;

// Mixes values read from the pinned model with literals for the rest. Both the round benchmark and
// the stage timings build their layers from it, so figures from the two modes describe the same
// shapes.
brightarc::Qwen4ExpTextConfiguration pinnedConfiguration() {
    const korvel::BrightArcPinnedModel& pin = korvel::BrightArcPinnedModel::production();
    using LayerType = brightarc::Qwen4ExpTextConfiguration::LayerType;
    brightarc::Qwen4ExpTextConfiguration text;
    text.hiddenSize = hidden;
    text.hcCount = streams;
    text.hcLowrank = 64;  // stand-in
    // The order is relied on by index: measure times layers 0 to 2 as linear and layer 3 as full,
    // and stages builds layer 0 or layer 3 for the kind asked for.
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
    // With 512 experts and 10 chosen, buildLayer counts 10/512, about 2%, of the experts' bytes as
    // read by a step.
    text.numExpertsPerToken = 10;
    text.moeIntermediateSize = 512;           // stand-in
    text.sharedExpertIntermediateSize = 512;  // stand-in
    // 2048 tokens at 4 per block allow 512 blocks. The caches of 4,096 and 32,768 positions are
    // past that, so their steps choose blocks, while the empty cache attends to all it has.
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
    // The elements are written straight into the array's buffer by index, so the array has to be a
    // fresh contiguous one, as Array::empty gives the callers here. The callback gets the raw
    // 64-bit word and the element's address, and must write exactly one element of the array's own
    // type.
    const std::int64_t count = array.size();
    const std::size_t size = array.itemsize();
    auto* bytes = static_cast<char*>(array.mutable_data());
    mx::ThreadPool::shared().parallelFor(count, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
        // Each piece of the range starts its own generator from the seed and its first index, so
        // threads share no state. The values therefore depend on where the pool cuts the range.
        // The final "| 1" keeps the state from being zero, from which xorshift would give zeros
        // for ever.
        std::uint64_t state = (seed ^ (static_cast<std::uint64_t>(begin) * 0x9E3779B97F4A7C15ull)) | 1;
        for (std::int64_t i = begin; i < end; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            store(state, bytes + static_cast<std::size_t>(i) * size);
        }
    });
}

// Makes a parameter of the placeholder's shape. A uint32 placeholder is taken as packed quantized
// codes; anything else gets float values whose type and range are picked by the end of its name,
// so a renamed parameter falls back to bfloat16 between -0.05 and 0.05.
mx::Array randomLike(const std::string& name, const mx::Array& placeholder, std::uint64_t seed) {
    const auto endsWith = [&](const char* suffix) {
        const std::string s(suffix);
        // The length test has to come first: for a name shorter than the suffix the unsigned
        // subtraction would wrap and compare would throw.
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    const auto uniform = [](std::uint64_t word, float low, float high) {
        // The top 24 bits of the word fit a float exactly. A value of 2^23 out of 2^24 lands in
        // the middle of the range, so -0.05 to 0.05 gives 0 there.
        return low + (high - low) * static_cast<float>(word >> 40) / static_cast<float>(1 << 24);
    };
    if (placeholder.dtype() == mx::uint32) {
        mx::Array packed = mx::Array::empty(placeholder.shape(), mx::uint32);
        // Any bit pattern is a valid run of packed codes, so the low 32 bits of the word go in as
        // they are.
        fillRandom(packed, seed, [](std::uint64_t word, void* at) { *static_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(word); });
        return packed;
    }
    // These two are made as float32 and the rest as bfloat16. The choice has to agree with the
    // store callback below, which writes four bytes per element in one case and two in the other.
    const bool floatParameter = endsWith("A_log") || endsWith("dt_bias");
    mx::Array values = mx::Array::empty(placeholder.shape(), floatParameter ? mx::float32 : mx::bfloat16);
    float low = -0.05f, high = 0.05f;
    // Affine codes decode as code * scale + bias. With scale 0.005 and bias -0.025, the 4-bit
    // codes 0 to 15 span -0.025 to 0.05, so decoded weights stay small and lie on both sides of
    // zero.
    if (endsWith(".scales")) low = 0.002f, high = 0.01f;
    if (endsWith(".biases")) low = -0.04f, high = -0.01f;
    if (endsWith("conv1d.weight")) low = -0.5f, high = 0.5f;
    // Both tests are needed: the suffix alone would also match the other norms' weights, which
    // keep the default range. Only the linear branch's gated norm gets weights near one.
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

// Holds the module by pointer, so a Layer can move into a vector without moving the module itself.
struct Layer {
    std::unique_ptr<brightarc::Qwen4ExpDecoderLayer> module;
    double parameterBytes = 0;  // read by one step: all but the unchosen experts
};

// Builds the module, then replaces each of its parameters with random values of the same shape
// while adding up the bytes. A profiler is passed only by stages, for the layer whose experts are
// timed product by product.
Layer buildLayer(const brightarc::Qwen4ExpTextConfiguration& text, std::int64_t index,
                 std::shared_ptr<brightarc::Qwen4ExpMoEStageProfiler> profiler = nullptr) {
    const brightarc::Qwen4ExpQuantizationSpec fourBit(32, 4, mx::QuantizationMode::affine);
    Layer layer;
    layer.module = std::make_unique<brightarc::Qwen4ExpDecoderLayer>(text, index, std::nullopt, 1e-6f, fourBit, fourBit, nullptr,
                                                                     brightarc::Qwen4ExpFusionLevel::none, brightarc::Qwen4ExpLayerBenchAblation::none,
                                                                     profiler);
    mx::ParameterMap weights;
    // Layer 0 counts up from 1000, layer 1 from 2000 and so on, and the seed goes up by one per
    // parameter, so a layer built twice in the same way gets the same seeds.
    std::uint64_t seed = 1000 * static_cast<std::uint64_t>(index + 1);
    double experts = 0, total = 0;
    for (const auto& [name, placeholder] : layer.module->parameters()) {
        weights[name] = randomLike(name, placeholder, ++seed);
        // Counted on the generated array rather than on the placeholder, so the size follows the
        // element type that randomLike chose.
        const double bytes = static_cast<double>(weights[name].nbytes());
        total += bytes;
        // Names holding "switch_mlp." are the experts' weights, stored for all 512 together. They
        // are summed apart because a step reads only the chosen part of them.
        if (name.find("switch_mlp.") != std::string::npos) experts += bytes;
    }
    layer.module->update(weights);
    // Takes away the share of the experts that a token does not use: (512 - 10) / 512 of their
    // bytes. For 1,024 MB of experts, 1,004 MB go and 20 MB stay.
    layer.parameterBytes = total - experts * static_cast<double>(text.numExperts - text.numExpertsPerToken) / static_cast<double>(text.numExperts);
    return layer;
}

// Fills the cache to a given length by setting its state directly, so a cache of 32,768 positions
// needs no steps to be run. The contents are random; the shapes, types and length are what the
// timed steps depend on.
std::shared_ptr<brightarc::Qwen4ExpQSAKVCache> sparseCache(const brightarc::Qwen4ExpTextConfiguration& text, std::int64_t positions) {
    auto cache = std::make_shared<brightarc::Qwen4ExpQSAKVCache>(4, text.indexerBudget, text.indexerCompressRatio);
    // For length zero the new cache is returned as made, with no arrays of zero length set in it.
    if (positions == 0) return cache;
    mx::Array keys = mx::Array::empty({1, text.numKeyValueHeads, positions, text.headDim}, mx::bfloat16);
    mx::Array values = mx::Array::empty(keys.shape(), mx::bfloat16);
    // One indexer key per position with no axis for heads, unlike the keys and values. This is why
    // measure counts its bytes as positions times the indexer's head width.
    mx::Array indexer = mx::Array::empty({1, positions, text.indexerHeadDim}, mx::bfloat16);
    for (mx::Array* array : {&keys, &values, &indexer}) {
        // The top 24 bits less 2^23, over 2^23, run from -1 to just under 1 before rounding to
        // bfloat16; a value of 2^23 gives 0.
        fillRandom(*array, positions + array->size(), [](std::uint64_t word, void* at) {
            *static_cast<std::uint16_t*>(at) = mx::floatToBfloat16(static_cast<float>(static_cast<std::int64_t>(word >> 40) - (1 << 23)) / (1 << 23));
        });
    }
    // The state is read by position: keys, values, indexer keys, then the position ids, which
    // start at 0 and so match a text that was cached from its beginning.
    cache->setState({keys, values, indexer, brightarc::Qwen4ExpMRoPE::textPositionIDs(positions, 0)});
    return cache;
}

// Attended keys of a one-token step after `cached` positions: every key while the budget covers
// the complete blocks, else the chosen blocks plus the query's own unfinished block.
double attendedKeys(const brightarc::Qwen4ExpTextConfiguration& text, std::int64_t cached) {
    // The new token counts as a key too. With 4,096 cached there are 4,097 keys and 1,024 complete
    // blocks against 512 allowed, so 512 * 4 + 1 = 2,049 keys are attended. With 32,768 cached it
    // is 2,049 again, and with none cached it is 1.
    const std::int64_t keys = cached + 1, c = text.indexerCompressRatio, blocks = keys / c, allowed = text.indexerBudget / c;
    if (blocks <= allowed) return static_cast<double>(keys);
    return static_cast<double>(allowed * c + (keys - blocks * c));
}

// Builds the layers and measures; `label` names the thread setting in the figures.
void measure(const char* label, bool allThreads, int roundCount) {
    // Layers, caches and the bandwidth buffer are all made inside the call and freed at its end,
    // so main can run it once in the child and once in the parent with nothing shared between
    // them.
    const brightarc::Qwen4ExpTextConfiguration text = pinnedConfiguration();
    std::vector<Layer> layers;
    for (std::int64_t index = 0; index < 4; ++index) layers.push_back(buildLayer(text, index));
    double totalBytes = 0;
    // The module's own total, with all 512 experts in it, is for the heading only. The limits
    // below use Layer::parameterBytes, which leaves the unchosen experts out.
    for (const Layer& layer : layers) totalBytes += static_cast<double>(layer.module->parameterBytes());

    // Caches: the linear layers' recurrent and convolution state, the full layer's keys at three lengths.
    std::vector<std::shared_ptr<models::ArraysCache>> linearCaches;
    // Each linear layer gets a cache of its own because its recurrent state carries over from step
    // to step.
    for (int i = 0; i < 3; ++i) linearCaches.push_back(std::make_shared<models::ArraysCache>(4));
    // The positions in this list are used by number below: entry 1 is where the linear layers are
    // timed, and entries 2 and 1 form the long-over-short ratio. The array full[3] has to hold as
    // many entries as this list.
    const std::vector<std::int64_t> lengths{0, 4096, 32768};
    std::vector<std::shared_ptr<brightarc::Qwen4ExpQSAKVCache>> sparse;
    for (const std::int64_t length : lengths) sparse.push_back(sparseCache(text, length));
    // Writing ones to the whole gibibyte makes the system back each page with real memory before
    // its reading is timed.
    std::vector<char> stream(std::size_t{1} << 30, 1);

    // The fixed seed gives the one-thread and the all-threads runs the same starting input.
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
        // Done outside the timed call. Without it the cache would grow by one position per round,
        // and later rounds would measure a longer cache than the one reported.
        sparse[fullCache]->trim(1);
        if (fullTime) *fullTime = t;
        // Dividing by the largest magnitude plus one keeps the result below 1: a peak of 7 becomes
        // 7/8. The plus one also keeps an all-zero h from dividing by zero. The cast gives the
        // next step bfloat16 input again.
        h = mx::astype(mx::divide(h, mx::add(mx::max(mx::abs(h)), 1.0f)), mx::bfloat16);  // keeps the streams bounded
    };
    for (std::size_t c = 0; c < lengths.size(); ++c) step(c, nullptr, nullptr);  // warm-up: caches take buffers of their own

    // Per round, linear gains three entries while each full[c] and read gain one. The ratios below
    // rely on this to find the entries of round r.
    std::vector<double> linear, full[3], read;
    for (int round = 0; round < roundCount; ++round) {
        for (std::size_t c = 0; c < lengths.size(); ++c) {
            double time = 0;
            // The linear layers run for each of the three cache lengths, but their times are kept
            // only for the second, so a round adds three linear times and not nine.
            step(c, c == 1 ? &linear : nullptr, &time);
            full[c].push_back(time);
        }
        // Read once in each round, right after that round's steps, so a slow spell on the machine
        // tends to touch both sides of the round's ratio.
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
    // Layer 0 stands for all three linear layers, whose parameters have the same shapes. The state
    // is 48 * 128 * 128 floats of 4 bytes, read and written, 6,291,456 bytes. The convolution
    // window is 3 positions of 10,240 two-byte channels, also both ways, 122,880 bytes. These are
    // literals, so they have to follow any change to the pinned head counts, widths or kernel.
    const double linearBytes = layers[0].parameterBytes + 2.0 * 4 * 48 * 128 * 128 + 2.0 * 2 * 3 * 10240;
    const double linearTime = median(linear);
    std::vector<double> linearRatios;
    for (std::size_t r = 0; r < read.size(); ++r) {
        // Takes the three linear times of round r: for r = 2 these are entries 6, 7 and 8.
        const std::vector<double> round(linear.begin() + static_cast<std::ptrdiff_t>(3 * r), linear.begin() + static_cast<std::ptrdiff_t>(3 * r + 3));
        // Bytes over bandwidth is the least time in which memory could deliver them, and dividing
        // by the measured time gives the share of that limit reached. For 300 MB at 100 GB/s the
        // limit is 3 ms, so a 4 ms step scores 0.75.
        linearRatios.push_back(linearBytes / read[r] / median(round));
    }
    std::printf("%s (%.2f GB of weights in four layers; medians of %d interleaved rounds)\n", label, totalBytes / 1e9, roundCount);
    std::printf("  read bandwidth over 1 GiB: %.1f GB/s\n", bandwidth / 1e9);
    // The limit printed here comes from the median bandwidth, while the ratio is the median of
    // per-round ratios, so dividing the printed limit by the printed time need not give exactly
    // the printed ratio.
    std::printf("  linear-attention step: %.0f bytes, %.3f ms, limit %.3f ms, ratio %s%s\n", linearBytes, linearTime * 1e3,
                linearBytes / bandwidth * 1e3, spread(linearRatios).c_str(), allThreads ? " (goal >= 0.7)" : "");
    std::vector<double> longOverShort;
    // Both lengths attend to 2,049 keys, so what grows between them is mainly the indexer's work
    // over the cached positions.
    for (std::size_t r = 0; r < read.size(); ++r) longOverShort.push_back(full[2][r] / full[1][r]);
    for (std::size_t c = 0; c < lengths.size(); ++c) {
        // The first term is one two-byte indexer key for each cached position, since block scores
        // are computed over them all. The second is the attended keys only: the first factor of 2
        // stands for keys and values, the last for bytes per element.
        const double cacheBytes = static_cast<double>(lengths[c]) * text.indexerHeadDim * 2 +
                                  attendedKeys(text, lengths[c]) * 2.0 * text.numKeyValueHeads * text.headDim * 2;
        const double bytes = layers[3].parameterBytes + cacheBytes;
        const double time = median(full[c]);
        std::vector<double> ratios;
        // Divides within a round here too, so a round slowed by other work is compared with its
        // own bandwidth.
        for (std::size_t r = 0; r < read.size(); ++r) ratios.push_back(bytes / read[r] / full[c][r]);
        std::printf("  full-attention step at %5lld cached: %.0f bytes, %.3f ms, limit %.3f ms, ratio %s%s\n",
                    static_cast<long long>(lengths[c]), bytes, time * 1e3, bytes / bandwidth * 1e3, spread(ratios).c_str(),
                    lengths[c] == 4096 && allThreads ? " (goal >= 0.6)" : "");
    }
    std::printf("  full-attention step at 32768 over 4096: %s%s\n", spread(longOverShort).c_str(), allThreads ? " (goal <= 1.5)" : "");
}

// The operations inside one layer's branches, each timed on its own over `steps` steps with the
// module's own weights (medians): the products, the kernels between them, and for the full layer
// the indexer's mask and the attention over the cache (4,096 positions, cut back after each step).
void printBranchOperations(brightarc::Qwen4ExpDecoderLayer& module, bool linearKind, const mx::Array& h,
                           brightarc::Qwen4ExpQSAKVCache& fullCache, int steps) {
    std::map<std::string, std::vector<double>> times;
    // The map sorts by name; this list keeps the order in which operations first ran, which is the
    // order they are printed in.
    std::vector<std::string> order;
    // Read past between timings that want their operands out of cache, as in a step, where the
    // experts' weights pass through.
    std::vector<char> past(64 << 20, 1);
    // Storing the sum in a volatile makes the result observable, so the compiler cannot drop the
    // reading loop.
    volatile long pastSum = 0;
    const auto readPast = [&] {
        long sum = 0;
        // One byte in every 64 is enough to bring in a whole 64-byte cache line, so 64 MiB takes
        // 1,048,576 reads.
        for (std::size_t at = 0; at < past.size(); at += 64) sum += past[at];
        pastSum = pastSum + sum;
    };
    std::vector<double> mergedWhereTheyFinish[2];  // warm, cold
    std::vector<double> listedVectorOverScalar;
    std::vector<double> thresholdOverSorted;
    // Adds one time per call under the given name. The ratio lines after the loop look the lists
    // up by the same strings and pair them by step, so a name changed here has to be changed there
    // as well.
    const auto timed = [&](const std::string& name, auto&& computation) {
        if (times.count(name) == 0) order.push_back(name);
        times[name].push_back(seconds(computation));
    };
    // The path has to name an mx::Linear: for any other module the cast gives null, and the
    // callers use the result directly.
    const auto linear = [&](const std::string& path) { return std::dynamic_pointer_cast<mx::Linear>(module.module(path)); };
    const std::string hc = "attn_hyper_connection.";
    // Computed once, so each step's products work on the same input and differ in timing only.
    const mx::Array x = module.attnHyperConnection()(h).mixedInput;
    const mx::Array rank = mx::zeros({1, 1, linear(hc + "input_mix_weight_up")->inputDimensions()}, mx::bfloat16);
    // Kept outside the loop because the gated delta step updates it in place, as the layer's own
    // recurrent state would be over successive tokens.
    mx::Array state = mx::zeros({1, 48, 128, 128}, mx::float32);
    for (int i = 0; i < steps; ++i) {
        timed("hyper-connection: down and inject products", [&] {
            (void)brightarc::qwen4ExpSharedInputProducts(h, {linear(hc + "input_mix_weight_down").get(), linear(hc + "block_inject_weight").get()});
        });
        timed("hyper-connection: up product", [&] { (void)(*linear(hc + "input_mix_weight_up"))(rank); });
        timed("hyper-connection: up product, four-row blocks", [&] {
            // This switch holds for the whole process, so it is set back right after the product.
            // Left off, the later timings would run on four-row blocks without saying so.
            mx::kernels::quantized::allowShortRowDecode(false);
            (void)(*linear(hc + "input_mix_weight_up"))(rank);
            mx::kernels::quantized::allowShortRowDecode(true);
        });
        if (linearKind) {
            const std::string at = "linear_attn.";
            auto& attention = *module.linearAttn();
            std::vector<mx::Array> in;
            timed("input products (qkv, z, b, a)", [&] {
                in = brightarc::qwen4ExpSharedInputProducts(
                    x, {linear(at + "in_proj_qkv").get(), linear(at + "in_proj_z").get(), linear(at + "in_proj_b").get(), linear(at + "in_proj_a").get()});
            });
            // The earlier positions that a kernel needs: its size less one. Joined with the new
            // position they fill the kernel exactly once, which gives the single output position
            // that the reshapes below expect.
            const mx::Array window = mx::zeros({1, attention.convKernelSize() - 1, attention.convDim()}, mx::bfloat16);
            mx::Array activated;
            timed("convolution and SiLU", [&] {
                activated = mx::silu((*std::dynamic_pointer_cast<mx::Conv1d>(module.module(at + "conv1d")))(mx::concatenate({window, in[0]}, 1)));
            });
            // The numbers are cut points and not sizes: queries up to keyDim, keys up to twice
            // that, values in all that remains.
            const std::vector<mx::Array> parts = mx::split(activated, {attention.keyDim(), 2 * attention.keyDim()}, -1);
            const auto heads = [&](const mx::Array& a, std::int64_t count, std::int64_t width) { return mx::reshape(a, {1, 1, count, width}); };
            // Scales each vector to unit length: {3, 4} has a square sum of 25 and becomes about
            // {0.6, 0.8}. The 1e-6 under the root keeps an all-zero vector at zero instead of
            // dividing by zero.
            const auto normalised = [](const mx::Array& v) { return mx::multiply(v, mx::rsqrt(mx::add(mx::sum(mx::square(v), -1, true), 1e-6f))); };
            mx::Array q, k;
            timed("query and key normalisation", [&] {
                q = normalised(heads(parts[0], attention.numKeyHeads(), attention.keyHeadDim()));
                k = normalised(heads(parts[1], attention.numKeyHeads(), attention.keyHeadDim()));
            });
            mx::Array o;
            timed("gated delta step (state in place)", [&] {
                // The products were made in the order qkv, z, b, a, and the update takes a (in[3])
                // before b (in[2]). The same order is kept in the fused step's inputs below.
                o = models::gatedDeltaUpdateInPlace(q, k, heads(parts[2], attention.numValueHeads(), attention.valueHeadDim()), in[3], in[2],
                                                    attention.parameter("A_log"), attention.parameter("dt_bias"), state, {});
            });
            mx::Array y;
            // The update's output is normalised while in[1], the z product, goes in beside it as
            // the gate, cut into the same heads.
            timed("gated norm", [&] {
                y = (*std::dynamic_pointer_cast<brightarc::Qwen4ExpRMSNormGated>(module.module(at + "norm")))(
                    heads(o, attention.numValueHeads(), attention.valueHeadDim()), heads(in[1], attention.numValueHeads(), attention.valueHeadDim()));
            });
            timed("output product", [&] { (void)(*linear(at + "out_proj"))(mx::reshape(mx::astype(y, mx::bfloat16), {1, 1, attention.valueDim()})); });
            const auto& norm = *std::dynamic_pointer_cast<brightarc::Qwen4ExpRMSNormGated>(module.module(at + "norm"));
            // Gathers by position what the separate operations above used: the raw products, the
            // window, the weights and the sizes. The one fused call then covers the convolution,
            // the normalisation, the delta step and the gated norm, so its time is to be set
            // against the sum of those four.
            brightarc::Qwen4ExpGatedDeltaDecodeInputs step{in[0], in[1], in[3], in[2], window, module.module(at + "conv1d")->parameter("weight"),
                                                           attention.parameter("A_log"), attention.parameter("dt_bias"), norm.parameter("weight"),
                                                           norm.eps(), false, attention.numKeyHeads(), attention.keyHeadDim(),
                                                           attention.numValueHeads(), attention.valueHeadDim()};
            timed("fused step: convolution to gated norm", [&] { (void)brightarc::qwen4ExpGatedDeltaDecodeStep(step, state); });
        } else {
            const std::string at = "self_attn.";
            auto& attention = *module.selfAttn();
            std::vector<mx::Array> in;
            timed("input products (q, k, v, indexer)", [&] {
                in = brightarc::qwen4ExpSharedInputProducts(
                    x, {linear(at + "q_proj").get(), linear(at + "k_proj").get(), linear(at + "v_proj").get(), &attention.indexer().projection()});
            });
            // Taken before the cache is updated, so it is the position of the token about to be
            // added. The trim at the end of the step makes it the same for each step.
            const mx::Array positions = brightarc::Qwen4ExpMRoPE::textPositionIDs(1, fullCache.offset());
            {
                const std::int64_t h = attention.numAttentionHeads(), kv = attention.numKeyValueHeads(), d = attention.headDim();
                mx::Array q, k;
                timed("query and key norms", [&] {
                    // The query product is twice as wide as the heads need. The first half of each
                    // head is the query, and the second half feeds the output gate timed further
                    // down.
                    q = (*std::dynamic_pointer_cast<brightarc::Qwen4ExpRMSNorm>(module.module(at + "q_norm")))(
                        mx::split(mx::reshape(in[0], {1, 1, h, 2 * d}), 2, -1)[0]);
                    k = (*std::dynamic_pointer_cast<brightarc::Qwen4ExpRMSNorm>(module.module(at + "k_norm")))(mx::reshape(in[1], {1, 1, kv, d}));
                });
                timed("rotary embedding (queries and keys)", [&] {
                    (void)mx::astype(attention.rotaryEmbedding().apply(mx::swapaxes(q, 1, 2), positions), mx::bfloat16);
                    (void)mx::astype(attention.rotaryEmbedding().apply(mx::swapaxes(k, 1, 2), positions), mx::bfloat16);
                });
                // Does the work of the two timings above on the same inputs in one call each for
                // queries and keys. After the loop its time is divided by the sum of those two,
                // step by step.
                timed("query and key norms with the rotary, one pass", [&] {
                    const auto& qn = *std::dynamic_pointer_cast<brightarc::Qwen4ExpRMSNorm>(module.module(at + "q_norm"));
                    const auto& kn = *std::dynamic_pointer_cast<brightarc::Qwen4ExpRMSNorm>(module.module(at + "k_norm"));
                    (void)attention.rotaryEmbedding().applyNormed(mx::split(mx::reshape(in[0], {1, 1, h, 2 * d}), 2, -1)[0], qn.appliedWeight(), qn.eps(),
                                                                  positions);
                    (void)attention.rotaryEmbedding().applyNormed(mx::reshape(in[1], {1, 1, kv, d}), kn.appliedWeight(), kn.eps(), positions);
                });
                // A zero array of the right shape takes the place of the attention output, which
                // is not computed yet at this point.
                timed("output gate", [&] {
                    (void)mx::multiply(mx::zeros({1, 1, h * d}, mx::bfloat16),
                                       mx::sigmoid(mx::reshape(mx::split(mx::reshape(in[0], {1, 1, h, 2 * d}), 2, -1)[1], {1, 1, h * d})));
                });
            }
            // Stays empty when the indexer gives no mask. The key-listing comparison is then
            // skipped and the attention runs without a mask array.
            std::optional<mx::Array> sparse;
            timed("indexer mask", [&] {
                sparse = attention.indexer().makeMaskFromProjected(attention.indexer().reshapeProjection(in[3]), positions, &fullCache,
                                                                   fullCache.compressRatio(), fullCache.budget());
            });
            {
                const auto& indexer = attention.indexer();
                mx::Array queries, scores;
                timed("  indexer: queries' norm and rotary", [&] {
                    queries = indexer.rope().apply(indexer.split(indexer.reshapeProjection(in[3])).first, positions);
                });
                timed("  indexer: queries' norm with the rotary, one pass", [&] {
                    // The slice keeps all rows but the last on axis 2 as the queries, so the norm
                    // and the rotary run on those alone.
                    const mx::Array projected = indexer.reshapeProjection(in[3]);
                    const auto& norm = *std::dynamic_pointer_cast<brightarc::Qwen4ExpRMSNorm>(module.module(at + "indexer.q_layernorm"));
                    (void)indexer.rope().applyNormed(mx::slice(projected, {0, 0, 0, 0}, {1, 1, projected.shape(2) - 1, projected.shape(3)}),
                                                     norm.appliedWeight(), norm.eps(), positions);
                });
                // Taken after the mask call, so the views show the cache as that call left it.
                // Reading through them needs a cache that holds positions, which stages ensures by
                // filling it with 4,096.
                const mx::Array keys = *fullCache.indexerKeysView(), keyPositions = *fullCache.indexerPositionsView();
                timed("  indexer: block scores", [&] { scores = indexer.blockScoresOfRawKeys(queries, keys, keyPositions, fullCache.compressRatio()); });
                timed("  indexer: token mask from scores", [&] {
                    (void)brightarc::Qwen4ExpQSAMask::tokenMaskFromScores(scores, keys.shape(1), fullCache.budget(), fullCache.compressRatio(),
                                                                          fullCache.offset());
                });
                // Blocks chosen by the last kept score over a partial sort of their indices, in alternating order.
                double time[2];
                for (int k = 0; k < 2; ++k) {
                    // Swaps the order from step to step: on even i the threshold goes first, on
                    // odd i the sort does. Whatever the first run leaves in cache thus favours
                    // each side equally often. The pair loops below use the same expression.
                    const bool byThreshold = (k == 0) == (i % 2 == 0);
                    brightarc::Qwen4ExpQSAMask::allowSelectionByThreshold(byThreshold);
                    time[byThreshold ? 1 : 0] = seconds([&] {
                        (void)brightarc::Qwen4ExpQSAMask::tokenMaskFromScores(scores, keys.shape(1), fullCache.budget(), fullCache.compressRatio(),
                                                                              fullCache.offset());
                    });
                    // The threshold is the setting that the other timings expect, so it is
                    // restored after each run, whichever side ran.
                    brightarc::Qwen4ExpQSAMask::allowSelectionByThreshold(true);
                }
                thresholdOverSorted.push_back(time[1] / time[0]);
            }
            if (sparse) {
                // The mask's allowed keys listed sixteen at a time over one at a time, in alternating order.
                const auto* allowed = static_cast<const std::uint8_t*>(sparse->raw_data());
                // Sized for the case where each key is allowed, plus the slack the listing kernels
                // ask for past the end. It is allocated outside the timed calls.
                std::vector<std::int32_t> listed(static_cast<std::size_t>(sparse->size() + mx::kernels::fast::listSlack));
                double time[2];
                for (int k = 0; k < 2; ++k) {
                    const bool vector = (k == 0) == (i % 2 == 0);
                    time[vector ? 1 : 0] = seconds([&] {
                        (void)(vector ? mx::kernels::fast::listAllowedKeys(allowed, sparse->size(), listed.data())
                                      : mx::kernels::fast::portable::listAllowedKeys(allowed, sparse->size(), listed.data()));
                    });
                }
                listedVectorOverScalar.push_back(time[1] / time[0]);
            }
            const std::int64_t heads = attention.numAttentionHeads(), kvHeads = attention.numKeyValueHeads(), d = attention.headDim();
            // The queries and keys go in without their norms and rotary, which have timings of
            // their own above. Only the first half of each head is taken, as the second is the
            // gate.
            const mx::Array queries = mx::astype(mx::reshape(mx::slice(mx::reshape(in[0], {1, 1, heads, 2 * d}), {0, 0, 0, 0}, {1, 1, heads, d}), {1, heads, 1, d}),
                                                 mx::bfloat16);
            const mx::Array keys = mx::reshape(in[1], {1, kvHeads, 1, d}), values = mx::reshape(in[2], {1, kvHeads, 1, d});
            std::pair<mx::Array, mx::Array> cached;
            // Adds the new position and returns the keys and values of the whole cache. The
            // attention runs below read these, so the trim has to wait until the last of them is
            // done.
            timed("cache update", [&] { cached = fullCache.update(keys, values); });
            mx::fast::AttentionMask mask;
            if (sparse) mask.array = *sparse;
            mx::Array attended;
            timed("attention over the cache", [&] {
                attended = mx::fast::scaled_dot_product_attention(queries, cached.first, cached.second, attention.scale(), mask);
            });
            // Rows merged by the thread that finishes their last part over merged on the caller's
            // thread after all parts, in alternating order, warm and after reading past the cache.
            for (const bool cold : {false, true}) {
                double time[2];
                for (int k = 0; k < 2; ++k) {
                    const bool whereTheyFinish = (k == 0) == (i % 2 == 0);
                    // Runs outside the timed call and before each of the two sides, so both start
                    // with the 64 MB buffer having passed through the cache.
                    if (cold) (void)readBandwidth(past, true);  // on the pool, whose threads stay awake
                    mx::fast::mergeCutRowsWhereTheyFinish(whereTheyFinish);
                    time[whereTheyFinish ? 1 : 0] = seconds([&] {
                        (void)mx::fast::scaled_dot_product_attention(queries, cached.first, cached.second, attention.scale(), mask);
                    });
                    mx::fast::mergeCutRowsWhereTheyFinish(true);
                }
                // Index 0 of time is the merge on the caller's thread and index 1 the merge where
                // rows finish, so a value below 1 means that the latter was faster.
                mergedWhereTheyFinish[cold ? 1 : 0].push_back(time[1] / time[0]);
            }
            // Removes the position added in this step, so the next one starts from the same cached
            // length and the same offset.
            fullCache.trim(1);
            timed("output product", [&] { (void)(*linear(at + "o_proj"))(mx::reshape(mx::astype(attended, mx::bfloat16), {1, 1, heads * d})); });
        }
    }
    // The names looked up here are recorded only in the full layer's branch of the loop, so the
    // block must not run for a linear layer.
    if (!linearKind) {
        std::vector<double> ratios;
        const auto& fused = times["query and key norms with the rotary, one pass"];
        for (std::size_t i = 0; i < fused.size(); ++i) {
            // One pass over the sum of two, within the same step: 8 us against 6 + 4 us gives 0.8.
            ratios.push_back(fused[i] / (times["query and key norms"][i] + times["rotary embedding (queries and keys)"][i]));
        }
        std::printf("norms with the rotary in one pass over norms then rotary: median %.2f\n", median(ratios));
        ratios.clear();
        const auto& indexerQueries = times["  indexer: queries' norm with the rotary, one pass"];
        for (std::size_t i = 0; i < indexerQueries.size(); ++i) ratios.push_back(indexerQueries[i] / times["  indexer: queries' norm and rotary"][i]);
        std::printf("indexer queries' norm with the rotary in one pass over norm then rotary: median %.2f\n", median(ratios));
        std::printf("attention over the cache with rows merged where their last part finishes over merged afterwards: median %.3f warm, %.3f "
                    "after reading 64 MB\n", median(mergedWhereTheyFinish[0]), median(mergedWhereTheyFinish[1]));
        std::printf("indexer's token mask with blocks chosen by the last kept score over a partial sort of their indices: median %.3f\n",
                    median(thresholdOverSorted));
        // Empty when no step produced a mask, and then there is nothing to take a median of.
        if (!listedVectorOverScalar.empty()) {
            std::printf("a sparse mask's allowed keys listed sixteen at a time over one at a time: median %.3f\n", median(listedVectorOverScalar));
        }
    }
    // The whole hyper-connection with the up product's rows of 64 values sixteen at a time (on the
    // threads their bytes ask for) and in four-row blocks, in alternating order, as the median of
    // the per-step ratio.
    std::vector<double> shortOverFour;
    for (int i = 0; i < steps; ++i) {
        const auto whole = [&] { (void)module.attnHyperConnection()(h); };
        // Even steps run four-row blocks first and then sixteen, odd steps the other way round.
        // The switch is turned off only around the four-row run, so the sixteen-row run between
        // needs no setting.
        const bool fourFirst = i % 2 == 0;
        double four = 0;
        if (fourFirst) {
            mx::kernels::quantized::allowShortRowDecode(false);
            four = seconds(whole);
            mx::kernels::quantized::allowShortRowDecode(true);
        }
        const double sixteen = seconds(whole);
        if (!fourFirst) {
            mx::kernels::quantized::allowShortRowDecode(false);
            four = seconds(whole);
            mx::kernels::quantized::allowShortRowDecode(true);
        }
        shortOverFour.push_back(sixteen / four);
    }
    std::printf("hyper-connection with the up product sixteen rows at a time over four: median %.3f\n", median(shortOverFour));
    // The whole hyper-connection with one of its fusions on and off (`allow`), in alternating
    // order, as the median of the per-step ratio: with its weights in cache, and after 64 MB have
    // been read past them (as in a step, where the experts' weights pass through).
    const auto hyperConnection = [&] { (void)module.attnHyperConnection()(h); };
    // Returns the median over the steps of fused time over apart time, so below 1 means that the
    // fusion helps. The switch must be on when it is called: the fused run sets nothing, and each
    // apart run turns the switch off and then on again.
    const auto fusedOverApart = [&](void (*allow)(bool), bool cold, const std::function<void()>& timedPart) {
        std::vector<double> ratios;
        const auto whole = [&] {
            // Outside the timed call, and repeated before each side, so neither the fused nor the
            // apart run finds the data warmed by the other.
            if (cold) readPast();
            return seconds(timedPart);
        };
        for (int i = 0; i < steps; ++i) {
            const bool apartFirst = i % 2 == 0;
            double apart = 0;
            if (apartFirst) {
                allow(false);
                apart = whole();
                allow(true);
            }
            const double fused = whole();
            if (!apartFirst) {
                allow(false);
                apart = whole();
                allow(true);
            }
            ratios.push_back(fused / apart);
        }
        return median(ratios);
    };
    for (const bool cold : {false, true}) {
        const char* where = cold ? "cold" : "in cache";
        std::printf("hyper-connection with the gates mixed where they are computed over a gates array (%s): median %.3f\n", where,
                    fusedOverApart(&brightarc::Qwen4ExpGatedResidual::allowFusedGates, cold, hyperConnection));
        std::printf("hyper-connection with the norm in the down product's input preparation over a norm call of its own (%s): median %.3f\n",
                    where, fusedOverApart(&brightarc::Qwen4ExpGatedResidual::allowNormWithProducts, cold, hyperConnection));
    }
    // A write-back made where the branch output is computed against the write-back on its own:
    // the part alone, then the whole layer step, each in cache and cold, the same way.
    const mx::Array ids(std::vector<std::int32_t>{1234}, {1, 1});
    // A cache of its own for the linear layer, used by both the branch runs and the whole-layer
    // runs below, so the caller's linear cache is not touched.
    auto cache = std::make_shared<models::ArraysCache>(4);
    const auto layerStep = [&] {
        (void)(linearKind ? module(h, ids, {}, cache.get()) : module(h, ids, {}, &fullCache));
        // Needed after each full-layer call to keep the cached length fixed. It falls inside the
        // timed part, but on both sides of the ratio alike.
        if (!linearKind) fullCache.trim(1);
    };
    // Prints four medians per call: the part alone and the whole layer step, each in cache and
    // cold. The layer step shows how much of the part's gain is left within a full step.
    const auto writeBackLines = [&](const char* part, const char* where, void (*allow)(bool), const std::function<void()>& timedPart) {
        for (const bool cold : {false, true}) {
            const char* state = cold ? "cold" : "in cache";
            std::printf("%s with the write-back %s over on its own (%s): median %.3f\n", part, where, state, fusedOverApart(allow, cold, timedPart));
            std::printf("layer step with the write-back %s over on its own (%s): median %.3f\n", where, state, fusedOverApart(allow, cold, layerStep));
        }
    };
    {
        // Cold runs also take their experts' input in turn from 16.
        const brightarc::Qwen4ExpGatedResidualOutput before = module.mlpHyperConnection()(h);
        std::vector<mx::Array> inputs;
        // The scales run from 1/8 at i = 0 through 1 at i = 7 to 2 at i = 15, all on the same
        // mixed input.
        for (int i = 0; i < 16; ++i) inputs.push_back(mx::astype(mx::multiply(before.mixedInput, static_cast<float>(1 + i) / 8.0f), mx::bfloat16));
        // Counts on over all the timed calls, so the two sides of one ratio take neighbouring
        // inputs and the list starts again after 16.
        int next = 0;
        writeBackLines("experts", "in the experts' combining pass", &brightarc::Qwen4ExpSparseMoE::allowWriteBackWithCombine, [&] {
            mx::Array written;
            const mx::Array out = module.mlp()(inputs[static_cast<std::size_t>(next++ % 16)], {before.original, before.injectionWeights}, written);
            // The array becomes valid only when the call made the write-back itself. With the
            // switch off it stays empty and the write-back is made here, so both sides of the
            // ratio end with the same work done.
            if (!written.valid()) (void)brightarc::Qwen4ExpDecoderLayer::inject(out, before.original, before.injectionWeights);
        });
    }
    if (linearKind) {
        const brightarc::Qwen4ExpGatedResidualOutput before = module.attnHyperConnection()(h);
        writeBackLines("linear branch", "in the branch's output product", &brightarc::Qwen4ExpGatedDeltaNet::allowWriteBackWithOutput, [&] {
            mx::Array written;
            // Works as for the experts: the target and its weights go in with the input, and a
            // filled array says that the write-back is already done.
            const mx::Array branch = (*module.linearAttn())(before.mixedInput, cache.get(), {before.original, before.injectionWeights}, written);
            if (!written.valid()) (void)brightarc::Qwen4ExpDecoderLayer::inject(branch, before.original, before.injectionWeights);
        });
    }
    // Both write-backs together (the linear layer's two; the full layer has the experts' only).
    const auto bothWriteBacks = [](bool allowed) {
        brightarc::Qwen4ExpSparseMoE::allowWriteBackWithCombine(allowed);
        brightarc::Qwen4ExpGatedDeltaNet::allowWriteBackWithOutput(allowed);
    };
    for (const bool cold : {false, true}) {
        std::printf("layer step with both write-backs where the outputs are computed over on their own (%s): median %.3f\n",
                    cold ? "cold" : "in cache", fusedOverApart(+bothWriteBacks, cold, layerStep));
    }
    // Work taken off the calling thread between the experts' pool calls.
    const std::pair<const char*, void (*)(bool)> callerSide[] = {
        {"the experts' route made in one pass over the router's logits over array operations", &brightarc::Qwen4ExpSparseMoE::allowRoutingFromLogits},
        {"the experts' 16-bit products written on the pool over converted after their call", &mx::allowGatheredResultsTypedOnThePool}};
    // One switch at a time is turned off while the others stay on, so each figure shows what that
    // change alone brings to a whole layer step.
    for (const auto& [line, allow] : callerSide) {
        for (const bool cold : {false, true}) {
            std::printf("layer step with %s (%s): median %.3f\n", line, cold ? "cold" : "in cache", fusedOverApart(allow, cold, layerStep));
        }
    }
    std::printf("branch operations, one by one (medians)\n");
    for (const std::string& name : order) std::printf("  %-42s %.3f ms\n", name.c_str(), median(times[name]) * 1e3);
}

// `--stages linear|full N`: N steps of one layer on all threads (cached 4,096 positions for the
// full layer), each stage of the step timed on its own, medians beside the read bandwidth; then
// the experts' stages one by one (the stage profiler's path: each product on its own), and the
// operations inside the branches one by one. Also a steady target for a profiler.
int stages(const std::string& kind, int steps) {
    const brightarc::Qwen4ExpTextConfiguration text = pinnedConfiguration();
    // Any word other than "full" selects the linear layer.
    const bool linearKind = kind != "full";
    auto profiler = std::make_shared<brightarc::Qwen4ExpMoEStageProfiler>();
    Layer layer = buildLayer(text, linearKind ? 0 : 3);
    // A second layer with its own weights, of which only the experts are run. The profiler's path
    // times each product separately, and keeping it on another module leaves the main layer's
    // timings on the normal path.
    Layer profiled = buildLayer(text, 1, profiler);
    brightarc::Qwen4ExpDecoderLayer& module = *layer.module;
    auto linearCache = std::make_shared<models::ArraysCache>(4);
    // Made for either kind, since printBranchOperations takes it by reference even when the linear
    // layer never reads it.
    auto fullCache = sparseCache(text, 4096);
    std::vector<char> stream(std::size_t{1} << 30, 1);
    std::mt19937 generator(7);
    std::vector<float> values(static_cast<std::size_t>(hidden * streams));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& value : values) value = normal(generator);
    const mx::Array h = mx::astype(mx::Array(values, {1, 1, hidden * streams}), mx::bfloat16);
    const mx::Array ids(std::vector<std::int32_t>{1234}, {1, 1});
    // Matched by position with the times lists below, so a stage added here needs its own index in
    // the loop and a higher stageCount.
    const char* names[] = {"attention hyper-connection", "attention branch", "inject", "experts hyper-connection", "experts", "inject", "whole layer"};
    constexpr int stageCount = 7;
    std::vector<double> times[stageCount];
    std::vector<double> read, arrayBranch;
    // Taken before the loop and printed next to a second reading made after it, to show whether
    // other work was running.
    const std::string load = korvel::benchmarks::loadAverage();
    for (int i = 0; i < steps; ++i) {
        brightarc::Qwen4ExpGatedResidualOutput attention, experts;
        mx::Array branch, after, routed, out;
        // The stages are chained, each one's output being the next one's input, so the parts are
        // timed on the values a real step would give them. Stage 6 then runs the layer as a whole
        // from the same h, for comparison with their sum.
        times[0].push_back(seconds([&] { attention = module.attnHyperConnection()(h); }));
        times[1].push_back(seconds([&] {
            branch = linearKind ? (*module.linearAttn())(attention.mixedInput, {}, linearCache.get())
                                : (*module.selfAttn())(attention.mixedInput, fullCache.get(), {}, {});
        }));
        if (linearKind) {
            // The same branch with its one-position step as array operations, interleaved.
            module.linearAttn()->setFusedDecode(false);
            arrayBranch.push_back(seconds([&] { (void)(*module.linearAttn())(attention.mixedInput, {}, linearCache.get()); }));
            // Has to be back on before the whole-layer timing and the next step's branch, which
            // are meant to run the fused path.
            module.linearAttn()->setFusedDecode(true);
        }
        times[2].push_back(seconds([&] { after = brightarc::Qwen4ExpDecoderLayer::inject(branch, attention.original, attention.injectionWeights); }));
        times[3].push_back(seconds([&] { experts = module.mlpHyperConnection()(after); }));
        times[4].push_back(seconds([&] { routed = module.mlp()(experts.mixedInput); }));
        times[5].push_back(seconds([&] { out = brightarc::Qwen4ExpDecoderLayer::inject(routed, experts.original, experts.injectionWeights); }));
        // Removes the position that the branch added, so the whole-layer step that follows also
        // starts from 4,096 cached positions. The second trim does the same for the next step.
        if (!linearKind) fullCache->trim(1);
        times[6].push_back(seconds([&] { out = linearKind ? module(h, ids, {}, linearCache.get()) : module(h, ids, {}, fullCache.get()); }));
        if (!linearKind) fullCache->trim(1);
        (void)profiled.module->mlp()(experts.mixedInput);
        // Reading a gibibyte is slow beside a single step, so it is done only at steps 0, 50, 100
        // and so on: 120 steps give three readings.
        if (i % 50 == 0) read.push_back(readBandwidth(stream, true));
    }
    const double bandwidth = median(read);
    std::printf("%s layer, %d steps, all threads, read bandwidth %.1f GB/s; load average before %s, after %s\n", linearKind ? "linear" : "full",
                steps, bandwidth / 1e9, load.c_str(), korvel::benchmarks::loadAverage().c_str());
    for (int stage = 0; stage < stageCount; ++stage) std::printf("  %-28s %.3f ms\n", names[stage], median(times[stage]) * 1e3);
    if (linearKind) {
        std::vector<double> ratios;
        // Fused over array operations within the same step, so below 1 means that the fused step
        // is faster.
        for (std::size_t i = 0; i < arrayBranch.size(); ++i) ratios.push_back(times[1][i] / arrayBranch[i]);
        std::printf("  attention branch, step as array operations %.3f ms (fused over array operations: median %.2f)\n",
                    median(arrayBranch) * 1e3, median(ratios));
    }
    // Covers parameters only. Unlike the limits in measure, the bytes of the cache are not in this
    // figure.
    std::printf("  parameters read by a step: %.0f bytes, %.3f ms at the read bandwidth\n", layer.parameterBytes,
                layer.parameterBytes / bandwidth * 1e3);
    std::printf("experts, stage by stage (means)\n");
    for (const std::string& stage : profiler->stageOrder()) {
        // The profiler keeps totals and not single times, hence a mean over its calls here where
        // the other figures are medians.
        std::printf("  %-28s %.3f ms\n", stage.c_str(), profiler->totalSeconds().at(stage) / static_cast<double>(profiler->callCount()) * 1e3);
    }
    // Comes last because it turns process-wide switches off and on while it measures; the stage
    // timings above are finished by then.
    printBranchOperations(module, linearKind, h, *fullCache, steps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Needs exactly the flag, a kind and a number of steps; with any other arguments the whole
    // benchmark runs. It returns before the fork, so the stages run in this process.
    if (argc == 4 && std::string(argv[1]) == "--stages") return stages(argv[2], std::atoi(argv[3]));
    std::printf("Load average before: %s\n", korvel::benchmarks::loadAverage().c_str());
    std::printf("BrightArc decode step through four layers (linear x3, full), hidden %lld, %lld streams, 512 experts top 10,\n"
                "4-bit g32 weights with bfloat16 scales and biases, 8-bit g64 router and shared gate, fusion level none;\n"
                "stand-ins: 16 attention and indexer heads, expert and shared widths 512, hc_lowrank 64, budget 2048, ratio 4.\n",
                static_cast<long long>(hidden), static_cast<long long>(streams));
    // Has to come before the fork: text still in the buffer would be copied into the child and
    // printed a second time when the child flushes.
    std::fflush(stdout);
    // One thread first, in a child whose array pool is made with one thread; the parent has not
    // made its pool yet, and holds no weights while the child does.
    const pid_t child = fork();
    if (child == 0) {
        // Must be set before measure first uses the pool, which takes its thread count when it is
        // made. The last argument replaces a value already in the environment. The change stays in
        // the child, so the parent's pool is not affected.
        setenv("KORVEL_ARRAY_THREADS", "1", 1);
        measure("One thread", false, 3);
        // _exit ends the child without flushing stdio or running exit handlers, so without this
        // flush its figures could be lost.
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    // Waits for the child to end before the parent builds its own layers, so the two runs never
    // compete for memory or bandwidth and their figures print in order.
    waitpid(child, &status, 0);
    measure("All threads", true, rounds);
    std::printf("Load average after: %s\n", korvel::benchmarks::loadAverage().c_str());
    return 0;
}
