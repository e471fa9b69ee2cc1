// The Llama model of the model library on a Llama-3.2-1B-shaped checkpoint in the real layout:
// 16 layers, hidden 2048, 32 query and 8 key/value heads of 64, MLP 8192, a vocabulary of 151680
// rows (the fixture tokenizer's ids; Llama's own is 128256) with the head tied to the embedding, llama3 rope scaling, random packed 4-bit codes with bfloat16
// scales and biases per group of 64, and the Qwen 3 fixture's tokenizer files. The checkpoint is
// written once (into the cache folder below, or --folder), then loaded through the factory, mapped.
//
// Figures, each beside its limit measured in the same interleaved rounds (medians of 9):
// - decode: 128 greedy tokens after a 128-token prompt, through the generation loop's iterator. Every step reads each packed weight once,
//   722,227,200 bytes (1,283,719,168 parameters at 4.5 bits, the tied head read whole, and the
//   norms), so the limit is the read-only bandwidth of all threads over 1 GiB divided by that; the
//   float32 key/value cache it also reads is not counted.
// - prefill: a 512-token prompt, 2 · 973,078,528 · 512 + 2 · 310,640,640 FLOP (the layers for every
//   position, the head once), against OpenBLAS SGEMM of [512 × 2048] · [2048 × 8192].
// - the sampler's time per token at temperature 1.0 and top-p 0.95 over 131,072 logits.
// - resident memory from before loading to after a generation has ended and the allocator's cache
//   was cleared, against the weights' bytes plus 10 %: the weights are mapped once, never copied.
// - the prefill of 512 tokens on each integer path of the packed products (int16 codes of x with
//   vpmaddwd; int8 codes with vpmaddubsw where the CPU has AVX2, vpdpbusd on 256-bit registers
//   with AVX-VNNI, vpmaddubsw on 512-bit registers with AVX-512 BW, vpdpbusd with AVX-512 VNNI),
//   each as a ratio to the int16
//   path in the same interleaved rounds, and the same for 4,096 tokens (3 rounds), where
//   attention, which stays in floating point, is a larger share of the work.
// - decode after 128 and after 4,096 positions against the read limit counting the weights and
//   the key/value cache bytes a step reads (16 layers × 2 × 8 heads × 64 × the cache's element
//   size per position).
// - the prefills of 512 and 4,096 tokens against both limits measured in the same run: the packed
//   products (each layer's alone) against the int8 multiply-add peak of the path they take, and
//   the causal attention (each layer's alone) against SGEMM; goals 0.5 and, at 4,096, 0.6.
// - steadiness (`--steadiness`): five back-to-back decode runs, each its own process, with 2, 8 and
//   all threads; each within 10 % of the best, their median at least 0.9 of the read limit.
// Decode runs hold the pool awake through the token loop as the product's generation loop does;
// the read limit is measured with the pool awake too, and each decode figure carries the steal
// time of its rounds (/proc/stat) and how often a pool thread went to sleep in the steps.
// - which kernel path ran; then the same on one thread (the program runs itself again with
//   KORVEL_ARRAY_THREADS=1 and OPENBLAS_NUM_THREADS=1).
// Prompts are random token ids; stop ids are ignored. Figures only: nothing here passes or fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <cstring>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cblas.h>
#include <nlohmann/json.hpp>

#include "ArrayBenchmarkSupport.h"
#include "LlamaShapedCheckpoint.h"
#include "PrefillLimits.h"
#include "TilePathComparison.h"
#include "RandomWeights.h"
#include "KORVELArray/Kernels/QuantizedDecodeWide.h"
#include "KORVELArray/Kernels/QuantizedKernels.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/Sampling.h"
#include "KORVELModels/TokenIterator.h"
#include "KORVELModels/TokenizerFolderLoader.h"

namespace mx = korvel::mx;
namespace models = korvel::models;
using korvel::benchmarks::median;
using korvel::benchmarks::readBandwidth;
using korvel::benchmarks::seconds;
using korvel::benchmarks::addPacked;
using korvel::benchmarks::Random;
using korvel::benchmarks::bfloat16s;

