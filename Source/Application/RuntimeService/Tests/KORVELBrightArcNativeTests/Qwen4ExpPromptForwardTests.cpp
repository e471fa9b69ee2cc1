// The loaded network over a prompt: the global model's embedding tiled into the streams, every
// decoder layer with its own cache, then the mixer and head at every position, held to a double
// forward written from the definitions on the same checkpoint tensors.

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "BrightArcReference.h"
#include "BrightArcTestSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcFixtures/BrightArcCheckpoint.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointLayerLoader.h"
#include "KORVELBrightArcNative/Qwen4ExpGlobalCheckpointLoader.h"
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAAttention.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELModels/ArraysCache.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::brightarc {
namespace {

using mx::Array;
using reference::Rows;
using reference::Vector;

constexpr std::int64_t promptLength = 24;

std::vector<std::int64_t> promptTokens() {
    std::vector<std::int64_t> tokens;
    for (std::int64_t i = 0; i < promptLength; ++i) tokens.push_back(i == 13 ? 7 : (i * 97 + 11) % 512);
    return tokens;
}

struct Network {
    Qwen4ExpTextConfiguration text;
    Qwen4ExpLoadedGlobalTextModel global;
    std::vector<Qwen4ExpLoadedDecoderLayer> layers;
};

Network loadNetwork(const std::filesystem::path& folder, bool uncached, std::optional<std::int64_t> routed = std::nullopt) {
    Network network;
    network.text = Qwen4ExpConfiguration::load(folder).textConfiguration;
    network.global = Qwen4ExpGlobalCheckpointLoader::load(folder, true, {}, uncached);
    const Qwen4ExpCheckpointLayerIndex index(folder);
    for (std::int64_t layer = 0; layer < network.text.numHiddenLayers; ++layer) {
        network.layers.push_back(Qwen4ExpCheckpointLayerLoader::load(layer, folder, index, true, {}, true, uncached, Qwen4ExpFusionLevel::none, routed));
    }
    return network;
}

std::vector<std::shared_ptr<models::KVCache>> freshCaches(const Network& network) {
    std::vector<std::shared_ptr<models::KVCache>> caches;
    for (const auto& loaded : network.layers) {
        if (!loaded.layer->isLinear()) {
            caches.push_back(std::make_shared<Qwen4ExpQSAKVCache>(4, network.text.indexerBudget, network.text.indexerCompressRatio));
        } else if (loaded.layer->hasPLE()) {
            caches.push_back(std::make_shared<models::ArraysCache>(4));
        } else {
            caches.push_back(std::make_shared<models::MambaCache>());
        }
    }
    return caches;
}

// One row of tokens [position, position + L) through the network: logits [L, vocabulary].
Array forwardRow(const Network& network, std::vector<std::shared_ptr<models::KVCache>>& caches, const std::vector<std::int64_t>& tokens,
                 std::int64_t position) {
    const auto length = static_cast<std::int64_t>(tokens.size());
    const Array ids = mx::astype(Array(tokens, mx::Shape{1, length}), mx::Dtype::int32);
    const Array positions = Qwen4ExpMRoPE::textPositionIDs(length, position);
    Array h = mx::tile(network.global.model->embed(ids), {1, 1, static_cast<int>(network.text.hcCount)});
    for (std::size_t l = 0; l < network.layers.size(); ++l) {
        const Qwen4ExpDecoderLayer& layer = *network.layers[l].layer;
        const Array mask = length != 1 && !layer.isLinear() ? Qwen4ExpQSAAttention::causalMask(1, length, position + length, position) : Array();
        h = const_cast<Qwen4ExpDecoderLayer&>(layer)(h, ids, mask, caches[l].get(), positions);
    }
    const Array logits = network.global.model->logits(network.global.model->reduceHyperStreams(h));
    return mx::reshape(logits, {length, network.text.vocabSize});
}

// The checkpoint's packed n-gram shards of `layer` replaced by their values, unpacked by hand and
// rounded to bfloat16 as the row storage serves them.
mx::ParameterMap withBFloat16NGramRows(const mx::ParameterMap& tensors, const std::string& prefix, std::int64_t shards,
                                       std::vector<std::int64_t>& shardSizes) {
    mx::ParameterMap result = tensors;
    for (std::int64_t s = 0; s < shards; ++s) {
        const std::string base = prefix + "ple.ple_embedding.ngram_embedding.shards." + std::to_string(s);
        const Array& packed = tensors.at(base + ".weight");
        const Vector values = test::unpackAffine(packed, tensors.at(base + ".scales"), tensors.at(base + ".biases"), 32, 4);
        const std::int64_t rows = packed.shape(0);
        shardSizes.push_back(rows);
        std::vector<float> narrow(values.begin(), values.end());
        result[base + ".weight"] =
            mx::astype(mx::astype(Array(narrow, mx::Shape{rows, static_cast<std::int64_t>(values.size()) / rows}), mx::Dtype::bfloat16), mx::Dtype::float32);
        result.erase(base + ".scales");
        result.erase(base + ".biases");
    }
    return result;
}

// The double forward of the whole prompt: rows of logits per position.
Rows referenceLogits(const fixtures::BrightArcCheckpoint& checkpoint, const std::vector<std::int64_t>& tokens, std::int64_t routed,
                     bool* sawSparse) {
    nlohmann::json textJSON = checkpoint.configuration.at("text_config");
    Qwen4ExpTextConfiguration text = decodeJSON<Qwen4ExpTextConfiguration>(textJSON);
    text.numExpertsPerToken = routed;
    const Qwen4ExpQuantizationSpec packing(32, 4, mx::QuantizationMode::affine);
    const mx::ParameterMap tensors = checkpoint.tensors();

    const reference::Weights global{tensors, packing, packing, "language_model.model."};
    const reference::Weights::Matrix table = global.matrix("embed_tokens");
    Rows h;
    for (const std::int64_t token : tokens) {
        Vector row;
        for (std::int64_t s = 0; s < text.hcCount; ++s) row.insert(row.end(), table.values.begin() + token * 64, table.values.begin() + (token + 1) * 64);
        h.push_back(row);
    }
    for (std::int64_t layer = 0; layer < text.numHiddenLayers; ++layer) {
        const std::string prefix = "language_model.model.layers." + std::to_string(layer) + ".";
        const bool ple = std::find(text.pleLayerIDs.begin(), text.pleLayerIDs.end(), layer + 1) != text.pleLayerIDs.end();
        std::vector<std::vector<std::int64_t>> ids;
        std::vector<std::int64_t> shardSizes;
        mx::ParameterMap layerTensors = tensors;
        if (ple) {
            layerTensors = withBFloat16NGramRows(tensors, prefix, text.splitNgramParts, shardSizes);
            const std::vector<std::int64_t> signedMultipliers = tensors.at(prefix + "ple.ple_embedding.layer_multipliers").toVector<std::int64_t>();
            const std::vector<std::uint64_t> multipliers(signedMultipliers.begin(), signedMultipliers.end());
            const std::vector<std::int64_t> primes = tensors.at(prefix + "ple.ple_embedding.ngram_heads_vocab_sizes").toVector<std::int64_t>();
            const std::int64_t heads = text.headsPerNgram.value_or(8);
            const std::vector<std::int64_t> flat = reference::ngramIDs({tokens}, *text.eosTokenID, heads, multipliers, primes);
            const std::size_t perPosition = static_cast<std::size_t>((text.ngramSize - 1) * heads);
            for (std::size_t first = 0; first < flat.size(); first += perPosition) ids.emplace_back(flat.begin() + first, flat.begin() + first + perPosition);
        }
        const reference::Weights weights{layerTensors, packing, packing, prefix};
        bool sparse = false;
        h = reference::decoderLayer(h, weights, text, layer, 1e-6, ids, shardSizes, &sparse);
        if (sawSparse != nullptr) *sawSparse |= sparse;
    }
    const reference::Weights head{tensors, packing, packing, "language_model."};
    const reference::Weights::Matrix lmHead = head.matrix("lm_head");
    Rows logits;
    for (const Vector& streams : h) {
        logits.push_back(lmHead * reference::hyperConnection(streams, global, "hyper_connection_mixer.", text, 1e-6).mixed);
    }
    return logits;
}

// Each row within `tolerance` of its own largest |logit|, and the same top token wherever the
// reference's top two are further apart than that.
void expectLogitsClose(const Array& actual, const Rows& expected, double tolerance) {
    const Rows rows = reference::rowsOf(actual);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t t = 0; t < rows.size(); ++t) {
        double largest = 0;
        for (const double value : expected[t]) largest = std::max(largest, std::abs(value));
        const double bound = tolerance * largest;
        for (std::size_t v = 0; v < rows[t].size(); ++v) ASSERT_NEAR(rows[t][v], expected[t][v], bound) << "position " << t << ", token " << v;
        std::vector<double> sorted = expected[t];
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        const auto top = [](const Vector& row) { return std::max_element(row.begin(), row.end()) - row.begin(); };
        if (sorted[0] - sorted[1] > bound) {
            EXPECT_EQ(top(rows[t]), top(expected[t])) << "position " << t;
        }
    }
}

// Two passes' logits within `tolerance` of each row's largest |logit|.
void expectRowsClose(const Array& actual, const Array& expected, double tolerance) {
    const Rows a = reference::rowsOf(actual), b = reference::rowsOf(expected);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t < a.size(); ++t) {
        double largest = 0, worst = 0;
        for (std::size_t v = 0; v < a[t].size(); ++v) {
            largest = std::max(largest, std::abs(b[t][v]));
            worst = std::max(worst, std::abs(a[t][v] - b[t][v]));
        }
        EXPECT_LE(worst, tolerance * largest) << "position " << t;
    }
}

