#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModelFixtures/NemotronHFixtures.h"
#include "CacheTestSupport.h"
#include "NemotronHReference.h"
#include "KORVELModels/ArraysCache.h"
#include "KORVELModels/CheckpointLoader.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/NemotronHModel.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::models {
namespace {

using korvel::test::thrownError;

struct TinyModel {
    korvel::test::TemporaryFolder folder;
    nlohmann::json configuration;
    mx::ParameterMap tensors;
    std::shared_ptr<NemotronHModel> model;
};

std::unique_ptr<TinyModel> loadTiny(bool quantized, const std::string& pattern = "M*EM*E-M") {
    auto tiny = std::make_unique<TinyModel>();
    tiny->configuration = fixtures::nemotronHTinyConfiguration(pattern, quantized);
    fixtures::CheckpointOptions options;
    options.tokenizerFolder = std::filesystem::path();
    options.editTensors = [](mx::ParameterMap& tensors) { fixtures::shapeNemotronHWeights(tensors); };
    tiny->tensors = fixtures::writeCheckpoint(tiny->folder.path(), tiny->configuration, options);
    tiny->model = std::dynamic_pointer_cast<NemotronHModel>(NemotronHModel::create(tiny->configuration.dump()));
    loadWeights(*tiny->model, tiny->folder.path(), tiny->configuration);
    return tiny;
}

std::vector<std::int32_t> someTokens(std::size_t count, std::uint32_t seed = 3) {
    std::mt19937 generator(seed);
    std::vector<std::int32_t> tokens(count);
    for (auto& token : tokens) token = static_cast<std::int32_t>(generator() % 512);
    return tokens;
}

mx::Array tokenArray(const std::vector<std::int32_t>& tokens, std::size_t begin, std::size_t end) {
    const std::vector<std::int32_t> piece(tokens.begin() + static_cast<std::ptrdiff_t>(begin), tokens.begin() + static_cast<std::ptrdiff_t>(end));
    return mx::Array(piece, {1, static_cast<std::int64_t>(piece.size())});
}

// Rows of logits [1, L, V] against expected rows first … first + L − 1: each within `tolerance`
// of the expected row's largest magnitude (with `compared`, only the positions it marks).
void expectRows(const mx::Array& logits, const std::vector<std::vector<double>>& expected, std::size_t first, double tolerance,
                const std::vector<bool>* compared = nullptr) {
    const std::int64_t length = logits.shape(1);
    const std::int64_t vocabulary = logits.shape(2);
    const std::vector<double> values = logits.toVector<double>();
    for (std::int64_t t = 0; t < length; ++t) {
        if (compared != nullptr && !compared->at(first + static_cast<std::size_t>(t))) continue;
        const std::vector<double>& row = expected.at(first + static_cast<std::size_t>(t));
        ASSERT_EQ(static_cast<std::int64_t>(row.size()), vocabulary);
        double largest = 0;
        for (const double value : row) largest = std::max(largest, std::abs(value));
        for (std::int64_t v = 0; v < vocabulary; ++v) {
            ASSERT_NEAR(values[static_cast<std::size_t>(t * vocabulary + v)], row[static_cast<std::size_t>(v)], tolerance * largest)
                << "position " << first + static_cast<std::size_t>(t) << ", token " << v;
        }
    }
}

std::vector<std::vector<double>> rowsOf(const mx::Array& logits) {
    const std::int64_t vocabulary = logits.shape(-1);
    const std::vector<double> values = logits.toVector<double>();
    std::vector<std::vector<double>> rows;
    for (std::size_t start = 0; start < values.size(); start += static_cast<std::size_t>(vocabulary)) {
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(start), values.begin() + static_cast<std::ptrdiff_t>(start + vocabulary));
    }
    return rows;
}

TEST(NemotronHModelTest, LogitsMatchTheDoubleForwardInOnePassAndInPieces) {
    const test::Int16PathOnly int16;
    const std::vector<std::int32_t> tokens = someTokens(20);
    for (const bool quantized : {false, true}) {
        SCOPED_TRACE(quantized ? "4-bit" : "float");
        const auto tiny = loadTiny(quantized);
        const auto expected = test::referenceNemotronHLogits(tiny->configuration, tiny->tensors, tokens);
        expectRows(tiny->model->forward(tokenArray(tokens, 0, 20), {}), expected, 0, 1e-3);

        // Pieces shorter than the convolution's K − 1 rows of history carry it across calls.
        for (const std::vector<std::size_t>& pieces :
             {std::vector<std::size_t>{11, 1, 1, 1, 1, 1, 1, 1, 1, 1}, std::vector<std::size_t>{2, 1, 8, 9}}) {
            // Caches in the keys' own dtype, as the reference keeps them (the 16-bit storage has
            // its own test).
            const KVCacheList caches = test::cachesStoring(tiny->model->newCache(), std::nullopt);
            std::size_t done = 0;
            for (const std::size_t piece : pieces) {
                expectRows(tiny->model->forward(tokenArray(tokens, done, done + piece), caches), expected, done, 1e-3);
                done += piece;
            }
        }
    }
}