namespace {

constexpr std::int64_t hidden = 2048;
constexpr std::int64_t mlp = 8192;
constexpr std::int64_t groupSize = 64;

// The 1B shape every figure but the decode depths and the steadiness reads, with the fixture
// tokenizer's rows.
korvel::benchmarks::LlamaShape benchmarkShape() {
    korvel::benchmarks::LlamaShape shape = korvel::benchmarks::LlamaShape::llama1B();
    shape.vocabulary = korvel::benchmarks::LlamaShape::fixtureTokenizerVocabulary;
    return shape;
}
const std::int64_t vocabulary = benchmarkShape().vocabulary;
const double bytesPerToken = benchmarkShape().bytesPerStep();
const double residentBound = 1.1 * bytesPerToken;  // the weights' bytes + 10 %
constexpr std::int64_t prefillLength = 512;
constexpr std::int64_t longLength = 4096;
// Decode steps should reach this share of the read limit of the weights and the cache they read,
// after 128 positions and after 4,096.
constexpr double decodeRatioGoal = 0.92;
constexpr double longDecodeRatioGoal = 0.9;
const double prefillFlops = 2.0 * benchmarkShape().layerParameters() * prefillLength + 2.0 * benchmarkShape().embeddingParameters();
// Bumped whenever the checkpoint written here changes, so an old one is written again.
constexpr const char* checkpointVersion = "2";


// The shape the decode-depth figures and the steadiness runs read (`--shape 3b`: Llama 3.2 3B's);
// every other figure is the 1B shape's.
korvel::benchmarks::LlamaShape decodeShape = benchmarkShape();

bool checkpointComplete(const std::filesystem::path& folder) { return korvel::benchmarks::checkpointStamped(folder, checkpointVersion); }

void writeCheckpoint(const std::filesystem::path& folder) {
    korvel::benchmarks::writeLlamaCheckpoint(folder, decodeShape, checkpointVersion);
}

// VmRSS of /proc/self/status, in bytes.
double residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    }
    return 0;
}

std::vector<std::int32_t> randomTokens(std::int64_t count, Random& random) {
    std::vector<std::int32_t> tokens;
    for (std::int64_t i = 0; i < count; ++i) tokens.push_back(static_cast<std::int32_t>(random.next() % vocabulary));
    return tokens;
}

std::int32_t greedy(const mx::Array& logits) { return static_cast<std::int32_t>(mx::argmax(logits).item<std::uint32_t>()); }

// Normal logits with standard deviation `spread`, over 131,072 tokens.
std::vector<float> samplerLogits(float spread, Random& random) {
    std::vector<float> logits(131072);
    for (float& logit : logits) {
        // Irwin–Hall: the sum of 12 uniforms less 6 is close enough to normal here.
        float sum = -6.0f;
        for (int i = 0; i < 12; ++i) sum += random.uniform(0.0f, 1.0f);
        logit = spread * sum;
    }
    return logits;
}

struct Settings {
    int rounds = 9;
    bool prefillOnly = false;
    bool longPrefill = true;  // with --prefill: 4,096 tokens as well as 512
    bool prefillLimitsOnly = false;
    bool decodeDepthsOnly = false;
    bool shallowDecodeOnly = false;  // with --decode-depths: only after 128 positions
    // `--prefill-on NAME`: only prefills of `profiledLength` tokens on that path, for a profiler.
    std::string profiledPath;
    std::int64_t profiledLength = prefillLength;
    std::int64_t promptTokens = 128;
    std::int64_t decodeTokens = 128;
    std::filesystem::path folder;
};

struct Generation {
    double decodeSeconds = 0;
    // Times a pool thread went to sleep during the decode steps: none while the pool is held awake.
    std::uint64_t poolSleeps = 0;
    // Bytes the array allocator took from the system during the decode steps after the first.
    std::size_t allocatorGrowth = 0;
};

