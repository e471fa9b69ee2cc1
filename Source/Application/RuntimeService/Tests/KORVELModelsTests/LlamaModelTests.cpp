#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModelFixtures/Llama32Layout.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/ChatSession.h"
#include "KORVELModels/CheckpointLoader.h"
#include "KORVELModels/Generate.h"
#include "KORVELModels/GenerationExecutor.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/LlamaModel.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/ModelTypeRegistry.h"
#include "KORVELModels/TokenIterator.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "CacheTestSupport.h"
#include "LlamaReference.h"
#include "ModelFixtureSupport.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

using korvel::test::thrownError;

// The tiny test network: every width a multiple of 64, and head_dim 32 with an original context
// of 64 so that all three llama3 regimes occur.
nlohmann::json tinyLlama(bool quantised, bool tied) {
    nlohmann::json c = {{"model_type", "llama"},
                        {"vocab_size", 512},
                        {"hidden_size", 128},
                        {"num_hidden_layers", 2},
                        {"num_attention_heads", 4},
                        {"num_key_value_heads", 2},
                        {"head_dim", 32},
                        {"intermediate_size", 256},
                        {"rms_norm_eps", 1e-5},
                        {"rope_theta", 500000},
                        {"max_position_embeddings", 1024},
                        {"rope_scaling",
                         {{"rope_type", "llama3"},
                          {"factor", 8},
                          {"low_freq_factor", 1},
                          {"high_freq_factor", 4},
                          {"original_max_position_embeddings", 64}}},
                        {"hidden_act", "silu"},
                        {"tie_word_embeddings", tied}};
    if (quantised) c["quantization"] = {{"group_size", 64}, {"bits", 4}, {"mode", "affine"}};
    return c;
}

// The 4-bit tied network with wider layers (512 features, 8 heads of 64), whose products the
// pool splits into many ranges.
nlohmann::json widerLlama() {
    nlohmann::json c = tinyLlama(true, true);
    c["hidden_size"] = 512;
    c["num_attention_heads"] = 8;
    c["head_dim"] = 64;
    return c;
}

struct LoadedLlama {
    std::shared_ptr<LanguageModel> model;
    mx::ParameterMap tensors;
};

// Writes a checkpoint (no tokenizer) and loads it the way the factory does, through the shared
// registry's creator.
LoadedLlama loadLlama(const std::filesystem::path& folder, const nlohmann::json& configuration, fixtures::CheckpointOptions options = {}) {
    options.tokenizerFolder = std::filesystem::path();
    LoadedLlama loaded;
    loaded.tensors = fixtures::writeCheckpoint(folder, configuration, options);
    loaded.model = ModelTypeRegistry::languageModels()->createModel("llama", configuration.dump());
    loadWeights(*loaded.model, folder, configuration);
    return loaded;
}

std::vector<std::int32_t> prompt(std::size_t length, std::int32_t vocabulary, std::uint32_t seed = 5) {
    std::mt19937 generator(seed);
    std::vector<std::int32_t> tokens;
    for (std::size_t i = 0; i < length; ++i) tokens.push_back(static_cast<std::int32_t>(generator() % static_cast<std::uint32_t>(vocabulary)));
    return tokens;
}

mx::Array tokenArray(const std::vector<std::int32_t>& tokens, std::size_t begin, std::size_t end) {
    return mx::Array(std::vector<std::int32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(begin), tokens.begin() + static_cast<std::ptrdiff_t>(end)),
                     {1, static_cast<std::int64_t>(end - begin)});
}

// Row t of logits [1, L, V] as doubles.
std::vector<std::vector<double>> rowsOf(const mx::Array& logits) {
    const std::vector<double> values = logits.toVector<double>();
    const std::int64_t vocabulary = logits.shape(-1);
    std::vector<std::vector<double>> rows;
    for (std::int64_t t = 0; t < logits.shape(1); ++t) {
        rows.emplace_back(values.begin() + t * vocabulary, values.begin() + (t + 1) * vocabulary);
    }
    return rows;
}

std::size_t argmax(const std::vector<double>& row) { return static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin()); }

// Each row within `tolerance` of that row's largest |expected|.
void expectRowsClose(const std::vector<std::vector<double>>& actual, const std::vector<std::vector<double>>& expected, double tolerance,
                     const std::string& label, bool sameTop = false) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (std::size_t t = 0; t < expected.size(); ++t) {
        double largest = 0;
        for (const double v : expected[t]) largest = std::max(largest, std::abs(v));
        double worst = 0;
        for (std::size_t j = 0; j < expected[t].size(); ++j) worst = std::max(worst, std::abs(actual[t][j] - expected[t][j]));
        EXPECT_LE(worst, tolerance * largest) << label << ", position " << t;
        if (sameTop) {
            EXPECT_EQ(argmax(actual[t]), argmax(expected[t])) << label << ", position " << t;
        }
    }
}

