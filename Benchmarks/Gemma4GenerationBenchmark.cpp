// The Gemma 4 model of the model library on a small checkpoint in the real layout of the 12B
// ("gemma4_unified"), scaled down: 12 layers (five sliding of window 512, then one full, twice),
// hidden 1536, 8 query heads, sliding layers of 4 key/value heads of 256, full layers of one
// key/value head of 512 whose values are its keys, MLP 6144, vocabulary 262144 with the head tied
// to the embedding and the logit soft-cap, random packed 4-bit codes with bfloat16 scales and
// biases per group of 64. The checkpoint is written once (into the cache folder below, or
// --folder), then loaded mapped.
//
// Figures, each beside its limit measured in the same interleaved rounds (medians of 9):
// - decode: 128 greedy tokens after a 128-token prompt (which wraps the window), through the
//   generation loop's iterator. A step reads every packed weight once (the tied head whole), so the
//   limit is the read-only bandwidth of all threads over 1 GiB divided by the checkpoint's bytes;
//   the key/value caches it also reads are not counted.
// - the bytes the array allocator takes from the system during the decode steps after the first:
//   a step allocates only what its predecessor freed.
// - the prefill of 512 tokens (the last position's logits) on each integer path of the packed
//   products, each as a ratio to the int16 path in the same interleaved rounds.
// Prompts are random token ids; stop ids are ignored. Figures only: nothing here passes or fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ArrayBenchmarkSupport.h"
#include "CheckpointStamp.h"
#include "TilePathComparison.h"
#include "RandomWeights.h"
#include "KORVELArray/Kernels/QuantizedKernels.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModels/CheckpointLoader.h"
#include "KORVELModels/Gemma4Model.h"
#include "KORVELModels/TokenIterator.h"

namespace mx = korvel::mx;
namespace models = korvel::models;
using korvel::benchmarks::median;
using korvel::benchmarks::readBandwidth;
using korvel::benchmarks::seconds;
using korvel::benchmarks::addPacked;
using korvel::benchmarks::Random;
using korvel::benchmarks::bfloat16s;

namespace {

constexpr std::int64_t layerCount = 12;
constexpr std::int64_t hidden = 1536;
constexpr std::int64_t heads = 8;
constexpr std::int64_t slidingKeyValueHeads = 4;
constexpr std::int64_t slidingHeadSize = 256;
constexpr std::int64_t fullHeadSize = 512;
constexpr std::int64_t mlp = 6144;
constexpr std::int64_t vocabulary = 262144;
constexpr std::int64_t window = 512;
constexpr std::int64_t groupSize = 64;
// Bumped whenever the checkpoint written here changes, so an old one is written again.
constexpr const char* checkpointVersion = "1";


bool isFull(std::int64_t layer) { return layer % 6 == 5; }

nlohmann::json configuration() {
    nlohmann::json types = nlohmann::json::array();
    for (std::int64_t i = 0; i < layerCount; ++i) types.push_back(isFull(i) ? "full_attention" : "sliding_attention");
    return {{"model_type", "gemma4_unified"},
            {"text_config",
             {{"hidden_size", hidden},
              {"intermediate_size", mlp},
              {"num_hidden_layers", layerCount},
              {"layer_types", types},
              {"num_attention_heads", heads},
              {"num_key_value_heads", slidingKeyValueHeads},
              {"head_dim", slidingHeadSize},
              {"global_head_dim", fullHeadSize},
              {"num_global_key_value_heads", 1},
              {"attention_k_eq_v", true},
              {"sliding_window", window},
              {"rope_parameters",
               {{"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}},
                {"full_attention", {{"rope_type", "proportional"}, {"partial_rotary_factor", 0.25}, {"rope_theta", 1000000.0}}}}},
              {"vocab_size", vocabulary},
              {"final_logit_softcapping", 30.0},
              {"use_bidirectional_attention", "vision"}}},
            {"image_token_id", 258880},
            {"video_token_id", 258884},
            {"tie_word_embeddings", true},
            {"quantization", {{"group_size", groupSize}, {"bits", 4}}}};
}

void writeCheckpoint(const std::filesystem::path& folder) {
    std::printf("writing the checkpoint into %s …\n", folder.c_str());
    std::fflush(stdout);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Random random{42};
    mx::ParameterMap tensors;
    const std::string model = "language_model.model.";
    addPacked(tensors, model + "embed_tokens", vocabulary, hidden, groupSize, random);
    for (std::int64_t i = 0; i < layerCount; ++i) {
        const std::string p = model + "layers." + std::to_string(i) + ".";
        const std::int64_t headSize = isFull(i) ? fullHeadSize : slidingHeadSize;
        const std::int64_t keyValueHeads = isFull(i) ? 1 : slidingKeyValueHeads;
        addPacked(tensors, p + "self_attn.q_proj", heads * headSize, hidden, groupSize, random);
        addPacked(tensors, p + "self_attn.k_proj", keyValueHeads * headSize, hidden, groupSize, random);
        if (!isFull(i)) addPacked(tensors, p + "self_attn.v_proj", keyValueHeads * headSize, hidden, groupSize, random);
        addPacked(tensors, p + "self_attn.o_proj", hidden, heads * headSize, groupSize, random);
        addPacked(tensors, p + "mlp.gate_proj", mlp, hidden, groupSize, random);
        addPacked(tensors, p + "mlp.up_proj", mlp, hidden, groupSize, random);
        addPacked(tensors, p + "mlp.down_proj", hidden, mlp, groupSize, random);
        tensors[p + "self_attn.q_norm.weight"] = bfloat16s({headSize}, random, 0.2f, 0.4f);
        tensors[p + "self_attn.k_norm.weight"] = bfloat16s({headSize}, random, 0.2f, 0.4f);
        for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"}) {
            tensors[p + norm + ".weight"] = bfloat16s({hidden}, random, 0.8f, 1.2f);
        }
        tensors[p + "layer_scalar"] = bfloat16s({1}, random, 0.8f, 1.2f);
    }
    tensors[model + "norm.weight"] = bfloat16s({hidden}, random, 0.8f, 1.2f);
    mx::save_safetensors(folder / "model.safetensors", tensors, {{"format", "mlx"}});
    std::ofstream(folder / "config.json") << configuration().dump(2);
    korvel::benchmarks::stampCheckpoint(folder, checkpointVersion);
}

std::vector<std::int32_t> randomTokens(std::int64_t count, Random& random) {
    std::vector<std::int32_t> tokens;
    // Below the media ids, so that no block forms.
    for (std::int64_t i = 0; i < count; ++i) tokens.push_back(static_cast<std::int32_t>(random.next() % 255000));
    return tokens;
}

struct Generation {
    double decodeSeconds = 0;
    std::size_t allocatorGrowth = 0;
};

// A greedy generation as the generation loop runs it: the prompt in one prefill window, then
// `decodeTokens` steps; only the steps are timed.
Generation generate(const models::LanguageModel& model, const std::vector<std::int32_t>& prompt, std::int64_t decodeTokens) {
    models::GenerateParameters parameters;
    parameters.temperature = 0;
    models::LMInput input;
    input.text.tokens = mx::Array(prompt, {static_cast<std::int64_t>(prompt.size())});
    models::TokenIterator iterator(std::move(input), model, model.newCache(&parameters), parameters);
    iterator.next();
    Generation generation;
    std::size_t held = 0;
    generation.decodeSeconds = seconds([&] {
        for (std::int64_t step = 0; step < decodeTokens; ++step) {
            iterator.next();
            if (step == 0) held = mx::get_active_memory() + mx::get_cache_memory();
        }
    });
    const std::size_t after = mx::get_active_memory() + mx::get_cache_memory();
    generation.allocatorGrowth = after > held ? after - held : 0;
    return generation;
}

}  // namespace