TEST(Qwen4ExpPromptForwardTests, Float32CheckpointEqualsTheDoubleForwardWhicheverWayThePromptIsFed) {
    const test::Int16PathOnly int16;
    const fixtures::BrightArcCheckpoint checkpoint =
        fixtures::makeBrightArcCheckpoint(fixtures::tinyTextConfigurationJSON(), fixtures::tinyCheckpointOptions(41, mx::Dtype::float32));
    korvel::test::TemporaryFolder folder;
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    const std::vector<std::int64_t> tokens = promptTokens();
    bool sawSparse = false;
    const Rows expected = referenceLogits(checkpoint, tokens, 2, &sawSparse);
    EXPECT_TRUE(sawSparse);

    const Network network = loadNetwork(folder.path(), true);
    auto caches = freshCaches(network);
    const Array whole = forwardRow(network, caches, tokens, 0);
    expectLogitsClose(whole, expected, 1e-3);

    const auto piece = [&](std::int64_t first, std::int64_t last) {
        return std::vector<std::int64_t>(tokens.begin() + first, tokens.begin() + last);
    };
    // 9 then 15 single steps; chunks of 4.
    auto stepped = freshCaches(network);
    std::vector<Array> steps{forwardRow(network, stepped, piece(0, 9), 0)};
    for (std::int64_t t = 9; t < promptLength; ++t) steps.push_back(forwardRow(network, stepped, piece(t, t + 1), t));
    expectRowsClose(mx::concatenate(steps, 0), whole, 1e-3);
    auto chunked = freshCaches(network);
    std::vector<Array> chunks;
    for (std::int64_t t = 0; t < promptLength; t += 4) chunks.push_back(forwardRow(network, chunked, piece(t, t + 4), t));
    expectRowsClose(mx::concatenate(chunks, 0), whole, 1e-3);

    // Reading through the page cache gives the same bits.
    const Network cachedLoad = loadNetwork(folder.path(), false);
    auto cachedCaches = freshCaches(cachedLoad);
    EXPECT_TRUE(mx::array_equal(forwardRow(cachedLoad, cachedCaches, tokens, 0), whole));
}