TEST(LlamaRoPETest, Llama3FrequenciesKeepBlendAndDivideByWavelength) {
    struct Case {
        std::int64_t headDimensions;
        double factor;
        std::int64_t original;
        int kept, blended, divided;
        std::size_t checkedPair;
        double checkedFrequency;
    };
    const Case cases[] = {
        {32, 8, 64, 2, 1, 13, 2, 0.0794030},
        {64, 32, 8192, 15, 3, 14, 15, 0.00129055},
    };
    for (const Case& c : cases) {
        LlamaRoPEScaling scaling;
        scaling.type = LlamaRoPEScaling::Type::llama3;
        scaling.factor = c.factor;
        scaling.originalMaxPositionEmbeddings = c.original;
        const std::vector<float> periods = llamaRoPEPeriods(c.headDimensions, 500000.0f, scaling);
        ASSERT_EQ(periods.size(), static_cast<std::size_t>(c.headDimensions / 2));
        int kept = 0, blended = 0, divided = 0;
        for (std::size_t i = 0; i < periods.size(); ++i) {
            const double plain = std::pow(500000.0, -2.0 * static_cast<double>(i) / static_cast<double>(c.headDimensions));
            const double frequency = 1.0 / periods[i];
            if (std::abs(frequency / plain - 1) < 1e-6) {
                ++kept;
            } else if (std::abs(frequency * c.factor / plain - 1) < 1e-6) {
                ++divided;
            } else {
                ++blended;
            }
        }
        EXPECT_EQ(kept, c.kept) << c.headDimensions;
        EXPECT_EQ(blended, c.blended) << c.headDimensions;
        EXPECT_EQ(divided, c.divided) << c.headDimensions;
        EXPECT_NEAR(1.0 / periods[c.checkedPair], c.checkedFrequency, c.checkedFrequency * 1e-5) << c.headDimensions;
    }
    LlamaRoPEScaling scaling;
    scaling.type = LlamaRoPEScaling::Type::llama3;
    scaling.factor = 8;
    scaling.originalMaxPositionEmbeddings = 64;
    EXPECT_NEAR(1.0 / llamaRoPEPeriods(32, 500000.0f, scaling)[1], 0.440367, 1e-6);
    scaling.factor = 32;
    scaling.originalMaxPositionEmbeddings = 8192;
    EXPECT_NEAR(1.0 / llamaRoPEPeriods(64, 500000.0f, scaling)[1], 0.663601, 1e-6);

    // Without scaling the periods are plain powers of the base; "linear" multiplies them.
    scaling.type = LlamaRoPEScaling::Type::linear;
    scaling.factor = 4;
    EXPECT_FLOAT_EQ(llamaRoPEPeriods(8, 10000.0f, scaling)[1], 40.0f);
    EXPECT_FLOAT_EQ(llamaRoPEPeriods(8, 10000.0f, {})[2], 100.0f);
}

TEST(LlamaRoPETest, RotatesHalvesAtPositionsZeroOneAndAThousand) {
    LlamaRoPEScaling scaling;
    scaling.type = LlamaRoPEScaling::Type::llama3;
    scaling.factor = 8;
    scaling.originalMaxPositionEmbeddings = 64;
    const std::int64_t dimensions = 32;
    const LlamaRoPE rope(dimensions, 500000.0f, scaling);
    std::mt19937 generator(3);
    // Two heads, one position each call.
    const mx::Array x = test::randomArray({1, 2, 1, dimensions}, generator);
    const std::vector<double> input = x.toVector<double>();
    const std::vector<float> periods = llamaRoPEPeriods(dimensions, 500000.0f, scaling);
    for (const std::int64_t position : {0, 1, 1000}) {
        std::vector<double> expected = input;
        for (std::int64_t head = 0; head < 2; ++head) {
            for (std::int64_t i = 0; i < dimensions / 2; ++i) {
                const float angle = static_cast<float>(position) * (1.0f / periods[static_cast<std::size_t>(i)]);
                const auto a = static_cast<std::size_t>(head * dimensions + i);
                const auto b = a + static_cast<std::size_t>(dimensions / 2);
                expected[a] = input[a] * std::cos(angle) - input[b] * std::sin(angle);
                expected[b] = input[a] * std::sin(angle) + input[b] * std::cos(angle);
            }
        }
        test::expectClose(rope(x, position), expected, 1e-5);
    }
    // Two positions in one call are positions offset and offset + 1.
    const mx::Array two = mx::concatenate({x, x}, 2);
    const std::vector<double> rotated = rope(two, 999).toVector<double>();
    const std::vector<double> alone = rope(x, 1000).toVector<double>();
    for (std::size_t i = 0; i < static_cast<std::size_t>(dimensions); ++i) {
        EXPECT_NEAR(rotated[static_cast<std::size_t>(dimensions) + i], alone[i], 1e-6);
    }
}