// A generation as the generation loop runs it at temperature 0: the prompt in one prefill window,
// then `decodeTokens` steps, each over the token before it; only the steps are timed.
Generation generate(const models::LanguageModel& model, const std::vector<std::int32_t>& prompt, std::int64_t decodeTokens) {
    models::GenerateParameters parameters;
    parameters.temperature = 0;
    models::LMInput input;
    input.text.tokens = mx::Array(prompt, {static_cast<std::int64_t>(prompt.size())});
    // The pool is held awake through the token loop, as the product's generation loop holds it.
    const mx::ThreadPool::Awake awake(mx::ThreadPool::shared());
    models::TokenIterator iterator(std::move(input), model, model.newCache(&parameters), parameters);
    iterator.next();
    Generation generation;
    std::size_t held = 0;
    const std::uint64_t sleepsBefore = mx::ThreadPool::shared().sleepCount();
    generation.decodeSeconds = seconds([&] {
        for (std::int64_t step = 0; step < decodeTokens; ++step) {
            iterator.next();
            if (step == 0) held = mx::get_active_memory() + mx::get_cache_memory();
        }
    });
    generation.poolSleeps = mx::ThreadPool::shared().sleepCount() - sleepsBefore;
    const std::size_t after = mx::get_active_memory() + mx::get_cache_memory();
    generation.allocatorGrowth = after > held ? after - held : 0;
    return generation;
}

// Seconds per token of the sampler at temperature 1 and top-p 0.95 over a row of `logits`.
double samplerSeconds(const std::vector<float>& logits, std::uint64_t seed) {
    models::GenerateParameters parameters;
    parameters.temperature = 1.0f;
    parameters.topP = 0.95f;
    models::TokenSampler sampler(parameters, seed);
    sampler.sample(logits);
    constexpr int draws = 50;
    return seconds([&] {
        for (int i = 0; i < draws; ++i) sampler.sample(logits);
    }) / draws;
}

// The prefill of `tokens` on each integer path, as ratios to the int16 path in interleaved rounds.
void comparePrefillPaths(const models::LanguageModel& model, const std::vector<std::int32_t>& tokens, int rounds) {
    const auto length = static_cast<std::int64_t>(tokens.size());
    const korvel::benchmarks::TilePathTimes times = korvel::benchmarks::compareTilePaths(rounds, [&] {
        const models::KVCacheList caches = model.newCache();
        greedy(model.forward(mx::Array(tokens, {1, length}), caches, true));
    });
    const std::string label = "prefill, " + std::to_string(length) + " tokens, " + std::to_string(rounds) + " rounds";
    // The goals are set for 512 tokens; at 4,096 attention, which stays in floating point, weighs more.
    korvel::benchmarks::printTilePathTimes(label.c_str(), times, 0, length == prefillLength);
    std::printf("  tokens/s:");
    for (std::size_t path = 0; path < times.paths.size(); ++path) {
        std::printf("%s %.0f on %s", path == 0 ? "" : ",", static_cast<double>(length) / median(times.times[path]),
                    std::string(mx::kernels::quantized::tilePathName(times.paths[path])).c_str());
    }
    std::printf("\n");
}

// The prefills of 512 and 4,096 tokens against both limits measured here: the packed products
// against the int8 peak of the path they take, the attention against SGEMM of [512 x hidden] .
// [hidden x MLP] (best of three).
void prefillAgainstLimits(const models::LanguageModel& model, Random& random, int rounds) {
    const double int8Peak = korvel::benchmarks::printInt8Peaks();
    std::vector<float> a(static_cast<std::size_t>(prefillLength * hidden)), b(static_cast<std::size_t>(hidden * mlp)),
        c(static_cast<std::size_t>(prefillLength * mlp));
    for (float& value : a) value = random.uniform(-1.0f, 1.0f);
    for (float& value : b) value = random.uniform(-0.05f, 0.05f);
    double sgemm = 0;
    for (int round = 0; round < 3; ++round) {
        const double time = seconds([&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, prefillLength, mlp, hidden, 1.0f, a.data(), hidden, b.data(), mlp, 0.0f,
                        c.data(), mlp);
        });
        sgemm = std::max(sgemm, 2.0 * prefillLength * hidden * mlp / time);
    }
    std::printf("SGEMM [%lld x %lld] . [%lld x %lld]: %.1f GFLOP/s; load average %s\n", static_cast<long long>(prefillLength),
                static_cast<long long>(hidden), static_cast<long long>(hidden), static_cast<long long>(mlp), sgemm / 1e9,
                korvel::benchmarks::loadAverage().c_str());
    for (const std::int64_t length : {prefillLength, longLength}) {
        const std::vector<std::int32_t> tokens = randomTokens(length, random);
        const int count = length == prefillLength ? rounds : 3;
        std::vector<double> times;
        for (int round = 0; round < count; ++round) {
            times.push_back(seconds([&] {
                const models::KVCacheList caches = model.newCache();
                greedy(model.forward(mx::Array(tokens, {1, length}), caches, true));
            }));
        }
        korvel::benchmarks::printPrefillAgainstLimits(decodeShape, length, median(times), int8Peak, sgemm, length == prefillLength ? 5 : 3);
    }
}