TEST(Qwen4ExpPromptForwardTests, BFloat16CheckpointStaysNearTheDoubleForward) {
    nlohmann::json textJSON = fixtures::tinyTextConfigurationJSON();
    textJSON["indexer_budget"] = 32;  // every block kept and every expert routed: no choice can flip
    const fixtures::BrightArcCheckpoint checkpoint = fixtures::makeBrightArcCheckpoint(textJSON, fixtures::tinyCheckpointOptions(43, mx::Dtype::bfloat16));
    korvel::test::TemporaryFolder folder;
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    const Rows expected = referenceLogits(checkpoint, promptTokens(), 8, nullptr);
    const Network network = loadNetwork(folder.path(), true, 8);
    auto caches = freshCaches(network);
    expectLogitsClose(forwardRow(network, caches, promptTokens(), 0), expected, 5e-2);
}

// The same network on the fastest path of the packed prefill products, held to the double
// forward within the bound of the 8-bit rounding of x. The Llama network's bound for two layers
// is 2 % of the largest logit (about 0.6 % rms a product, carried through the layers and the
// head); these four layers add their products' errors into the streams one after another, so
// twice the layers get twice the bound. Every block kept and every expert routed, as in the
// bfloat16 test: a choice the rounding could flip would change a position by a whole expert's
// share, which no smooth bound covers. The prompt fed whole and as a long piece (the 8-bit path)
// followed by single steps (the decode products) stays within it either way.
TEST(Qwen4ExpPromptForwardTests, FastestPathStaysWithinItsRoundingBoundOfTheDoubleForward) {
    if (mx::kernels::quantized::fastestTilePath() == mx::kernels::quantized::TilePath::int16) GTEST_SKIP() << "no int8 path on this CPU";
    const test::FastestPathOnly fastest;
    constexpr double tolerance = 2 * 2e-2;
    nlohmann::json textJSON = fixtures::tinyTextConfigurationJSON();
    textJSON["indexer_budget"] = 32;
    const fixtures::BrightArcCheckpoint checkpoint =
        fixtures::makeBrightArcCheckpoint(textJSON, fixtures::tinyCheckpointOptions(41, mx::Dtype::float32));
    korvel::test::TemporaryFolder folder;
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    const std::vector<std::int64_t> tokens = promptTokens();
    const Rows expected = referenceLogits(checkpoint, tokens, 8, nullptr);
    const Network network = loadNetwork(folder.path(), true, 8);
    auto caches = freshCaches(network);
    expectLogitsClose(forwardRow(network, caches, tokens, 0), expected, tolerance);

    auto stepped = freshCaches(network);
    std::vector<Array> steps{forwardRow(network, stepped, std::vector<std::int64_t>(tokens.begin(), tokens.begin() + 12), 0)};
    for (std::int64_t t = 12; t < promptLength; ++t) steps.push_back(forwardRow(network, stepped, {tokens[static_cast<std::size_t>(t)]}, t));
    expectLogitsClose(mx::concatenate(steps, 0), expected, tolerance);
}

}  // namespace
}  // namespace korvel::brightarc