TEST(LlamaConfigurationTest, DefaultsAndRefusalsNameTheirKey) {
    nlohmann::json minimal = {{"vocab_size", 64},       {"hidden_size", 128},     {"num_hidden_layers", 1},
                              {"num_attention_heads", 4}, {"intermediate_size", 64}, {"rms_norm_eps", 1e-5}};
    const LlamaConfiguration c = LlamaConfiguration::decode(minimal);
    EXPECT_EQ(c.keyValueHeads, 4);
    EXPECT_EQ(c.headDimensions, 32);
    EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_EQ(c.ropeScaling.type, LlamaRoPEScaling::Type::none);

    struct Case {
        const char* key;
        nlohmann::json value;
        const char* named;
    };
    const Case refused[] = {
        {"rope_scaling", {{"rope_type", "yarn"}, {"factor", 4}}, "\"rope_scaling\" has the type \"yarn\""},
        {"rope_scaling", {{"type", "dynamic"}, {"factor", 4}}, "\"rope_scaling\" has the type \"dynamic\""},
        {"layer_types", {"full_attention", "sliding_attention"}, "\"layer_types\""},
        {"attention_bias", true, "\"attention_bias\""},
        {"mlp_bias", true, "\"mlp_bias\""},
        {"rope_traditional", true, "\"rope_traditional\""},
        {"hidden_act", "gelu", "\"hidden_act\""},
        {"num_key_value_heads", 3, "\"num_key_value_heads\""},
        {"hidden_size", "128", "\"hidden_size\""},
        {"head_dim", 31, "\"head_dim\""},
        {"rms_norm_eps", nullptr, "\"rms_norm_eps\" is missing"},
    };
    for (const Case& r : refused) {
        nlohmann::json configuration = minimal;
        configuration[r.key] = r.value;
        const auto error = thrownError<ModelLoadingError>([&] { LlamaConfiguration::decode(configuration); });
        ASSERT_TRUE(error) << r.key;
        EXPECT_EQ(error->kind(), ModelLoadingError::Kind::invalidFile) << r.key;
        EXPECT_EQ(error->subject(), "config.json");
        EXPECT_NE(error->description().find(r.named), std::string::npos) << error->description();
    }

    const nlohmann::json accepted[] = {
        {{"rope_scaling", nullptr}},
        {{"rope_scaling", {{"rope_type", "default"}}}},
        {{"rope_scaling", {{"type", "linear"}, {"factor", 2}}}},
        {{"layer_types", {"full_attention"}}},
        {{"attention_bias", false}, {"mlp_bias", false}, {"rope_traditional", false}, {"hidden_act", "silu"}},
    };
    for (const nlohmann::json& extra : accepted) {
        nlohmann::json configuration = minimal;
        configuration.update(extra);
        EXPECT_NO_THROW(LlamaConfiguration::decode(configuration)) << extra.dump();
    }
}

// The network against the double-precision reference, for 4-bit and bfloat16 weights, tied and
// untied: a fault in the RoPE layout, the head mapping, the norms, the tied head or the
// unpacking moves logits by far more than the tolerance.
TEST(LlamaModelTest, LogitsMatchTheDoublePrecisionReference) {
    const test::Int16PathOnly int16;
    const std::vector<std::int32_t> tokens = prompt(24, 512);
    for (const bool quantised : {true, false}) {
        for (const bool tied : {true, false}) {
            const std::string label = std::string(quantised ? "4-bit" : "bfloat16") + (tied ? ", tied" : ", untied");
            korvel::test::TemporaryFolder folder;
            const nlohmann::json configuration = tinyLlama(quantised, tied);
            const LoadedLlama llama = loadLlama(folder.path(), configuration);
            EXPECT_EQ(llama.tensors.count("lm_head.weight"), tied ? 0u : 1u) << label;
            EXPECT_EQ(llama.tensors.count("model.embed_tokens.scales"), quantised ? 1u : 0u) << label;
            const mx::Array logits = llama.model->forward(tokenArray(tokens, 0, tokens.size()), {});
            ASSERT_EQ(logits.shape(), (mx::Shape{1, 24, 512})) << label;
            expectRowsClose(rowsOf(logits), test::referenceLlamaLogits(configuration, llama.tensors, tokens), 1e-3, label, true);

            // Only the last position reaches the head when asked.
            const mx::Array last = llama.model->forward(tokenArray(tokens, 0, tokens.size()), {}, true);
            ASSERT_EQ(last.shape(), (mx::Shape{1, 1, 512})) << label;
            expectRowsClose(rowsOf(last), {rowsOf(logits).back()}, 1e-6, label + ", last position");
        }
    }
}

