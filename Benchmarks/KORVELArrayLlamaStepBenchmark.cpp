// The ceiling of the array library's primitives for a Llama-3.2-1B-shaped network: 16 layers,
// hidden 2048, 32 query and 8 key/value heads of 64, MLP 8192, vocabulary 128256 with the head
// tied to the embedding, random 4-bit codes with bfloat16 scales and biases per group of 64. A
// decode step and a 512-token prefill are composed of library calls alone, as a model would make
// them (the products of one input as one call, norms, RoPE, attention over a float32 cache, the
// tied head as the quantised product), so the figures show what the primitives allow before any
// model code is involved.
//
// A decode step reads every packed weight once, 695,242,752 bytes, so its limit is the read-only
// bandwidth of all threads over a 1 GiB buffer divided by that, measured in the same rounds. The
// prefill is stated against OpenBLAS SGEMM of [512 × 2048] · [2048 × 8192], also in the same
// rounds. The same figures follow on one thread (the program runs itself again with
// KORVEL_ARRAY_THREADS=1 and OPENBLAS_NUM_THREADS=1). Figures only: nothing here passes or fails.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <cblas.h>

#include "ArrayBenchmarkSupport.h"
#include "RandomWeights.h"
#include "KORVELArray/Kernels/QuantizedKernels.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/ThreadPool.h"

namespace mx = korvel::mx;
using korvel::benchmarks::median;
using korvel::benchmarks::readBandwidth;
using korvel::benchmarks::seconds;
using korvel::benchmarks::bfloat16s;
using korvel::benchmarks::Random;