// CPU time of the whole process: on one thread, the work of a prefill whatever other work on the
// machine takes of the processor (with more threads it counts their polling as well).
double processCPUSeconds() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// `rounds` prefills of `tokens` on the path named `name` (int16, avx2, avxvnni, bw, vnni) alone, each timed.
void profilePrefill(const models::LanguageModel& model, const std::vector<std::int32_t>& tokens, const std::string& name, int rounds) {
    namespace q = mx::kernels::quantized;
    const q::TilePath path = name == "avx2" ? q::TilePath::int8AVX2
                             : name == "avxvnni" ? q::TilePath::int8AVXVNNI
                             : name == "bw" ? q::TilePath::int8AVX512BW
                             : name == "vnni" ? q::TilePath::int8AVX512VNNI
                                              : q::TilePath::int16;
    q::forceTilePath(path);
    const auto length = static_cast<std::int64_t>(tokens.size());
    std::printf("prefill of %lld tokens on %s only:", static_cast<long long>(length), std::string(q::tilePathName(q::tilePath())).c_str());
    for (int round = 0; round < rounds; ++round) {
        const double cpuBefore = processCPUSeconds();
        const double time = seconds([&] {
            const models::KVCacheList caches = model.newCache();
            greedy(model.forward(mx::Array(tokens, {1, length}), caches, true));
        });
        std::printf(" %.1f ms (CPU %.1f ms)", time * 1e3, (processCPUSeconds() - cpuBefore) * 1e3);
        std::fflush(stdout);
    }
    std::printf("\n");
    q::forceTilePath(std::nullopt);
}

// Decode steps after a prompt of `promptLength` tokens against the read limit of the weights and
// the cache bytes the steps read (on average, the cache half a step's count past the prompt).
void decodeAgainstReadLimit(const models::LanguageModel& model, std::int64_t promptLength, std::int64_t steps, int rounds,
                            std::vector<char>& stream, Random& random) {
    const double goal = promptLength >= longLength ? longDecodeRatioGoal : decodeRatioGoal;
    const std::vector<std::int32_t> prompt = randomTokens(promptLength, random);
    const double element = model.cacheStorage() ? 2.0 : 4.0;
    const double cacheBytes = decodeShape.cacheBytesPerPosition(element) *
                              (static_cast<double>(promptLength) + static_cast<double>(steps) / 2);
    std::vector<double> rates, ratios;
    std::uint64_t sleeps = 0;
    const korvel::benchmarks::ProcessorTimes start = korvel::benchmarks::ProcessorTimes::now();
    std::printf("  rounds (ratio to the limit, steal):");
    for (int round = 0; round < rounds; ++round) {
        const korvel::benchmarks::ProcessorTimes roundStart = korvel::benchmarks::ProcessorTimes::now();
        const double bandwidth = readBandwidth(stream);
        const Generation generation = generate(model, prompt, steps);
        const double rate = static_cast<double>(steps) / generation.decodeSeconds;
        rates.push_back(rate);
        ratios.push_back(rate / (bandwidth / (decodeShape.bytesPerStep() + cacheBytes)));
        sleeps += generation.poolSleeps;
        std::printf(" %.2f (%.1f %%)", ratios.back(), korvel::benchmarks::stealPercentSince(roundStart));
        std::fflush(stdout);
    }
    std::printf("\n");
    const double steal = korvel::benchmarks::stealPercentSince(start);
    std::printf("decode (%lld layers, hidden %lld), %lld steps after %lld positions (%s cache, %.1f MB of it a step on average): %.1f tokens/s; ratio to the read "
                "limit of weights and cache: median %.2f (rounds %.2f to %.2f); goal >= %.2f: %s; steal %.1f %%, pool sleeps in the "
                "steps %llu, load average %s\n",
                static_cast<long long>(decodeShape.layers), static_cast<long long>(decodeShape.hidden), static_cast<long long>(steps),
                static_cast<long long>(promptLength), model.cacheStorage() ? "16-bit" : "float32", cacheBytes / 1e6, median(rates), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), goal, median(ratios) >= goal ? "met" : "not met", steal,
                static_cast<unsigned long long>(sleeps), korvel::benchmarks::loadAverage().c_str());
    // One line a parent run reads: the median rate and ratio of this run.
    std::printf("steady-figure %.3f %.4f\n", median(rates), median(ratios));
}