// The same on the fastest path of the packed prefill products, within the bound of its 8-bit
// rounding of x.
TEST(LlamaModelTest, FastestPathStaysWithinItsRoundingBoundOfTheReference) {
    if (mx::kernels::quantized::fastestTilePath() == mx::kernels::quantized::TilePath::int16) GTEST_SKIP() << "no int8 path on this CPU";
    const test::FastestPathOnly fastest;
    const std::vector<std::int32_t> tokens = prompt(24, 512);
    for (const bool tied : {true, false}) {
        korvel::test::TemporaryFolder folder;
        const nlohmann::json configuration = tinyLlama(true, tied);
        const LoadedLlama llama = loadLlama(folder.path(), configuration);
        const std::vector<std::vector<double>> reference = test::referenceLlamaLogits(configuration, llama.tensors, tokens);
        expectRowsClose(rowsOf(llama.model->forward(tokenArray(tokens, 0, tokens.size()), {})), reference, test::int8LogitTolerance,
                        tied ? "tied" : "untied");
        // The last position alone (its one row takes the head's one-row product, not the tiles).
        expectRowsClose(rowsOf(llama.model->forward(tokenArray(tokens, 0, tokens.size()), {}, true)), {reference.back()},
                        test::int8LogitTolerance, tied ? "tied, last position" : "untied, last position");
    }
}

// Prefill in pieces and single decode steps through the caches give the rows of one pass. With
// float weights the paths differ by float rounding alone. The packed products round each row of
// x to 16-bit codes per group of 64 (within 2^-16 of the group's largest value), so a rounding
// difference of one ulp upstream can move a code by one step; in the 4-bit model the paths
// therefore agree to about 1.5e-4 of the largest logit, still far below what a wrong position,
// mask or cache row would do (above 1e-2).
TEST(LlamaModelTest, CachedStepsEqualTheWholeForward) {
    const test::Int16PathOnly int16;
    const std::vector<std::int32_t> tokens = prompt(24, 512, 9);
    for (const bool quantised : {false, true}) {
        korvel::test::TemporaryFolder folder;
        const LoadedLlama llama = loadLlama(folder.path(), tinyLlama(quantised, true));
        const auto whole = rowsOf(llama.model->forward(tokenArray(tokens, 0, tokens.size()), {}));
        const std::vector<std::vector<std::size_t>> splits = {{0, 9}, {0, 5, 9}};
        for (const auto& split : splits) {
            // Caches in the keys' own dtype, as the whole forward reads them: the 16-bit storage
            // has its own test.
            const KVCacheList caches = test::cachesStoring(llama.model->newCache(), std::nullopt);
            std::vector<std::vector<double>> rows;
            for (std::size_t i = 0; i + 1 < split.size(); ++i) {
                for (auto& row : rowsOf(llama.model->forward(tokenArray(tokens, split[i], split[i + 1]), caches))) rows.push_back(std::move(row));
            }
            for (std::size_t t = split.back(); t < tokens.size(); ++t) {
                rows.push_back(rowsOf(llama.model->forward(tokenArray(tokens, t, t + 1), caches)).front());
            }
            EXPECT_EQ(caches.front()->offset(), 24);
            expectRowsClose(rows, whole, quantised ? 5e-4 : 1e-4,
                            std::string(quantised ? "4-bit" : "bfloat16") + ", split at " + std::to_string(split[1]));
        }
    }
}

// Greedy decode steps over a cache of 700 positions (query heads of 64 features, four to a key
// head; the pool cuts each head's keys into ranges) pick the tokens the whole forward over the
// grown sequence picks, which attends every position afresh under its causal mask, and their
// logits stay within the bound of the test above.
TEST(LlamaModelTest, GreedyStepsOverALongCacheFollowTheWholeForward) {
    const test::Int16PathOnly int16;
    korvel::test::TemporaryFolder folder;
    const LoadedLlama llama = loadLlama(folder.path(), widerLlama());
    std::vector<std::int32_t> tokens = prompt(700, 512, 17);
    const KVCacheList caches = test::cachesStoring(llama.model->newCache(), std::nullopt);
    mx::Array next = llama.model->forward(tokenArray(tokens, 0, tokens.size()), caches, true);
    for (int step = 0; step < 12; ++step) {
        const std::vector<std::vector<double>> cached = rowsOf(next);
        const std::vector<std::vector<double>> whole = {rowsOf(llama.model->forward(tokenArray(tokens, 0, tokens.size()), {}, true)).front()};
        expectRowsClose(cached, whole, 5e-4, "step " + std::to_string(step), true);
        const auto token = static_cast<std::int32_t>(argmax(cached.front()));
        tokens.push_back(token);
        next = llama.model->forward(mx::Array({token}, {1, 1}), caches);
    }
    EXPECT_EQ(caches.front()->offset(), 712);
}