namespace {

constexpr std::int64_t layerCount = 16;
constexpr std::int64_t hidden = 2048;
constexpr std::int64_t heads = 32;
constexpr std::int64_t kvHeads = 8;
constexpr std::int64_t headSize = 64;
constexpr std::int64_t mlp = 8192;
constexpr std::int64_t vocabulary = 128256;
constexpr int groupSize = 64;
constexpr int bits = 4;
constexpr float eps = 1e-5f;
// Packed parameters (1,235,746,816) at 4.5 bits, and the bfloat16 norms.
constexpr double bytesPerToken = 695242752.0;
constexpr std::int64_t promptLength = 128;
constexpr std::int64_t prefillLength = 512;
// The layers' products for every position, then the head for the last.
constexpr double prefillFlops = 2.0 * 973078528.0 * prefillLength + 2.0 * 262668288.0;
constexpr std::int64_t cacheCapacity = prefillLength;

// Random codes, with scales and biases that centre the values on zero, as a checkpoint's would be.
mx::QuantizedMatrix packedWeight(std::int64_t rows, std::int64_t columns, Random& random) {
    korvel::benchmarks::RandomPacked packed = korvel::benchmarks::randomPacked(rows, columns, groupSize, random);
    return {packed.words, packed.scales, packed.biases, groupSize, bits, mx::QuantizationMode::affine};
}

mx::Array product(const mx::Array& x, const mx::QuantizedMatrix& w) {
    return mx::quantized_matmul(x, w.w, w.scales, w.biases, true, w.group_size, w.bits, w.mode);
}

struct Layer {
    mx::QuantizedMatrix q, k, v, o, gate, up, down;
    mx::Array inputNorm, postNorm;
};

struct Network {
    std::vector<Layer> layers;
    mx::QuantizedMatrix embedding;
    mx::Array norm;
    mx::Array freqs;  // periods per rotated pair, as a model passes them to rope
};

Network makeNetwork() {
    Random random{42};
    Network network;
    for (std::int64_t i = 0; i < layerCount; ++i) {
        Layer layer;
        layer.q = packedWeight(heads * headSize, hidden, random);
        layer.k = packedWeight(kvHeads * headSize, hidden, random);
        layer.v = packedWeight(kvHeads * headSize, hidden, random);
        layer.o = packedWeight(hidden, heads * headSize, random);
        layer.gate = packedWeight(mlp, hidden, random);
        layer.up = packedWeight(mlp, hidden, random);
        layer.down = packedWeight(hidden, mlp, random);
        layer.inputNorm = bfloat16s({hidden}, random, 0.8f, 1.2f);
        layer.postNorm = bfloat16s({hidden}, random, 0.8f, 1.2f);
        network.layers.push_back(layer);
    }
    network.embedding = packedWeight(vocabulary, hidden, random);
    network.norm = bfloat16s({hidden}, random, 0.8f, 1.2f);
    std::vector<float> periods;
    for (std::int64_t i = 0; i < headSize / 2; ++i) periods.push_back(static_cast<float>(std::pow(500000.0, 2.0 * i / headSize)));
    network.freqs = mx::Array(periods, {headSize / 2});
    return network;
}

// A float32 key/value cache [1, kvHeads, capacity, headSize] per layer, written in place.
struct Cache {
    mx::Array keys = mx::Array::empty({1, kvHeads, cacheCapacity, headSize}, mx::float32);
    mx::Array values = mx::Array::empty({1, kvHeads, cacheCapacity, headSize}, mx::float32);
};

// Writes positions [offset, offset + L) from [1, kvHeads, L, headSize], in place.
void store(const mx::Array& buffer, const mx::Array& rows, std::int64_t offset) {
    mx::slice_update_in_place(buffer, rows, {0, 0, offset, 0}, {1, kvHeads, offset + rows.shape(2), headSize});
}

mx::Array embed(const Network& network, const std::vector<std::int32_t>& tokens) {
    const mx::Array ids(tokens, {static_cast<std::int64_t>(tokens.size())});
    const mx::QuantizedMatrix& e = network.embedding;
    return mx::dequantize(mx::take(e.w, ids, 0), mx::take(e.scales, ids, 0), mx::take(e.biases, ids, 0), groupSize, bits,
                          mx::QuantizationMode::affine, mx::float32);
}

// [L, heads·headSize] → [1, heads, L, headSize]
mx::Array headsOf(const mx::Array& x, std::int64_t count) {
    return mx::transpose(mx::reshape(x, {1, x.shape(0), count, headSize}), {0, 2, 1, 3});
}

// The layers over `h` [L, hidden] at positions offset … offset + L − 1; returns the last row's
// greedy token.
std::int32_t forward(const Network& network, std::vector<Cache>& caches, mx::Array h, std::int64_t offset) {
    const std::int64_t length = h.shape(0);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    for (std::size_t i = 0; i < network.layers.size(); ++i) {
        const Layer& layer = network.layers[i];
        Cache& cache = caches[i];
        const std::array<mx::QuantizedMatrix, 3> attentionInputs{layer.q, layer.k, layer.v};
        const std::vector<mx::Array> qkv = mx::quantized_matmul_many(mx::fast::rms_norm(h, layer.inputNorm, eps), attentionInputs);
        const mx::Array q = mx::fast::rope(headsOf(qkv[0], heads), headSize, false, std::nullopt, 1.0f, offset, network.freqs);
        store(cache.keys, mx::fast::rope(headsOf(qkv[1], kvHeads), headSize, false, std::nullopt, 1.0f, offset, network.freqs), offset);
        store(cache.values, headsOf(qkv[2], kvHeads), offset);
        const mx::Shape end{1, kvHeads, offset + length, headSize};
        const mx::Array attended = mx::fast::scaled_dot_product_attention(
            q, mx::slice(cache.keys, {0, 0, 0, 0}, end), mx::slice(cache.values, {0, 0, 0, 0}, end), scale,
            {length > 1, mx::Array()});
        h = mx::add(h, product(mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {length, heads * headSize}), layer.o));
        const std::array<mx::QuantizedMatrix, 2> feedForwardInputs{layer.gate, layer.up};
        const std::vector<mx::Array> gateUp = mx::quantized_matmul_many(mx::fast::rms_norm(h, layer.postNorm, eps), feedForwardInputs);
        h = mx::add(h, product(mx::fast::swiglu(gateUp[0], gateUp[1]), layer.down));
    }
    const mx::Array last = length == 1 ? h : mx::slice(h, {length - 1, 0}, {length, hidden});
    const mx::Array logits = product(mx::fast::rms_norm(last, network.norm, eps), network.embedding);
    return static_cast<std::int32_t>(mx::argmax(logits).item<std::uint32_t>());
}