// What the key/value caches store: the checkpoint's 16-bit dtype (bfloat16 here) is the goal.
void printCacheStorage(const models::LanguageModel& model) {
    const std::optional<mx::Dtype> storage = model.cacheStorage();
    std::printf("key/value caches store %s; goal: bfloat16, the checkpoint's dtype: %s (logits over them within 1 %% of those over "
                "float32 caches: LlamaModelTest.SixteenBitCachesStayWithinOnePercentOfFloat32Caches)\n",
                storage ? std::string(mx::dtypeName(*storage)).c_str() : "float32", storage == mx::bfloat16 ? "met" : "not met");
}

void run(const Settings& settings) {
    mx::ThreadPool& pool = mx::ThreadPool::shared();
    namespace q = mx::kernels::quantized;
    std::printf("%d threads; load average %s; kernel path: %s; prefill products: %s%s\n", pool.threadCount(),
                korvel::benchmarks::loadAverage().c_str(),
                !q::hasAVX2Kernels() ? "scalar"
                : q::usesWideDecode(q::PackedMatrix{nullptr, nullptr, nullptr, {}, mlp, hidden, 4, groupSize})
                    ? "AVX2+FMA+F16C, one-row products on 512-bit registers"
                    : "AVX2+FMA+F16C",
                std::string(q::tilePathName(q::tilePath())).c_str(),
                q::int16OnlyRequested(std::getenv("KORVEL_ARRAY_INT16_ONLY")) ? " (KORVEL_ARRAY_INT16_ONLY=1)" : "");
    Random random{7};
    const std::vector<std::int32_t> prompt = randomTokens(settings.promptTokens, random);
    const std::vector<std::int32_t> longPrompt = randomTokens(prefillLength, random);
    if (!settings.profiledPath.empty()) {
        const auto container = models::LLMModelFactory().loadContainer(settings.folder, models::TokenizerFolderLoader());
        profilePrefill(*container->model(), randomTokens(settings.profiledLength, random), settings.profiledPath, settings.rounds);
        return;
    }
    if (settings.decodeDepthsOnly) {
        const auto container = models::LLMModelFactory().loadContainer(settings.folder, models::TokenizerFolderLoader());
        printCacheStorage(*container->model());
        std::vector<char> stream(std::size_t{1} << 30, 1);
        decodeAgainstReadLimit(*container->model(), settings.promptTokens, 64, settings.shallowDecodeOnly ? settings.rounds : 5, stream,
                               random);
        if (!settings.shallowDecodeOnly) decodeAgainstReadLimit(*container->model(), longLength, 64, 3, stream, random);
        return;
    }
    if (settings.prefillLimitsOnly) {
        const auto container = models::LLMModelFactory().loadContainer(settings.folder, models::TokenizerFolderLoader());
        prefillAgainstLimits(*container->model(), random, settings.rounds);
        return;
    }
    if (settings.prefillOnly) {
        const auto container = models::LLMModelFactory().loadContainer(settings.folder, models::TokenizerFolderLoader());
        comparePrefillPaths(*container->model(), longPrompt, settings.rounds);
        if (settings.longPrefill) comparePrefillPaths(*container->model(), randomTokens(longLength, random), 3);
        return;
    }

    // Resident memory across a load and one whole generation, before anything else is allocated.
    const double before = residentBytes();
    const auto loadStart = std::chrono::steady_clock::now();
    const auto container = models::LLMModelFactory().loadContainer(settings.folder, models::TokenizerFolderLoader());
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    const double loaded = residentBytes() - before;
    const models::LanguageModel& model = *container->model();
    generate(model, prompt, settings.decodeTokens);
    mx::clear_cache();
    const double grown = residentBytes() - before;
    std::printf("load through the factory: %.2f s\n", loadSeconds);
    std::printf("resident memory from before loading to after a generation and clear_cache(): +%.0f bytes (%.1f MiB); bound %.0f; "
                "ratio %.3f\n",
                grown, grown / 1048576.0, residentBound, grown / residentBound);
    std::printf("  of which the load itself (tokenizer, module tree; the mapped weights not yet read): %.1f MiB\n", loaded / 1048576.0);

    std::vector<char> stream(std::size_t{1} << 30, 1);
    std::vector<float> a(static_cast<std::size_t>(prefillLength * hidden)), b(static_cast<std::size_t>(hidden * mlp)),
        c(static_cast<std::size_t>(prefillLength * mlp));
    for (float& value : a) value = random.uniform(-1.0f, 1.0f);
    for (float& value : b) value = random.uniform(-0.05f, 0.05f);

    const std::vector<float> spreadLogits = samplerLogits(3.0f, random);
    const std::vector<float> flatLogits = samplerLogits(0.2f, random);

    std::vector<double> bandwidths, decodeRates, decodeRatios, sgemmRates, prefillRates, prefillRatios, spreadSampler, flatSampler;
    std::size_t allocatorGrowth = 0;
    const korvel::benchmarks::ProcessorTimes roundsStart = korvel::benchmarks::ProcessorTimes::now();
    for (int round = 0; round < settings.rounds; ++round) {
        const double bandwidth = readBandwidth(stream);
        const double limit = bandwidth / bytesPerToken;
        const Generation generation = generate(model, prompt, settings.decodeTokens);
        const double tokensPerSecond = static_cast<double>(settings.decodeTokens) / generation.decodeSeconds;
        allocatorGrowth = std::max(allocatorGrowth, generation.allocatorGrowth);
        pool.rest();
        const double sgemm = seconds([&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, prefillLength, mlp, hidden, 1.0f, a.data(), hidden, b.data(), mlp,
                        0.0f, c.data(), mlp);
        });
        const double prefill = seconds([&] {
            const models::KVCacheList caches = model.newCache();
            greedy(model.forward(mx::Array(longPrompt, {1, prefillLength}), caches, true));
        });
        spreadSampler.push_back(samplerSeconds(spreadLogits, static_cast<std::uint64_t>(round)));
        flatSampler.push_back(samplerSeconds(flatLogits, static_cast<std::uint64_t>(round)));
        const double sgemmRate = 2.0 * prefillLength * hidden * mlp / sgemm;
        bandwidths.push_back(bandwidth);
        decodeRates.push_back(tokensPerSecond);
        decodeRatios.push_back(tokensPerSecond / limit);
        sgemmRates.push_back(sgemmRate);
        prefillRates.push_back(prefillFlops / prefill);
        prefillRatios.push_back(prefillFlops / prefill / sgemmRate);
    }
    const auto range = [](const std::vector<double>& values) {
        return std::pair(*std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    };
    const double limit = median(bandwidths) / bytesPerToken;
    std::printf("steal time over these rounds: %.1f %%; load average %s\n", korvel::benchmarks::stealPercentSince(roundsStart),
                korvel::benchmarks::loadAverage().c_str());
    std::printf("read-only bandwidth (all threads, 1 GiB): %.1f GB/s; limit %.1f tokens/s at %.0f bytes a token\n",
                median(bandwidths) / 1e9, limit, bytesPerToken);
    std::printf("decode, %lld greedy tokens after a %lld-token prompt: %.1f tokens/s (%.2f ms a token); ratio to the limit: median "
                "%.2f (rounds %.2f to %.2f)\n",
                static_cast<long long>(settings.decodeTokens), static_cast<long long>(settings.promptTokens), median(decodeRates),
                1e3 / median(decodeRates), median(decodeRatios), range(decodeRatios).first, range(decodeRatios).second);
    std::printf("  allocator: at most %zu bytes taken from the system during the decode steps after the first\n", allocatorGrowth);
    std::printf("prefill, %lld tokens: %.1f GFLOP/s (%.1f ms); SGEMM [%lld x %lld] . [%lld x %lld]: %.1f GFLOP/s; ratio: median %.2f "
                "(rounds %.2f to %.2f)\n",
                static_cast<long long>(prefillLength), median(prefillRates) / 1e9, prefillFlops / median(prefillRates) * 1e3,
                static_cast<long long>(prefillLength), static_cast<long long>(hidden), static_cast<long long>(hidden),
                static_cast<long long>(mlp), median(sgemmRates) / 1e9, median(prefillRatios), range(prefillRatios).first,
                range(prefillRatios).second);
    std::printf("sampler, temperature 1.0 and top-p 0.95 over 131072 logits: %.3f ms a token with spread logits (normal, sigma 3), "
                "%.3f ms with flat ones (sigma 0.2, most tokens stay candidates)\n",
                median(spreadSampler) * 1e3, median(flatSampler) * 1e3);
    comparePrefillPaths(model, longPrompt, settings.rounds);
    comparePrefillPaths(model, randomTokens(longLength, random), 3);
    prefillAgainstLimits(model, random, settings.rounds);
    printCacheStorage(model);
    decodeAgainstReadLimit(model, settings.promptTokens, 64, 5, stream, random);
    decodeAgainstReadLimit(model, longLength, 64, 3, stream, random);
    std::printf("(medians of %d rounds unless said; load average now %s: other work on the machine makes the times noisy, the "
                "ratios of one run are what count)\n",
                settings.rounds, korvel::benchmarks::loadAverage().c_str());
}