// A bfloat16 checkpoint's caches store bfloat16 (here the 4-bit network's, whose keys are
// float32; a float network's keys are bfloat16 already), which keeps 8 significant bits: a stored key or
// value lies within 2^-9 (0.2 %) of its float32 value, 0.4 % at most for one step. Attention
// averages values and softmax turns a relative error of a key into a like error of its weight,
// so after 64 single steps of this network its logits stay within 1 % of each step's largest
// |logit| of the same network over float32 caches (a wrong row or dtype misses by far more).
TEST(LlamaModelTest, SixteenBitCachesStayWithinOnePercentOfFloat32Caches) {
    {
        korvel::test::TemporaryFolder folder;
        const LoadedLlama llama = loadLlama(folder.path(), tinyLlama(true, true));
        ASSERT_EQ(llama.model->cacheStorage(), mx::bfloat16);
        test::expectSixteenBitCachesFollowFloat32(llama.model->newCache(), prompt(64, 512, 13), mx::bfloat16, 0.01,
                                                  [&](std::int32_t token, const KVCacheList& caches) {
                                                      return llama.model->forward(mx::Array({token}, {1, 1}), caches);
                                                  });
    }
    // A float32 checkpoint keeps float32 caches.
    korvel::test::TemporaryFolder folder;
    fixtures::CheckpointOptions options;
    options.dtype = mx::float32;
    EXPECT_EQ(loadLlama(folder.path(), tinyLlama(false, true), options).model->cacheStorage(), std::nullopt);
}

// A simple key/value cache that takes every step through `update`, as a cache that hands out no
// rows does.
class UpdatedOnlyCache final : public KVCache {
public:
    explicit UpdatedOnlyCache(std::optional<mx::Dtype> storage) : inner_(storage) {}
    std::int64_t offset() const override { return inner_.offset(); }
    std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override { return inner_.update(keys, values); }
    std::vector<mx::Array> state() const override { return inner_.state(); }
    void setState(std::vector<mx::Array> state) override { inner_.setState(std::move(state)); }
    mx::fast::AttentionMask makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const override {
        return inner_.makeMask(n, windowSize);
    }
    std::shared_ptr<KVCache> copy() const override { return inner_.copy(); }

private:
    KVCacheSimple inner_;
};

// A decode step's heads are rotated and written into the caches by the products' threads: its
// logits and every stored row equal those of the step through `update`, bit for bit, for
// bfloat16 and float32 caches, over steps that grow the caches past 256 positions, on a network
// whose product ranges fall across its heads.
TEST(LlamaModelTest, DecodeStepsWrittenByTheProductsThreadsEqualUpdatedSteps) {
    korvel::test::TemporaryFolder folder;
    const LoadedLlama llama = loadLlama(folder.path(), widerLlama());
    const std::vector<std::int32_t> tokens = prompt(258, 512, 17);
    for (const std::optional<mx::Dtype> storage : {std::optional<mx::Dtype>(mx::bfloat16), std::optional<mx::Dtype>(mx::float32)}) {
        SCOPED_TRACE(mx::dtypeName(*storage));
        KVCacheList written, updated;
        for (std::size_t i = 0; i < llama.model->newCache().size(); ++i) {
            written.push_back(std::make_shared<KVCacheSimple>(storage));
            updated.push_back(std::make_shared<UpdatedOnlyCache>(storage));
        }
        llama.model->forward(tokenArray(tokens, 0, 253), written);
        llama.model->forward(tokenArray(tokens, 0, 253), updated);
        for (std::size_t t = 253; t < tokens.size(); ++t) {
            EXPECT_TRUE(test::sameBits(llama.model->forward(tokenArray(tokens, t, t + 1), written),
                                       llama.model->forward(tokenArray(tokens, t, t + 1), updated)))
                << "position " << t;
        }
        for (std::size_t layer = 0; layer < written.size(); ++layer) {
            EXPECT_EQ(dynamic_cast<const KVCacheSimple&>(*written[layer]).capacity(), 512);
            const std::vector<mx::Array> got = written[layer]->state(), want = updated[layer]->state();
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].dtype(), *storage);
            EXPECT_TRUE(test::sameBits(got[0], want[0])) << "keys of layer " << layer;
            EXPECT_TRUE(test::sameBits(got[1], want[1])) << "values of layer " << layer;
        }
    }
}