// The same on the fastest path of the packed prefill products, within the bound of its 8-bit
// rounding of x. The Llama bound (`int8LogitTolerance`) holds for two layers; these eight add
// their products' errors into the residual stream one after another, so four times as many
// layers get four times the bound. A position where the rounding can pick other experts is not
// compared (its output changes by a whole expert's share, which no smooth bound covers): a router
// logit moves by about the Llama bound of the layer's largest |logit|, a selection score by a
// quarter of that at most (the sigmoid's slope), and the last expert chosen and the first passed
// over can trade places when their scores lie within twice that, half the Llama bound. Later
// positions see such a position only through attention and the Mamba state, and are compared.
TEST(NemotronHModelTest, FastestPathStaysWithinItsRoundingBoundOfTheReference) {
    if (mx::kernels::quantized::fastestTilePath() == mx::kernels::quantized::TilePath::int16) GTEST_SKIP() << "no int8 path on this CPU";
    const test::FastestPathOnly fastest;
    const double tolerance = 4 * test::int8LogitTolerance;
    const double nearTie = test::int8LogitTolerance / 2;
    const std::vector<std::int32_t> tokens = someTokens(20);
    const auto tiny = loadTiny(true);
    std::vector<double> margins;
    const auto expected = test::referenceNemotronHLogits(tiny->configuration, tiny->tensors, tokens, &margins);
    ASSERT_EQ(margins.size(), tokens.size());
    std::vector<bool> compared(tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) compared[t] = margins[t] >= nearTie;
    // Most positions route clearly: the comparison is not left empty.
    ASSERT_GE(std::count(compared.begin(), compared.end(), true), 10);
    expectRows(tiny->model->forward(tokenArray(tokens, 0, 20), {}), expected, 0, tolerance, &compared);
    // In pieces: the longer ones take the 8-bit path, single positions the decode products.
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{11, 1, 1, 1, 1, 1, 1, 1, 1, 1}, std::vector<std::size_t>{2, 1, 8, 9}}) {
        const KVCacheList caches = test::cachesStoring(tiny->model->newCache(), std::nullopt);
        std::size_t done = 0;
        for (const std::size_t piece : pieces) {
            expectRows(tiny->model->forward(tokenArray(tokens, done, done + piece), caches), expected, done, tolerance, &compared);
            done += piece;
        }
    }
}

TEST(NemotronHModelTest, OnePassAcrossAChunkBoundaryEqualsTheRecurrence) {
    const ::korvel::models::test::Int16PathOnly int16;
    // 300 positions: one chunk of 256 and one of 44, against one decode step per position.
    const auto tiny = loadTiny(false, "M*M-");
    const std::vector<std::int32_t> tokens = someTokens(300, 11);
    const mx::Array onePass = tiny->model->forward(tokenArray(tokens, 0, 300), {});
    const KVCacheList caches = test::cachesStoring(tiny->model->newCache(), std::nullopt);
    std::vector<std::vector<double>> stepped;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const auto row = rowsOf(tiny->model->forward(tokenArray(tokens, t, t + 1), caches));
        stepped.push_back(row.front());
    }
    expectRows(onePass, stepped, 0, 1e-4);
    EXPECT_EQ(caches.front()->offset(), 300);
}

TEST(NemotronHModelTest, CachesAreOnePerMambaOrAttentionLayerAndRefuseTheOtherKind) {
    const auto tiny = loadTiny(false);
    const KVCacheList caches = tiny->model->newCache();
    ASSERT_EQ(caches.size(), 5u);
    for (const std::size_t i : {0u, 2u, 4u}) EXPECT_NE(dynamic_cast<MambaCache*>(caches[i].get()), nullptr) << i;
    for (const std::size_t i : {1u, 3u}) EXPECT_NE(dynamic_cast<KVCacheSimple*>(caches[i].get()), nullptr) << i;
    EXPECT_EQ(tiny->model->kvHeads(), (std::vector<int>{2, 2}));

    (void)tiny->model->forward(tokenArray(someTokens(5), 0, 5), caches);
    const auto& mamba = static_cast<const MambaCache&>(*caches[0]);
    EXPECT_EQ(mamba.convolutionState().shape(), (mx::Shape{1, 3, 128}));
    EXPECT_EQ(mamba.stateSpaceState().shape(), (mx::Shape{1, 4, 16, 16}));
    EXPECT_EQ(mamba.stateSpaceState().dtype(), mx::float32);
    EXPECT_EQ(mamba.offset(), 5);

    KVCacheList swapped = tiny->model->newCache();
    std::swap(swapped[0], swapped[1]);
    EXPECT_THROW(tiny->model->forward(tokenArray(someTokens(2), 0, 2), swapped), ModelError);
    EXPECT_THROW(tiny->model->forward(tokenArray(someTokens(2), 0, 2), KVCacheList(caches.begin(), caches.end() - 1)), ModelError);
}