// Back-to-back decode runs, each a process of its own (`--decode-128 --rounds 3`), five with each
// of 2, 8 and all threads: each run within 10 % of the best one, and their median ratio to the
// read limit at least 0.9.
int steadiness(const std::filesystem::path& folder, const std::string& shapeName) {
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (const int threads : {2, 8, all}) {
        if (threads <= all && std::find(counts.begin(), counts.end(), threads) == counts.end()) counts.push_back(threads);
    }
    for (const int threads : counts) {
        std::vector<double> rates, ratios, steals;
        for (int run = 0; run < 5; ++run) {
            const std::string count = std::to_string(threads);
            const std::string command = "KORVEL_ARRAY_THREADS=" + count + " OPENBLAS_NUM_THREADS=" + count + " \"/proc/" +
                                        std::to_string(getpid()) + "/exe\" --decode-128 --rounds 3 --shape " + shapeName + " --folder \"" + folder.string() + "\"";
            const korvel::benchmarks::ProcessorTimes start = korvel::benchmarks::ProcessorTimes::now();
            FILE* child = popen(command.c_str(), "r");
            if (child == nullptr) return 1;
            char line[4096];
            while (std::fgets(line, sizeof line, child) != nullptr) {
                double rate = 0, ratio = 0;
                if (std::sscanf(line, "steady-figure %lf %lf", &rate, &ratio) == 2) {
                    rates.push_back(rate);
                    ratios.push_back(ratio);
                } else if (std::strncmp(line, "decode,", 7) == 0 || std::strncmp(line, "  rounds", 8) == 0) {
                    std::printf("  %d threads, run %d: %s", threads, run + 1, line);
                }
            }
            if (pclose(child) != 0) return 1;
            steals.push_back(korvel::benchmarks::stealPercentSince(start));
        }
        if (rates.empty()) return 1;
        const double best = *std::max_element(rates.begin(), rates.end());
        const double worst = *std::min_element(rates.begin(), rates.end());
        std::printf("steadiness, %d threads, 5 back-to-back runs: tokens/s", threads);
        for (std::size_t i = 0; i < rates.size(); ++i) std::printf(" %.1f (steal %.1f %%)", rates[i], steals[i]);
        std::printf("; worst run %.2f of the best, goal >= 0.90: %s; median ratio to the read limit %.2f, goal >= 0.90: %s; load "
                    "average %s\n",
                    worst / best, worst >= 0.9 * best ? "met" : "not met", median(ratios), median(ratios) >= 0.9 ? "met" : "not met",
                    korvel::benchmarks::loadAverage().c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

// `--rounds N`, `--tokens N` (decode steps), `--folder PATH` (where the checkpoint is kept);
// `--one-thread` runs only the one-thread figures, which the program otherwise adds after its own;
// `--prefill` only the prefill on each integer path (`--prefill-512`: only that of 512 tokens);
// `--prefill-limits` only the prefills of 512 and 4,096 tokens against the int8 peak and SGEMM;
// `--decode-depths` only the decode steps after 128 and 4,096 positions against the read limit
// (`--decode-128`: only after 128 positions, `--rounds` of them);
// `--shape 3b` the decode figures (`--decode-depths`, `--decode-128`, `--steadiness`) on the 3B shape;
// `--steadiness` five back-to-back `--decode-128 --rounds 3` runs with each of 2, 8 and all threads;
// `--prefill-on int16|avx2|avxvnni|bw|vnni` only prefills of 512 tokens on that path, `--rounds` of them,
// each timed (for a profiler; `--prefill-length N` makes them N tokens long).
int main(int argc, char** argv) {
    Settings settings;
    const char* home = std::getenv("HOME");
    settings.folder = std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache/KORVELTessary/benchmarks/llama-3.2-1b-shaped";
    bool oneThread = false;
    bool steady = false;
    std::string shapeName = "1b";
    bool folderGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) settings.rounds = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--tokens" && i + 1 < argc) settings.decodeTokens = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--folder" && i + 1 < argc) {
            settings.folder = argv[++i];
            folderGiven = true;
        }
        else if (argument == "--shape" && i + 1 < argc) shapeName = argv[++i];
        else if (argument == "--one-thread") oneThread = true;
        else if (argument == "--prefill") settings.prefillOnly = true;
        else if (argument == "--prefill-512") {
            settings.prefillOnly = true;
            settings.longPrefill = false;
        }
        else if (argument == "--prefill-limits") settings.prefillLimitsOnly = true;
        else if (argument == "--decode-depths") settings.decodeDepthsOnly = true;
        else if (argument == "--decode-128") {
            settings.decodeDepthsOnly = true;
            settings.shallowDecodeOnly = true;
        }
        else if (argument == "--prefill-on" && i + 1 < argc) settings.profiledPath = argv[++i];
        else if (argument == "--prefill-length" && i + 1 < argc) settings.profiledLength = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--steadiness") steady = true;
    }
    if (!korvel::models::fixtures::fixturesConfigured()) {
        std::fprintf(stderr, "This benchmark needs the tokenizer fixtures (scripts/install-fixtures).\n");
        return 1;
    }
    // Each start below runs the program again: the memory figure must not see the writer's buffers,
    // and the pool reads its size once, at first use.
    if (shapeName == "3b") {
        // Only the decode figures know other shapes; the rest are stated for the 1B one.
        if (!settings.decodeDepthsOnly && !steady) {
            std::fprintf(stderr, "--shape 3b goes with --decode-depths, --decode-128 or --steadiness.\n");
            return 1;
        }
        decodeShape = korvel::benchmarks::LlamaShape::llama3B();
        decodeShape.vocabulary = korvel::benchmarks::LlamaShape::fixtureTokenizerVocabulary;
        if (!folderGiven) settings.folder = settings.folder.parent_path() / "llama-3.2-3b-shaped";
    } else {
        shapeName = "1b";
    }
    if (!checkpointComplete(settings.folder)) {
        writeCheckpoint(settings.folder);
        std::fflush(stdout);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    if (steady) return steadiness(settings.folder, shapeName);
    if (oneThread && std::getenv("KORVEL_ARRAY_THREADS") == nullptr) {
        setenv("KORVEL_ARRAY_THREADS", "1", 1);
        setenv("OPENBLAS_NUM_THREADS", "1", 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    run(settings);
    if (oneThread || settings.prefillOnly || settings.prefillLimitsOnly || settings.decodeDepthsOnly || !settings.profiledPath.empty()) return 0;
    std::printf("\nthe same on one thread (3 rounds):\n");
    std::fflush(stdout);
    const std::string command = "\"/proc/" + std::to_string(getpid()) + "/exe\" --one-thread --rounds 3 --tokens " +
                                std::to_string(settings.decodeTokens) + " --folder \"" + settings.folder.string() + "\"";
    return std::system(command.c_str()) == 0 ? 0 : 1;
}