// The same products of a decode step alone: what the weights' bytes cost without the rest.
void productsOnly(const Network& network, const mx::Array& x, const mx::Array& wide) {
    for (const Layer& layer : network.layers) {
        const std::array<mx::QuantizedMatrix, 3> attentionInputs{layer.q, layer.k, layer.v};
        mx::quantized_matmul_many(x, attentionInputs);
        product(x, layer.o);
        const std::array<mx::QuantizedMatrix, 2> feedForwardInputs{layer.gate, layer.up};
        mx::quantized_matmul_many(x, feedForwardInputs);
        product(wide, layer.down);
    }
    product(x, network.embedding);
}

struct Settings {
    int rounds = 9;
    std::int64_t decodeTokens = 128;
};

void run(const Settings& settings) {
    mx::ThreadPool& pool = mx::ThreadPool::shared();
    std::printf("%d threads; kernels: %s\n", pool.threadCount(),
                mx::kernels::quantized::hasAVX2Kernels() ? "AVX2+FMA+F16C (also on AVX-512 machines)" : "scalar");
    const Network network = makeNetwork();
    std::vector<Cache> caches(static_cast<std::size_t>(layerCount));
    Random random{7};
    for (Cache& cache : caches) {
        for (mx::Array* a : {&cache.keys, &cache.values}) {
            auto* values = static_cast<float*>(a->mutable_data());
            for (std::int64_t i = 0; i < a->size(); ++i) values[i] = random.uniform(-1.0f, 1.0f);
        }
    }
    std::vector<char> stream(std::size_t{1} << 30, 1);
    std::vector<float> a(static_cast<std::size_t>(prefillLength * hidden)), b(static_cast<std::size_t>(hidden * mlp)),
        c(static_cast<std::size_t>(prefillLength * mlp));
    for (float& value : a) value = random.uniform(-1.0f, 1.0f);
    for (float& value : b) value = random.uniform(-0.05f, 0.05f);
    std::vector<std::int32_t> prompt;
    for (std::int64_t i = 0; i < prefillLength; ++i) prompt.push_back(static_cast<std::int32_t>(random.next() % vocabulary));
    const mx::Array x = mx::fast::rms_norm(embed(network, {1}), network.norm, eps);
    const mx::Array wide = mx::concatenate({x, x, x, x}, 1);

    const mx::Array activations(a, {prefillLength, hidden});
    std::vector<double> bandwidths, decodeRates, decodeRatios, productRates, productRatios, sgemmRates, prefillRates, prefillRatios,
        prefillProductRatios;
    std::size_t allocatorGrowth = 0;
    for (int round = 0; round < settings.rounds; ++round) {
        const double bandwidth = readBandwidth(stream);
        const double limit = bandwidth / bytesPerToken;
        // Decode: positions 128 … 128 + tokens − 1 after a prompt of 128 in the cache.
        std::int32_t token = 1;
        token = forward(network, caches, embed(network, {token}), promptLength);
        const std::size_t held = mx::get_active_memory() + mx::get_cache_memory();
        const double decode = seconds([&] {
            for (std::int64_t step = 1; step < settings.decodeTokens; ++step) token = forward(network, caches, embed(network, {token}), promptLength + step);
        });
        allocatorGrowth = std::max(allocatorGrowth, mx::get_active_memory() + mx::get_cache_memory() - held);
        const double tokensPerSecond = static_cast<double>(settings.decodeTokens - 1) / decode;
        const double products = 1.0 / seconds([&] { productsOnly(network, x, wide); }, 4);
        pool.rest();
        const double sgemm = seconds([&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, prefillLength, mlp, hidden, 1.0f, a.data(), hidden, b.data(), mlp,
                        0.0f, c.data(), mlp);
        });
        const double prefill = seconds([&] { forward(network, caches, embed(network, prompt), 0); });
        // The same shape as the SGEMM: 512 rows by the up projection [8192 × 2048].
        const double upProduct = seconds([&] { product(activations, network.layers.front().up); });
        const double sgemmRate = 2.0 * prefillLength * hidden * mlp / sgemm;
        bandwidths.push_back(bandwidth);
        decodeRates.push_back(tokensPerSecond);
        decodeRatios.push_back(tokensPerSecond / limit);
        productRates.push_back(products);
        productRatios.push_back(products / limit);
        sgemmRates.push_back(sgemmRate);
        prefillRates.push_back(prefillFlops / prefill);
        prefillRatios.push_back(prefillFlops / prefill / sgemmRate);
        prefillProductRatios.push_back(sgemm / upProduct);
    }
    const double limit = median(bandwidths) / bytesPerToken;
    std::printf("read-only bandwidth (%d threads, 1 GiB): %.1f GB/s; limit %.1f tokens/s at %.0f bytes a token\n",
                mx::ThreadPool::shared().threadCount(), median(bandwidths) / 1e9, limit, bytesPerToken);
    std::printf("decode, %lld tokens after %lld cached: %.1f tokens/s (%.2f ms a token); ratio to the limit: median %.2f "
                "(rounds %.2f to %.2f)\n",
                static_cast<long long>(settings.decodeTokens), static_cast<long long>(promptLength), median(decodeRates),
                1e3 / median(decodeRates), median(decodeRatios), *std::min_element(decodeRatios.begin(), decodeRatios.end()),
                *std::max_element(decodeRatios.begin(), decodeRatios.end()));
    std::printf("  its quantised products alone: %.1f tokens/s; ratio %.2f\n", median(productRates), median(productRatios));
    std::printf("  allocator: %zu bytes taken from the system during the decode steps after the first\n", allocatorGrowth);
    std::printf("prefill, %lld tokens: %.1f GFLOP/s (%.1f ms); SGEMM [%lld x %lld] . [%lld x %lld]: %.1f GFLOP/s; ratio: median %.2f "
                "(rounds %.2f to %.2f)\n",
                static_cast<long long>(prefillLength), median(prefillRates) / 1e9, prefillFlops / median(prefillRates) * 1e3,
                static_cast<long long>(prefillLength), static_cast<long long>(hidden), static_cast<long long>(hidden),
                static_cast<long long>(mlp), median(sgemmRates) / 1e9, median(prefillRatios),
                *std::min_element(prefillRatios.begin(), prefillRatios.end()), *std::max_element(prefillRatios.begin(), prefillRatios.end()));
    std::printf("  the quantised product alone, [%lld x %lld] by a 4-bit [%lld x %lld] weight: ratio to SGEMM %.2f (rounds %.2f to %.2f)\n",
                static_cast<long long>(prefillLength), static_cast<long long>(hidden), static_cast<long long>(mlp),
                static_cast<long long>(hidden), median(prefillProductRatios),
                *std::min_element(prefillProductRatios.begin(), prefillProductRatios.end()),
                *std::max_element(prefillProductRatios.begin(), prefillProductRatios.end()));
    std::printf("(medians of %d rounds)\n", settings.rounds);
}

}  // namespace

// `--rounds N` and `--tokens N` change the rounds and the decode steps a round; `--one-thread`
// runs only the one-thread figures (which the program otherwise adds after its own).
int main(int argc, char** argv) {
    Settings settings;
    bool oneThread = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) settings.rounds = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--tokens" && i + 1 < argc) settings.decodeTokens = std::max(2, std::atoi(argv[++i]));
        else if (argument == "--one-thread") oneThread = true;
    }
    if (oneThread && std::getenv("KORVEL_ARRAY_THREADS") == nullptr) {
        // The pool reads its size once, at first use: run again with the variables set.
        setenv("KORVEL_ARRAY_THREADS", "1", 1);
        setenv("OPENBLAS_NUM_THREADS", "1", 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    run(settings);
    if (oneThread) return 0;
    std::printf("\nthe same on one thread (3 rounds):\n");
    std::fflush(stdout);
    const std::string command = "\"/proc/" + std::to_string(getpid()) + "/exe\" --one-thread --rounds 3 --tokens " +
                                std::to_string(settings.decodeTokens);
    return std::system(command.c_str()) == 0 ? 0 : 1;
}