// `--rounds N`, `--tokens N` (decode steps), `--folder PATH` (where the checkpoint is kept).
int main(int argc, char** argv) {
    int rounds = 9;
    std::int64_t decodeTokens = 128;
    const char* home = std::getenv("HOME");
    std::filesystem::path folder = std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache/KORVELTessary/benchmarks/gemma4-small";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--tokens" && i + 1 < argc) decodeTokens = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--folder" && i + 1 < argc) folder = argv[++i];
    }
    if (!korvel::benchmarks::checkpointStamped(folder, checkpointVersion)) writeCheckpoint(folder);

    const nlohmann::json config = configuration();
    const auto model = models::Gemma4Model::create(config.dump());
    models::loadWeights(*model, folder, config);
    double bytesPerToken = 0;
    for (const auto& [key, tensor] : model->parameters()) bytesPerToken += static_cast<double>(tensor.nbytes());

    mx::ThreadPool& pool = mx::ThreadPool::shared();
    std::printf("%d threads; kernel path: %s\n", pool.threadCount(), mx::kernels::quantized::hasAVX2Kernels() ? "AVX2+FMA+F16C" : "scalar");
    Random random{7};
    const std::vector<std::int32_t> prompt = randomTokens(128, random);
    generate(*model, prompt, 4);

    std::vector<char> stream(std::size_t{1} << 30, 1);
    std::vector<double> bandwidths, rates, ratios;
    std::size_t allocatorGrowth = 0;
    for (int round = 0; round < rounds; ++round) {
        const double bandwidth = readBandwidth(stream);
        const Generation generation = generate(*model, prompt, decodeTokens);
        const double rate = static_cast<double>(decodeTokens) / generation.decodeSeconds;
        allocatorGrowth = std::max(allocatorGrowth, generation.allocatorGrowth);
        pool.rest();
        bandwidths.push_back(bandwidth);
        rates.push_back(rate);
        ratios.push_back(rate / (bandwidth / bytesPerToken));
    }
    const double limit = median(bandwidths) / bytesPerToken;
    std::printf("read-only bandwidth (all threads, 1 GiB): %.1f GB/s; limit %.1f tokens/s at %.0f bytes a token\n", median(bandwidths) / 1e9,
                limit, bytesPerToken);
    std::printf("decode, %lld greedy tokens after a 128-token prompt: %.1f tokens/s (%.2f ms a token); ratio to the limit: median %.2f "
                "(rounds %.2f to %.2f)\n",
                static_cast<long long>(decodeTokens), median(rates), 1e3 / median(rates), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  allocator: at most %zu bytes taken from the system during the decode steps after the first\n", allocatorGrowth);

    const std::vector<std::int32_t> longPrompt = randomTokens(512, random);
    const korvel::benchmarks::TilePathTimes paths = korvel::benchmarks::compareTilePaths(rounds, [&] {
        const models::KVCacheList caches = model->newCache();
        model->forward(mx::Array(longPrompt, {1, 512}), caches, true).eval();
    });
    korvel::benchmarks::printTilePathTimes("prefill, 512 tokens", paths);
    std::printf("(medians of %d rounds)\n", rounds);
    return 0;
}
