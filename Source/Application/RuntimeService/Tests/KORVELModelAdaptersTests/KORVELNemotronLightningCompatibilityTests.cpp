/*
 * Checks the gate that lets only one approved Nemotron configuration reach the model library.
 * Identity is compared first, when a factory is made; the digest of the configuration's bytes is
 * compared when a checkpoint is loaded; a separate review goes through the values and rewrites
 * them for the library. The review tests use an edited production configuration, while the
 * identity, digest and loading tests use a tiny checkpoint with a pin of its own.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELModels/TokenizerLoader.h"
#include "KORVELTestSupport/ThrownError.h"
#include "NemotronAdapterTestSupport.h"

namespace korvel::adapters {
namespace {

using korvel::test::thrownError;
using test::CompatibilityError;

// Gives the approved configuration as JSON text, after an optional edit. An empty function tests
// false and is skipped, so a call without arguments yields the approved values. The review judges
// values rather than bytes, which is why edited text reaches the value checks here instead of
// failing on a digest.
std::string productionBytes(const std::function<void(nlohmann::json&)>& edit = {}) {
    nlohmann::json configuration = test::approvedConfiguration(NemotronPinnedModel::production());
    if (edit) edit(configuration);
    return configuration.dump(2);
}

TEST(KORVELNemotronLightningCompatibilityTest, ReviewRewritesTheApprovedConfigurationForTheLibrary) {
    const models::NemotronHConfiguration configuration = KORVELNemotronLightningCompatibility::normalizedConfiguration(productionBytes());
    EXPECT_EQ(configuration.pattern(), NemotronPinnedModel::production().layerPattern);
    EXPECT_EQ(configuration.count(models::NemotronHBlock::mamba), 23);
    EXPECT_EQ(configuration.hiddenSize, 2688);
    EXPECT_EQ(configuration.inputProjectionRows(), 10304);
    EXPECT_EQ(configuration.headDimensions, 128);
    EXPECT_EQ(configuration.sharedExpertIntermediateSize, 3712);
    EXPECT_FLOAT_EQ(configuration.routedScalingFactor, 2.5f);
}

TEST(KORVELNemotronLightningCompatibilityTest, ReviewRefusesEachUnapprovedValueNamingItsKey) {
    // The name only labels failures; the key is what the refusal must mention.
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        const char* key;
    };
    // Apart from the pair of faults near the end, an entry spoils one thing, so the key in the
    // message can be traced to it. Some edits are near misses: swapping the first two layers keeps
    // the count of each kind and changes only the order, and erasing index 51 drops the last of
    // 52. The sliding window is refused both when absent and when set to 4096, so the key itself
    // has to be present.
    const Case cases[] = {
        {"fractional vocabulary", [](nlohmann::json& c) { c["vocab_size"] = 131072.5; }, "vocab_size"},
        {"boolean layer count", [](nlohmann::json& c) { c["num_hidden_layers"] = true; }, "num_hidden_layers"},
        {"unknown layer word", [](nlohmann::json& c) { c["layers_block_type"][3] = "linear_attention"; }, "layers_block_type"},
        {"51 layers", [](nlohmann::json& c) { c["layers_block_type"].erase(51); }, "layers_block_type"},
        {"another order", [](nlohmann::json& c) { std::swap(c["layers_block_type"][0], c["layers_block_type"][1]); }, "layers_block_type"},
        {"window missing", [](nlohmann::json& c) { c.erase("sliding_window"); }, "sliding_window"},
        {"window set", [](nlohmann::json& c) { c["sliding_window"] = 4096; }, "sliding_window"},
        {"pattern given", [](nlohmann::json& c) { c["hybrid_override_pattern"] = NemotronPinnedModel::production().layerPattern; },
         "hybrid_override_pattern"},
        {"fourth quantisation entry", [](nlohmann::json& c) { c["quantization"]["backbone.layers.0.mixer.in_proj"] = false; }, "quantization"},
        {"other quantisation mode", [](nlohmann::json& c) { c["quantization_config"]["mode"] = "mxfp4"; }, "quantization_config"},
        {"time step limit", [](nlohmann::json& c) { c["time_step_limit"] = {0.0, 1.0}; }, "time_step_limit"},
        {"latent experts", [](nlohmann::json& c) { c["moe_latent_size"] = 1024; }, "moe_latent_size"},
        {"epsilon", [](nlohmann::json& c) { c["layer_norm_epsilon"] = 1e-6; }, "layer_norm_epsilon"},
        {"architecture", [](nlohmann::json& c) { c["architectures"].push_back("Other"); }, "architectures"},
        {"text as boolean", [](nlohmann::json& c) { c["tie_word_embeddings"] = "false"; }, "tie_word_embeddings"},
        // Integers are reviewed before texts, whichever key comes first in the file.
        {"two faults", [](nlohmann::json& c) { c["architectures"] = {"Other"}; c["vocab_size"] = 4; }, "vocab_size"},
        {"not an object", [](nlohmann::json& c) { c = nlohmann::json::array({1}); }, "root"},
    };
    for (const Case& c : cases) {
        // The text is built anew for each case, so an edit does not carry over to the next.
        const auto error = thrownError<CompatibilityError>([&] { (void)KORVELNemotronLightningCompatibility::normalizedConfiguration(productionBytes(c.edit)); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), CompatibilityError::Kind::invalidConfiguration) << c.name;
        EXPECT_EQ(error->description(), std::string("The Nemotron configuration has an unsupported value for ") + c.key + ".") << c.name;
    }
    // Text cut off in the middle fails in the JSON reader, before there is a value to review, and
    // so with a different error type.
    EXPECT_THROW((void)KORVELNemotronLightningCompatibility::normalizedConfiguration("{\"vocab_size\": "), JSONReaderError);
}

TEST(KORVELNemotronLightningCompatibilityTest, IdentityAndDigestAreCheckedBeforeAnythingIsBuilt) {
    const test::TinyCheckpoint checkpoint;
    // A reference into the checkpoint, which has to outlive its uses below.
    const NemotronPinnedModel& pin = checkpoint.pin;
    const std::string refusal = "The Nemotron compatibility adapter requires its approved repository and revision.";
    // Each pair is wrong in one half only: the right repository with another revision, then
    // another repository with the right revision. Both halves therefore have to match.
    for (const auto& identity : {std::pair{pin.repository, std::string(40, 'f')}, std::pair{std::string("mlx-community/other"), *pin.revision}}) {
        const auto error = thrownError<CompatibilityError>([&] { (void)test::makeFactory(identity.first, identity.second, pin); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), refusal);
    }
    // Nothing is pinned in production yet: no revision passes.
    const auto closed = thrownError<CompatibilityError>([&] {
        // The production factory is made by a task on a pool. wait() blocks until it has finished,
        // so the pool is not destroyed under it, and the refusal comes out of this same
        // expression.
        ThreadPool pool(1);
        (void)start(pool, KORVELNemotronLightningCompatibility::makeFactory(NemotronPinnedModel::production().repository, std::string(40, '0'))).wait();
    });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind(), CompatibilityError::Kind::unsupportedIdentity);
    // The same call with both halves right succeeds, so the refusals above come from the mismatch
    // and not from the setup.
    EXPECT_NE(test::makeFactory(pin.repository, *pin.revision, pin), nullptr);

    const std::string digest = "The Nemotron configuration does not match the approved immutable artifact.";
    const std::string reformatted = checkpoint.configuration.dump(4);
    // Confirms that the two texts hold equal values, so the refusal of the first candidate can
    // come only from its different bytes.
    ASSERT_EQ(nlohmann::json::parse(reformatted), nlohmann::json::parse(checkpoint.bytes()));
    // The second candidate turns the comparison round: untouched bytes against a different pin.
    for (const auto& candidate : {std::pair{reformatted, pin}, std::pair{checkpoint.bytes(), NemotronPinnedModel::production()}}) {
        const auto error = thrownError<CompatibilityError>(
            [&] { (void)KORVELNemotronLightningCompatibility::verifiedConfiguration(candidate.first, candidate.second); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), digest);
    }
}

TEST(KORVELNemotronLightningCompatibilityTest, FactoryLoadsThePinnedCheckpointAndRefusesAnEditedConfiguration) {
    KORVEL_REQUIRE_TOKENIZER_FIXTURES();
    const test::TinyCheckpoint checkpoint({}, true);
    const auto factory = test::makeFactory(checkpoint.pin.repository, *checkpoint.pin.revision, checkpoint.pin);
    EXPECT_EQ(factory->typeRegistry()->modelTypes(), std::vector<std::string>{"nemotron_h"});
    EXPECT_EQ(factory->modelRegistry(), models::ModelRegistry::shared());
    const auto container = factory->loadContainer(checkpoint.folder.path(), models::fixtures::sharedQwen3TokenizerLoader());
    // The pointer is borrowed from the container, which stays in scope while it is used. The cast
    // shows that the factory built KORVEL's own model class and not just some model of that type
    // name.
    const auto* model = dynamic_cast<const KORVELNemotronLightningModel*>(container->model().get());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->installedBF16ProjectionCount(), 3);

    // The same configuration written with other whitespace is not the approved artifact.
    korvel::test::writeFile(checkpoint.folder / "config.json", checkpoint.configuration.dump(4));
    // The factory is the one that loaded this folder a moment ago. It reads and checks the
    // configuration again on this load, so its earlier success does not let the rewritten file
    // through.
    const auto error = thrownError<CompatibilityError>(
        [&] { (void)factory->loadContainer(checkpoint.folder.path(), models::fixtures::sharedQwen3TokenizerLoader()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CompatibilityError::Kind::configurationDigestMismatch);
}

}  // namespace
}  // namespace korvel::adapters