// Greedy decoding twice from fresh caches, on a model whose products and attention are large
// enough to be split across threads: the same tokens and the same bits.
TEST(LlamaModelTest, GreedyRunsAreBitIdentical) {
    nlohmann::json configuration = widerLlama();
    configuration["vocab_size"] = 4096;
    configuration["intermediate_size"] = 2048;
    korvel::test::TemporaryFolder folder;
    const LoadedLlama llama = loadLlama(folder.path(), configuration);
    const std::vector<std::int32_t> tokens = prompt(40, 4096, 11);

    const auto run = [&](std::vector<std::int32_t>& generated) {
        const KVCacheList caches = llama.model->newCache();
        std::vector<float> logits;
        mx::Array next = llama.model->forward(tokenArray(tokens, 0, tokens.size()), caches, true);
        for (int step = 0; step < 24; ++step) {
            const std::vector<float> values = next.toVector<float>();
            logits.insert(logits.end(), values.begin(), values.end());
            const auto token = static_cast<std::int32_t>(std::max_element(values.begin(), values.end()) - values.begin());
            generated.push_back(token);
            next = llama.model->forward(mx::Array({token}, {1, 1}), caches);
        }
        return logits;
    };
    std::vector<std::int32_t> first, second;
    const std::vector<float> firstLogits = run(first);
    const std::vector<float> secondLogits = run(second);
    EXPECT_EQ(first, second);
    ASSERT_EQ(firstLogits.size(), secondLogits.size());
    EXPECT_EQ(std::memcmp(firstLogits.data(), secondLogits.data(), firstLogits.size() * sizeof(float)), 0);
}

// The head's peak, found while the product writes its ranges on the pool, comes with the logits
// `forward` answers, bit for bit, and names their first largest value: for a packed head tied or
// not, over a vocabulary the pool splits into many ranges, at the prompt's end and at each step.
// A head of plain weights finds none.
TEST(LlamaModelTest, TheHeadsPeakComesWithTheSameLogits) {
    for (const auto& [quantised, tied] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
        const std::string label = std::string(quantised ? "4-bit" : "bfloat16") + (tied ? ", tied" : ", untied");
        nlohmann::json configuration = tinyLlama(quantised, tied);
        configuration["vocab_size"] = 8192;
        korvel::test::TemporaryFolder folder;
        const LoadedLlama llama = loadLlama(folder.path(), configuration);
        const std::vector<std::int32_t> tokens = prompt(12, 8192, 21);
        const KVCacheList plainCaches = llama.model->newCache(), peakCaches = llama.model->newCache();
        mx::Array input = tokenArray(tokens, 0, tokens.size());
        for (int step = 0; step < 4; ++step) {
            const mx::Array expected = llama.model->forward(input, plainCaches, true);
            std::optional<LogitsPeak> peak;
            const mx::Array logits = llama.model->forwardFindingPeak(input, peakCaches, peak);
            const std::string at = label + ", step " + std::to_string(step);
            ASSERT_EQ(logits.shape(), expected.shape()) << at;
            ASSERT_EQ(logits.dtype(), mx::float32) << at;
            const std::vector<float> got = logits.toVector<float>(), want = expected.toVector<float>();
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << at;
            const auto first = static_cast<std::int32_t>(std::max_element(want.begin(), want.end()) - want.begin());
            ASSERT_EQ(peak.has_value(), quantised) << at;
            if (peak) {
                EXPECT_EQ(peak->token, first) << at;
                EXPECT_EQ(peak->value, want[static_cast<std::size_t>(first)]) << at;
                EXPECT_FALSE(peak->sawNaN) << at;
            }
            input = mx::Array({first}, {1, 1});
        }
    }
}

// The generation loop prefills in windows of prefillStepSize tokens; the window changes how the
// prompt is cut, never what is generated. (Untied: a random tied model mostly repeats its last
// token, since each token's own embedding dominates the residual.)
TEST(LlamaModelTest, PrefillWindowsDoNotChangeTheGreedyTokens) {
    korvel::test::TemporaryFolder folder;
    const LoadedLlama llama = loadLlama(folder.path(), tinyLlama(true, false));
    const std::vector<std::int32_t> tokens = prompt(23, 512, 13);
    std::vector<std::vector<std::int32_t>> runs;
    for (const std::int64_t window : {4, 512}) {
        GenerateParameters parameters;
        parameters.temperature = 0;
        parameters.prefillStepSize = window;
        LMInput input;
        input.text.tokens = mx::Array(tokens, {static_cast<std::int64_t>(tokens.size())});
        TokenIterator iterator(std::move(input), *llama.model, llama.model->newCache(&parameters), parameters);
        std::vector<std::int32_t> generated;
        for (int i = 0; i < 100; ++i) generated.push_back(iterator.next());
        EXPECT_EQ(iterator.caches().front()->offset(), 23 + 99) << window;
        runs.push_back(std::move(generated));
    }
    EXPECT_EQ(runs[0], runs[1]);
    // Not stuck on one token: the comparison means something.
    EXPECT_GT(std::set<std::int32_t>(runs[0].begin(), runs[0].end()).size(), 3u);
}