// The original layout: convolution weights [C, 1, K], one tensor per expert, and a multi-token
// prediction head; the sanitised tensors load into the same network.
mx::ParameterMap originalLayout(const mx::ParameterMap& tensors) {
    mx::ParameterMap original;
    for (const auto& [key, tensor] : tensors) {
        const auto stacked = key.find(".switch_mlp.fc");
        if (key.size() > 14 && key.compare(key.size() - 14, 14, ".conv1d.weight") == 0) {
            original.emplace(key, mx::contiguous(mx::swapaxes(tensor, 1, 2)));
        } else if (stacked != std::string::npos) {
            const std::string projection = key[stacked + 14] == '1' ? "up_proj" : "down_proj";
            const std::string rest = key.substr(stacked + 16);
            for (std::int64_t e = 0; e < tensor.shape(0); ++e) {
                const std::string name = key.substr(0, stacked) + ".experts." + std::to_string(e) + "." + projection + "." + rest;
                original.emplace(name, mx::contiguous(mx::squeeze(mx::slice(tensor, {e, 0, 0}, {e + 1, tensor.shape(1), tensor.shape(2)}), {0})));
            }
        } else {
            original.emplace(key, tensor);
        }
    }
    original.emplace("mtp.layers.0.norm.weight", mx::ones({128}));
    return original;
}

TEST(NemotronHModelTest, SanitizeReadsTheOriginalLayoutAndRefusesTensorsThatCollide) {
    const auto tiny = loadTiny(false);
    const mx::Array tokens = tokenArray(someTokens(6), 0, 6);
    const mx::Array expected = tiny->model->forward(tokens, {});

    const mx::ParameterMap original = originalLayout(tiny->tensors);
    ASSERT_TRUE(original.count("backbone.layers.2.mixer.experts.7.down_proj.weight"));
    const auto fresh = NemotronHModel::create(tiny->configuration.dump());
    fresh->update(fresh->sanitize(original), mx::UpdateVerification::all);
    EXPECT_TRUE(mx::array_equal(fresh->forward(tokens, {}), expected));

    mx::ParameterMap both = original;
    both.emplace("backbone.layers.2.mixer.switch_mlp.fc1.weight", tiny->tensors.at("backbone.layers.2.mixer.switch_mlp.fc1.weight"));
    const auto collision = thrownError<ModelLoadingError>([&] { (void)fresh->sanitize(both); });
    ASSERT_TRUE(collision);
    EXPECT_EQ(collision->subject(), "backbone.layers.2.mixer.switch_mlp.fc1.weight");

    mx::ParameterMap gap = original;
    gap.erase("backbone.layers.2.mixer.experts.3.up_proj.weight");
    const auto missing = thrownError<ModelLoadingError>([&] { (void)fresh->sanitize(gap); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->subject(), "backbone.layers.2.mixer.switch_mlp.fc1.weight");
}

TEST(NemotronHConfigurationTest, ReadsBothPatternSpellingsAndOpenLimits) {
    nlohmann::json listed = fixtures::nemotronHTinyConfiguration();
    listed.erase("hybrid_override_pattern");
    listed["layers_block_type"] = {"mamba", "attention", "moe", "mlp", "linear_attention", "full_attention"};
    const NemotronHConfiguration fromList = NemotronHConfiguration::decode(listed);
    EXPECT_EQ(fromList.pattern(), "M*E-M*");
    EXPECT_EQ(fromList.inputProjectionRows(), 196);
    EXPECT_TRUE(std::isinf(fromList.timeStepMaximum));

    // A limit written by a Python serializer, with its bare Infinity.
    std::string text = fixtures::nemotronHTinyConfiguration().dump();
    text.insert(text.size() - 1, ",\"time_step_limit\":[0.01,Infinity],\"note\":\"Infinity stays text\"");
    const auto model = NemotronHModel::create(text);
    const auto& configuration = static_cast<const NemotronHModel&>(*model).configuration();
    EXPECT_FLOAT_EQ(configuration.timeStepMinimum, 0.01f);
    EXPECT_TRUE(std::isinf(configuration.timeStepMaximum));
}

TEST(NemotronHConfigurationTest, RefusesVariantsItDoesNotComputeNamingTheKey) {
    struct Case {
        const char* key;
        nlohmann::json value;
    };
    const Case cases[] = {
        {"moe_latent_size", 64},
        {"n_group", 4},
        {"mamba_proj_bias", true},
        {"attention_bias", true},
        {"mlp_bias", true},
        {"hybrid_override_pattern", "M*X"},
        {"layers_block_type", nlohmann::json::array({"mamba", "mamba"})},
        {"n_groups", 3},
        {"n_shared_experts", 2},
        {"mlp_hidden_act", "gelu"},
        {"ssm_state_size", nullptr},
        {"num_experts_per_tok", 9},
    };
    for (const Case& c : cases) {
        nlohmann::json configuration = fixtures::nemotronHTinyConfiguration();
        configuration[c.key] = c.value;
        const auto error = thrownError<ModelLoadingError>([&] { (void)NemotronHConfiguration::decode(configuration); });
        ASSERT_TRUE(error) << c.key;
        EXPECT_NE(error->description().find(std::string("\"") + c.key + "\""), std::string::npos) << error->description();
    }
}

}  // namespace
}  // namespace korvel::models