// The generation loop keeps the array library's threads polling through its token loop and lets
// them go while its hook waits; neither changes a token. Greedy tokens of the bare iterator, of
// the loop, and of the loop whose hook outwaits the workers' polling now and then (so that they
// sleep and are woken mid-generation) are the same.
TEST(LlamaModelTest, TheGenerationLoopsHoldOnThePoolLeavesTheTokensAlone) {
    nlohmann::json configuration = widerLlama();
    configuration["tie_word_embeddings"] = false;
    configuration["intermediate_size"] = 2048;
    korvel::test::TemporaryFolder folder;
    const LoadedLlama llama = loadLlama(folder.path(), configuration);
    const std::vector<std::int32_t> tokens = prompt(30, 512, 17);
    constexpr std::int64_t length = 48;
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = length;
    const auto input = [&] {
        LMInput prepared;
        prepared.text.tokens = mx::Array(tokens, {static_cast<std::int64_t>(tokens.size())});
        return prepared;
    };

    std::vector<std::int32_t> bare;
    {
        TokenIterator iterator(input(), *llama.model, llama.model->newCache(&parameters), parameters);
        for (std::int64_t i = 0; i < length; ++i) bare.push_back(iterator.next());
    }
    ASSERT_GT(std::set<std::int32_t>(bare.begin(), bare.end()).size(), 3u) << "a run stuck on one token shows nothing";

    // Each token reads as its id and a comma, so the streamed text gives the ids back.
    const TokenTextRules text{{}, [](std::span<const std::int32_t> ids) {
                                  std::string out;
                                  for (const std::int32_t id : ids) out += std::to_string(id) + ",";
                                  return out;
                              }};
    const auto generated = [&](BeforeNextToken hook) {
        auto streamed = std::make_shared<std::string>();
        start(generationExecutor(),
              generateTokens(llama.model, input(), llama.model->newCache(&parameters), parameters, text, std::move(hook),
                             [streamed](Generation element) {
                                 if (const std::string* chunk = element.asChunk()) *streamed += *chunk;
                             }))
            .wait();
        std::vector<std::int32_t> ids;
        std::size_t at = 0;
        for (std::size_t comma; (comma = streamed->find(',', at)) != std::string::npos; at = comma + 1) {
            ids.push_back(std::stoi(streamed->substr(at, comma - at)));
        }
        return ids;
    };
    EXPECT_EQ(generated({}), bare);
    const std::uint64_t sleepsBefore = mx::ThreadPool::shared().sleepCount();
    EXPECT_EQ(generated([](std::int64_t count) -> Task<bool> {
                  if (count % 12 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(3));
                  co_return true;
              }),
              bare);
    if (mx::ThreadPool::shared().threadCount() > 1) {
        EXPECT_GT(mx::ThreadPool::shared().sleepCount(), sleepsBefore);
    }
}

// A tiny Llama over the whole Qwen 3 vocabulary, loaded through the factory with the folder's own
// tokenizer, answers through a chat session; the prompt it counts is the chat template's encoding.
TEST(LlamaModelTest, GeneratesThroughAChatSessionWithARealTokenizer) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    nlohmann::json configuration = tinyLlama(true, true);
    configuration.update({{"vocab_size", 151680}, {"hidden_size", 64}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
                          {"num_key_value_heads", 1}, {"intermediate_size", 128}});
    korvel::test::TemporaryFolder folder;
    fixtures::writeCheckpoint(folder.path(), configuration);
    const auto container = LLMModelFactory().loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader());
    ASSERT_NE(dynamic_cast<const LlamaModel*>(container->model().get()), nullptr);

    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 6;
    ChatSession session(container, std::nullopt, parameters);
    std::vector<GenerateCompletionInfo> infos;
    std::string text;
    ThreadPool pool(1);
    Strand strand(pool);
    auto read = [&]() -> Task<void> {
        AsyncStream<Generation> stream = session.streamDetails("Name three colours.");
        while (auto element = co_await stream.next()) {
            if (const std::string* chunk = element->asChunk()) text += *chunk;
            if (const GenerateCompletionInfo* info = element->asInfo()) infos.push_back(*info);
        }
    };
    start(strand, read()).wait();

    ASSERT_EQ(infos.size(), 1u);
    const nlohmann::ordered_json messages = {{{"role", "user"}, {"content", "Name three colours."}}};
    const std::vector<std::int32_t> rendered = container->tokenizer()->applyChatTemplate(messages, nullptr, nullptr);
    EXPECT_GT(rendered.size(), 5u);
    EXPECT_EQ(infos[0].promptTokenCount, static_cast<std::int64_t>(rendered.size()));
    EXPECT_GE(infos[0].generationTokenCount, 1);
    EXPECT_LE(infos[0].generationTokenCount, 6);
}

TEST(LlamaModelTest, HeadTensorsMustAgreeWithTheTyingFlag) {
    // Tied, yet the checkpoint holds a head.
    korvel::test::TemporaryFolder tiedFolder;
    fixtures::CheckpointOptions options;
    options.tokenizerFolder = std::filesystem::path();
    options.editTensors = [](mx::ParameterMap& tensors) { tensors["lm_head.weight"] = mx::zeros({512, 128}, mx::bfloat16); };
    nlohmann::json tied = tinyLlama(false, true);
    tied.erase("tie_word_embeddings");  // absent means tied
    fixtures::writeCheckpoint(tiedFolder.path(), tied, options);
    const auto model = LlamaModel::create(tied.dump());
    const auto error = thrownError<ModelLoadingError>([&] { loadWeights(*model, tiedFolder.path(), tied); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ModelLoadingError::Kind::invalidFile);
    EXPECT_NE(error->description().find("\"tie_word_embeddings\""), std::string::npos) << error->description();
    EXPECT_NE(error->description().find("lm_head.weight"), std::string::npos) << error->description();

    // Untied, and the head is missing.
    korvel::test::TemporaryFolder untiedFolder;
    options.editTensors = [](mx::ParameterMap& tensors) {
        for (const char* key : {"lm_head.weight", "lm_head.scales", "lm_head.biases"}) tensors.erase(key);
    };
    const nlohmann::json untied = tinyLlama(true, false);
    fixtures::writeCheckpoint(untiedFolder.path(), untied, options);
    const auto untiedModel = LlamaModel::create(untied.dump());
    const auto missing = thrownError<mx::ModuleUpdateError>([&] { loadWeights(*untiedModel, untiedFolder.path(), untied); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), mx::ModuleUpdateError::Kind::missingKey);
    EXPECT_EQ(missing->key().rfind("lm_head.", 0), 0u) << missing->key();
}

// The header layout of the published 4-bit Llama 3.2 checkpoints (an index beside the one
// shard, packed tied embeddings without a head, 16-bit scales, biases and norms, the llama3
// rope block) loads and computes what the reference does, with bfloat16 and float16 scales.
TEST(LlamaModelTest, LoadsThePublishedLlama32Layout) {
    const test::Int16PathOnly int16;
    const std::vector<std::int32_t> tokens = prompt(12, 512);
    for (const mx::Dtype dtype : {mx::bfloat16, mx::float16}) {
        const std::string label = dtype == mx::bfloat16 ? "bfloat16" : "float16";
        korvel::test::TemporaryFolder folder;
        const mx::ParameterMap tensors =
            fixtures::writeLlama32LayoutCheckpoint(folder.path(), {.dtype = dtype, .vocabulary = 512, .tokenizer = false});
        const nlohmann::json configuration = fixtures::llama32LayoutConfiguration(512);

        const nlohmann::json index = test::readJSON(folder.path() / "model.safetensors.index.json");
        std::set<std::string> named;
        for (const auto& [key, shard] : index.at("weight_map").items()) {
            EXPECT_EQ(shard, "model.safetensors") << label << " " << key;
            named.insert(key);
        }
        std::set<std::string> written;
        for (const auto& [key, tensor] : tensors) written.insert(key);
        EXPECT_EQ(named, written) << label;
        EXPECT_EQ(tensors.count("lm_head.weight"), 0u) << label;
        struct Expected {
            const char* key;
            mx::Dtype dtype;
            mx::Shape shape;
        };
        for (const Expected& e : {Expected{"model.embed_tokens.weight", mx::uint32, {512, 32}},
                                  Expected{"model.embed_tokens.scales", dtype, {512, 4}},
                                  Expected{"model.embed_tokens.biases", dtype, {512, 4}},
                                  Expected{"model.layers.1.self_attn.q_proj.weight", mx::uint32, {256, 32}},
                                  Expected{"model.layers.1.self_attn.k_proj.weight", mx::uint32, {64, 32}},
                                  Expected{"model.layers.1.self_attn.v_proj.scales", dtype, {64, 4}},
                                  Expected{"model.layers.1.mlp.down_proj.weight", mx::uint32, {256, 64}},
                                  Expected{"model.layers.1.mlp.gate_proj.biases", dtype, {512, 4}},
                                  Expected{"model.layers.0.input_layernorm.weight", dtype, {256}},
                                  Expected{"model.norm.weight", dtype, {256}}}) {
            const auto found = tensors.find(e.key);
            ASSERT_NE(found, tensors.end()) << label << " " << e.key;
            EXPECT_EQ(found->second.dtype(), e.dtype) << label << " " << e.key;
            EXPECT_EQ(found->second.shape(), e.shape) << label << " " << e.key;
        }

        const auto model = ModelTypeRegistry::languageModels()->createModel("llama", configuration.dump());
        loadWeights(*model, folder.path(), configuration);
        const mx::Array logits = model->forward(tokenArray(tokens, 0, tokens.size()), {});
        ASSERT_EQ(logits.shape(), (mx::Shape{1, 12, 512})) << label;
        expectRowsClose(rowsOf(logits), test::referenceLlamaLogits(configuration, tensors, tokens), 1e-3, label, true);
    }
}

}  // namespace
}  // namespace korvel::models
