#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELModelFixtures/StandInModel.h"
#include "KORVELModels/CheckpointLoader.h"
#include "KORVELModels/LanguageModelInputProcessor.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/SwitchLayers.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelFixtureSupport.h"

namespace korvel::models {
namespace {

using korvel::test::thrownError;

// The default stop token has no stop source behind it, so such a load can never be cancelled.
std::shared_ptr<ModelContainer> load(const std::filesystem::path& folder, std::stop_token stop = {}) {
    return LLMModelFactory().loadContainer(folder, fixtures::sharedQwen3TokenizerLoader(), std::move(stop));
}

// Gives an empty optional when the load succeeds, so callers assert on the result before they read
// it.
std::optional<ModelLoadingError> loadingError(const std::filesystem::path& folder) {
    return thrownError<ModelLoadingError>([&] { load(folder); });
}

// Equal sizes together with a lookup of every written key prove that both maps hold the same keys.
// The ASSERT leaves only this helper, so the calling test goes on after a size mismatch.
void expectParameters(const mx::Module& model, const mx::ParameterMap& written) {
    const mx::ParameterMap loaded = model.parameters();
    ASSERT_EQ(loaded.size(), written.size());
    for (const auto& [key, tensor] : written) {
        const mx::Array& parameter = loaded.at(key);
        EXPECT_EQ(parameter.dtype(), tensor.dtype()) << key;
        EXPECT_EQ(parameter.shape(), tensor.shape()) << key;
        // Double holds every 32-bit integer and every narrower float exactly, so packed words and
        // bfloat16 values can be compared by one path without rounding.
        EXPECT_EQ(parameter.toVector<double>(), tensor.toVector<double>()) << key;
    }
}

TEST(CheckpointLoadingTest, LoadsMappedViewsWithoutActiveMemory) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    nlohmann::json configuration = fixtures::standInConfiguration();
    configuration["quantization"] = {{"group_size", 64}, {"bits", 4}};
    const std::int64_t vocabulary = fixtures::qwen3FixtureVocabularySize;
    const mx::ParameterMap written = fixtures::writeCheckpoint(folder.path(), configuration);

    // Measured after the checkpoint is written, so the arrays still held in the written map are
    // part of the baseline and do not count against the load.
    const std::size_t before = mx::get_active_memory();
    const auto container = load(folder.path());
    // The bound is 1 MiB. Small bookkeeping may allocate, but the weights must stay in the mapped
    // file.
    EXPECT_LT(mx::get_active_memory() - before, std::size_t{1} << 20);

    expectParameters(*container->model(), written);
    const mx::ParameterMap parameters = container->model()->parameters();
    // This refers into the local parameter map, which therefore has to live through the loop. Any
    // entry will do as the reference, because all must share one buffer.
    const mx::Array& anyParameter = parameters.begin()->second;
    for (const auto& [key, parameter] : parameters) {
        EXPECT_FALSE(parameter.ownsBuffer()) << key << " was copied";
        EXPECT_TRUE(parameter.sharesBufferWith(anyParameter)) << key << " is not a view of the one file";
    }
    // The parameters matching is not enough: the embedding module must also have been replaced by
    // its quantised type.
    EXPECT_NE(dynamic_cast<const mx::QuantizedEmbedding*>(container->model()->module("model.embed_tokens").get()), nullptr);

    // The model computes: logits of the right shape that differ between tokens.
    const mx::Array logits = container->model()->forward(mx::Array({3, 17, 3}, {1, 3}), {});
    EXPECT_EQ(logits.shape(), (mx::Shape{1, 3, vocabulary}));
    // The values are laid out position by position, so index 0 is the first logit for token 3 and
    // index vocabulary is the same logit for token 17. A model that ignored its input would give
    // equal values.
    EXPECT_NE(logits.toVector<float>()[0], logits.toVector<float>()[static_cast<std::size_t>(vocabulary)]);
}

TEST(CheckpointLoadingTest, VerifiedUpdateNamesMissingUnusedAndMismatchedTensors) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    // The edit is applied to the tensors as the checkpoint is written, while kind and key say what
    // the load must report about it.
    struct Case {
        const char* name;
        std::function<void(mx::ParameterMap&)> edit;
        mx::ModuleUpdateError::Kind kind;
        std::string key;
    };
    // Each case breaks one tensor in one way. The norm weight normally has 64 elements, so writing
    // 32 with the same dtype leaves the shape as the only difference.
    const Case cases[] = {
        {"removed", [](mx::ParameterMap& t) { t.erase("model.layers.1.mlp.up_proj.weight"); }, mx::ModuleUpdateError::Kind::missingKey,
         "model.layers.1.mlp.up_proj.weight"},
        {"extra", [](mx::ParameterMap& t) { t.emplace("model.layers.0.mlp.extra", mx::zeros({2})); }, mx::ModuleUpdateError::Kind::unusedKey,
         "model.layers.0.mlp.extra"},
        {"reshaped", [](mx::ParameterMap& t) { t["model.norm.weight"] = mx::zeros({32}, mx::bfloat16); },
         mx::ModuleUpdateError::Kind::shapeMismatch, "model.norm.weight"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one case's damage out of the next.
        korvel::test::TemporaryFolder folder;
        fixtures::CheckpointOptions options;
        options.editTensors = c.edit;
        fixtures::writeCheckpoint(folder.path(), fixtures::standInConfiguration(), options);
        const auto error = thrownError<mx::ModuleUpdateError>([&] { load(folder.path()); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), c.kind) << c.name;
        EXPECT_EQ(error->key(), c.key) << c.name;
        EXPECT_NE(error->description().find(c.key), std::string::npos) << c.name;
    }
}

TEST(CheckpointLoadingTest, ShardsWithAnIndexLoadTheSameParameters) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder single;
    korvel::test::TemporaryFolder sharded;
    const mx::ParameterMap written = fixtures::writeCheckpoint(single.path(), fixtures::standInConfiguration());
    fixtures::CheckpointOptions options;
    options.shards = 2;
    // Splitting into shards must not add or lose tensors, which is what lets one written map serve
    // as the reference for both folders.
    EXPECT_EQ(fixtures::writeCheckpoint(sharded.path(), fixtures::standInConfiguration(), options).size(), written.size());
    ASSERT_TRUE(std::filesystem::exists(sharded / "model-00002-of-00002.safetensors"));
    expectParameters(*load(single.path())->model(), written);
    expectParameters(*load(sharded.path())->model(), written);

    // A key in both shards.
    korvel::test::TemporaryFolder twice;
    fixtures::writeCheckpoint(twice.path(), fixtures::standInConfiguration(), options);
    // Both shard files are overwritten under their old names, so no shard is missing and the
    // repeated key is what the load trips over. The extra key "zzz" occurs in one file only and is
    // not the one reported.
    mx::save_safetensors(twice / "model-00002-of-00002.safetensors",
                         {{"model.norm.weight", mx::ones({64}, mx::bfloat16)}, {"zzz", mx::ones({1})}});
    mx::save_safetensors(twice / "model-00001-of-00002.safetensors", {{"model.norm.weight", mx::ones({64}, mx::bfloat16)}});
    auto error = loadingError(twice.path());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ModelLoadingError::Kind::duplicateTensor);
    EXPECT_EQ(error->description(), "The tensor \"model.norm.weight\" appears in more than one weight file.");

    // The index names a shard the folder lacks.
    std::filesystem::remove(sharded / "model-00002-of-00002.safetensors");
    // The shard is removed only after the folder has loaded successfully above, so the failure is
    // due to the missing file alone.
    error = loadingError(sharded.path());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ModelLoadingError::Kind::missingShard);
    EXPECT_EQ(error->subject(), "model-00002-of-00002.safetensors");
    EXPECT_NE(error->description().find("model-00002-of-00002.safetensors"), std::string::npos);
}

TEST(CheckpointLoadingTest, IndexCannotNameFilesOutsideTheFolder) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    fixtures::writeCheckpoint(folder / "model", fixtures::standInConfiguration());
    // The file outside really exists and is a valid weight file. The missingShard error below
    // therefore shows that the name was refused, not that nothing was found there.
    mx::save_safetensors(folder / "outside.safetensors", {{"x", mx::ones({1})}});
    test::writeJSON(folder / "model/model.safetensors.index.json", {{"weight_map", {{"x", "../outside.safetensors"}}}});
    const auto error = loadingError(folder / "model");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ModelLoadingError::Kind::missingShard);
}

// The packing of each module after loading: bits, or 0 for a float module.
int bitsOf(const LanguageModel& model, const std::string& path) {
    const auto module = model.module(path);
    // The three quantised types are tried in turn, and a failed pointer cast gives null and moves
    // on to the next. A null module also ends at 0.
    if (const auto* linear = dynamic_cast<const mx::QuantizedLinear*>(module.get())) return linear->settings().bits;
    if (const auto* embedding = dynamic_cast<const mx::QuantizedEmbedding*>(module.get())) return embedding->settings().bits;
    if (const auto* experts = dynamic_cast<const QuantizedSwitchLinear*>(module.get())) return experts->settings().bits;
    return 0;
}

TEST(CheckpointLoadingTest, QuantisesModulesAsTheConfigurationAndTheTensorsSay) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    // Both section names must be understood in the same way, so every expectation is repeated for
    // each of them.
    for (const char* section : {"quantization", "quantization_config"}) {
        korvel::test::TemporaryFolder folder;
        nlohmann::json configuration = fixtures::standInConfiguration();
        configuration["num_experts"] = 2;
        // The first two entries are the defaults for the whole model, and keys that are module
        // paths override them. An object replaces the settings for that module, while false keeps
        // it in float.
        configuration[section] = {{"group_size", 64},
                                  {"bits", 4},
                                  {"model.layers.0.mlp.down_proj", {{"group_size", 64}, {"bits", 8}}},
                                  {"model.layers.1.self_attn.q_proj", false},
                                  {"model.layers.1.mlp.experts", {{"group_size", 32}, {"bits", 8}, {"mode", "affine"}}}};
        const mx::ParameterMap written = fixtures::writeCheckpoint(folder.path(), configuration);
        const auto container = load(folder.path());
        const LanguageModel& model = *container->model();
        expectParameters(model, written);
        EXPECT_EQ(bitsOf(model, "model.layers.0.mlp.down_proj"), 8) << section;
        EXPECT_EQ(bitsOf(model, "model.layers.0.mlp.up_proj"), 4) << section << ": quantised because its scales exist";
        EXPECT_EQ(bitsOf(model, "model.layers.1.self_attn.q_proj"), 0) << section;
        EXPECT_EQ(bitsOf(model, "model.layers.1.mlp.experts"), 8) << section;
        // The override names the experts of layer 1 only, so those of layer 0 keep the default of
        // 4 bits.
        EXPECT_EQ(bitsOf(model, "model.layers.0.mlp.experts"), 4) << section;
        EXPECT_EQ(bitsOf(model, "model.embed_tokens"), 4) << section;
        EXPECT_EQ(model.forward(mx::Array({1, 2}, {1, 2}), {}).shape(), (mx::Shape{1, 2, fixtures::qwen3FixtureVocabularySize}));
    }

    // No quantisation section at all: a module with scales is packed with the default settings.
    korvel::test::TemporaryFolder folder;
    fixtures::CheckpointOptions options;
    // Only this one module is written packed and the configuration says nothing about it. Its
    // sibling up_proj, checked below, has no scales and must stay in float.
    options.packing["model.layers.1.mlp.gate_proj"] = mx::QuantizationSettings{64, 4};
    fixtures::writeCheckpoint(folder.path(), fixtures::standInConfiguration(), options);
    const auto container = load(folder.path());
    EXPECT_EQ(bitsOf(*container->model(), "model.layers.1.mlp.gate_proj"), 4);
    EXPECT_EQ(bitsOf(*container->model(), "model.layers.1.mlp.up_proj"), 0);
}

TEST(CheckpointLoadingTest, DeclaredSettingsThatDisagreeWithTheTensorsFail) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    // The entry is what the configuration declares for one module, and packing is how its tensors
    // are really written. An empty packing leaves the weight in float.
    struct Case {
        const char* name;
        nlohmann::json entry;
        std::optional<mx::QuantizationSettings> packing;
        std::string detail;
    };
    // With a hidden size of 64, a row of 8-bit codes fills 64 * 8 / 32 = 16 words, where 4 bits
    // would fill 8. In the second case a row has 64 / 64 = 1 scale, where groups of 32 would need
    // 2.
    const Case cases[] = {
        {"bits", {{"group_size", 64}, {"bits", 4}}, mx::QuantizationSettings{64, 8},
         "it is declared with 4 bits but its weight holds 8-bit codes"},
        {"group", {{"group_size", 32}, {"bits", 4}}, mx::QuantizationSettings{64, 4},
         "it is declared with groups of 32 but its scales do not fit that"},
        {"float weight", {{"group_size", 64}, {"bits", 4}}, std::nullopt, "its weight is not packed 32-bit words"},
    };
    for (const auto& c : cases) {
        korvel::test::TemporaryFolder folder;
        nlohmann::json configuration = fixtures::standInConfiguration();
        // The section holds only the module's own entry and no defaults, so the mismatch can only
        // come from that declaration.
        configuration["quantization"] = {{"model.layers.0.mlp.up_proj", c.entry}};
        fixtures::CheckpointOptions options;
        options.packing["model.layers.0.mlp.up_proj"] = c.packing;
        fixtures::writeCheckpoint(folder.path(), configuration, options);
        const auto error = loadingError(folder.path());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), ModelLoadingError::Kind::quantizationMismatch) << c.name;
        EXPECT_EQ(error->description(), "The quantisation of \"model.layers.0.mlp.up_proj\" does not fit the model: " + c.detail + ".")
            << c.name;
    }
}

TEST(CheckpointLoadingTest, SeventyBillionSizedTreeIsBuiltAndPackedWithoutWeightMemory) {
    // This test needs no fixtures folder, because the model is built from the configuration text
    // and no checkpoint is written or read.
    nlohmann::json configuration = {{"model_type", "stand_in"},       {"vocab_size", 128256},      {"hidden_size", 8192},
                                    {"intermediate_size", 28672},     {"num_hidden_layers", 80},   {"num_attention_heads", 64},
                                    {"num_key_value_heads", 8},       {"tie_word_embeddings", false}};
    const std::size_t before = mx::get_active_memory();
    const auto model = fixtures::StandInModel::create(configuration.dump());
    // Each of the 80 layers has 150,994,944 attention, 704,643,072 MLP and 16,384 norm parameters,
    // 68,452,352,000 in total. Embedding and output head add 2 * 128256 * 8192 and the final norm
    // 8192, which gives the expected number.
    EXPECT_EQ(model->parameterCount(), 70'553'706'496ull);
    // No tensors are passed, so scales cannot cause any module to be packed. Only lm_head has an
    // entry of its own, and it sets just the bits.
    quantizeModel(*model, QuantizationPlan(nlohmann::json{{"quantization", {{"group_size", 64}, {"bits", 4}, {"lm_head", {{"bits", 8}}}}}}),
                  {});
    // Held in memory, the weights would take many gigabytes, so staying under 1 MiB shows that
    // building and packing the tree allocates none of them.
    EXPECT_LT(mx::get_active_memory() - before, std::size_t{1} << 20);
    EXPECT_EQ(bitsOf(*model, "lm_head"), 8);
    EXPECT_EQ(bitsOf(*model, "model.layers.79.mlp.down_proj"), 0) << "no override and no scales: stays float";
}

TEST(ModelFactoryTest, ModelTypesComeFromTheFactorysRegistry) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    nlohmann::json configuration = fixtures::standInConfiguration();
    configuration["model_type"] = "x";
    auto registry = std::make_shared<ModelTypeRegistry>(std::map<std::string, ModelCreator>{{"x", &fixtures::StandInModel::create}});
    fixtures::CheckpointOptions options;
    // The writer and the factory below are given the same registry, so both resolve the type "x"
    // to the same creator.
    options.registry = registry;
    fixtures::writeCheckpoint(folder.path(), configuration, options);
    const LLMModelFactory factory(registry);
    const auto container = factory.loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader());
    EXPECT_EQ(container->configuration().modelType, "x");
    EXPECT_EQ(container->configuration().directory, folder.path());

    configuration["model_type"] = "llama";
    // Only config.json changes and the weights stay valid. This factory's registry was built with
    // "x" alone, so "llama" must be refused whatever other registries contain.
    test::writeJSON(folder / "config.json", configuration);
    auto error = thrownError<ModelLoadingError>([&] { factory.loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ModelLoadingError::Kind::unsupportedModelType);
    EXPECT_EQ(error->subject(), "llama");

    configuration["model_type"] = "foo";
    test::writeJSON(folder / "config.json", configuration);
    // The free function takes no registry here, so this covers the refusal of a type that generic
    // loading does not find.
    error = thrownError<ModelLoadingError>([&] { loadModelContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The model type \"foo\" is not supported.");
}

TEST(ModelFactoryTest, GenericLoadingTriesLanguageThenVisionLanguageModels) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    nlohmann::json configuration = fixtures::standInConfiguration();
    fixtures::writeCheckpoint(folder.path(), configuration);
    EXPECT_EQ(loadModelContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader())->configuration().modelType, "stand_in");

    configuration["model_type"] = "stand_in_vision";
    test::writeJSON(folder / "config.json", configuration);
    // The registration goes into the shared registry that generic loading consults and is not
    // undone here. The type name should therefore stay distinct from those used by other tests in
    // the process.
    ModelTypeRegistry::visionLanguageModels()->registerModelType("stand_in_vision", &fixtures::StandInModel::create);
    EXPECT_EQ(loadModelContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader())->configuration().modelType, "stand_in_vision");
}

TEST(ModelFactoryTest, VisionLanguageFactoryGivesTheProcessorRegisteredForTheType) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    fixtures::writeCheckpoint(folder.path(), fixtures::standInConfiguration());
    auto types = std::make_shared<ModelTypeRegistry>(std::map<std::string, ModelCreator>{{"stand_in", &fixtures::StandInModel::create}});
    auto processors = std::make_shared<ProcessorTypeRegistry>();
    std::shared_ptr<const UserInputProcessor> made;
    std::filesystem::path seenDirectory;
    // The callback captures the locals by reference, so they have to outlive the load. It is given
    // a model that is not null, which means the model exists before its processor is made.
    processors->registerProcessorType("stand_in", [&](const std::filesystem::path& directory, const nlohmann::json& configuration,
                                                      std::shared_ptr<const Tokenizer> tokenizer, std::shared_ptr<const LanguageModel> model) {
        EXPECT_EQ(configuration.at("hidden_size"), 64);
        EXPECT_NE(model, nullptr);
        seenDirectory = directory;
        made = std::make_shared<LanguageModelInputProcessor>(std::move(tokenizer));
        return made;
    });
    const auto container = VLMModelFactory(types, processors).loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader());
    // Comparing the pointers shows that the container keeps the very object the callback returned,
    // not another processor of the same type.
    EXPECT_EQ(container->processor(), made);
    EXPECT_EQ(seenDirectory, folder.path());
}

TEST(ModelFactoryTest, ConfigurationFileMustBeAnObjectWithinItsBound) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    fixtures::writeCheckpoint(folder.path(), fixtures::standInConfiguration());
    // The damage function changes config.json in the shared folder, and description is the full
    // message expected from the next load.
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string description;
    };
    // Each case replaces or removes the whole file, so none depends on the one before it. The
    // oversized file is 16 * 1024 * 1024 + 1 = 16,777,217 spaces, which is not valid JSON either,
    // so getting the size message shows that the bound is checked before parsing.
    const Case cases[] = {
        {"list", [&] { korvel::test::writeFile(folder / "config.json", "[1, 2]"); }, "The model file config.json is invalid: it is not a JSON object."},
        {"garbage", [&] { korvel::test::writeFile(folder / "config.json", "{"); }, "The model file config.json is invalid: it is not valid JSON."},
        {"no type", [&] { korvel::test::writeFile(folder / "config.json", "{}"); },
         "The model file config.json is invalid: it names no \"model_type\"."},
        {"too large", [&] { korvel::test::writeFile(folder / "config.json", std::string((16 << 20) + 1, ' ')); },
         "The model file config.json is larger than 16 MiB."},
        {"absent", [&] { std::filesystem::remove(folder / "config.json"); }, "The model file config.json is missing or cannot be read."},
    };
    for (const auto& c : cases) {
        // The damage has to be done before the load, which reads the file anew each time.
        c.damage();
        const auto error = loadingError(folder.path());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->description(), c.description) << c.name;
    }
}

TEST(ModelConfigurationTest, StopIDsJoinBothConfigurationsTheTokenizerAndTheRegistry) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    nlohmann::json configuration = fixtures::standInConfiguration();
    // A list of IDs is used here and a single number in the generation configuration, so both
    // forms are covered.
    configuration["eos_token_id"] = {1, 106};
    fixtures::CheckpointOptions options;
    options.generationConfig = nlohmann::json{{"eos_token_id", 50}};
    fixtures::writeCheckpoint(folder.path(), configuration, options);
    const auto container = load(folder.path());
    const std::int32_t eos = *container->tokenizer()->eosTokenID();
    // 1 and 106 come from config.json, 50 from generation_config.json and the last from the
    // tokenizer. Being a set, the result drops duplicates and ignores order.
    EXPECT_EQ(container->configuration().eosTokenIds, (std::set<std::int32_t>{1, 50, 106, eos}));

    // Through the registry's extra tokens for a named repository, and from "text_config".
    auto registry = std::make_shared<ModelRegistry>();
    registry->registerExtraEOSTokens("owner/model", {"<|im_start|>", "no such token"});
    // Erasing this key and removing generation_config.json takes away 1, 106 and 50. Only the
    // nested 7, the tokenizer's own ID and the registry's extra tokens remain as sources.
    configuration.erase("eos_token_id");
    configuration["text_config"] = {{"eos_token_id", 7}};
    test::writeJSON(folder / "config.json", configuration);
    std::filesystem::remove(folder / "generation_config.json");
    const auto named = LLMModelFactory(ModelTypeRegistry::languageModels(), registry)
                           .loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader(), {}, "owner/model");
    const std::int32_t start = *named->tokenizer()->tokenToID("<|im_start|>");
    // A registered token the vocabulary lacks adds no ID and does not fail the load, yet its text
    // is still kept in extraEOSTokens.
    EXPECT_EQ(named->configuration().eosTokenIds, (std::set<std::int32_t>{7, eos, start}));
    EXPECT_EQ(named->configuration().extraEOSTokens, (std::set<std::string>{"<|im_start|>", "no such token"}));
}

// Gives the folder's tokenizer after asking the load to stop.
class StoppingTokenizerLoader final : public TokenizerLoader {
public:
    // Only a reference is kept, so the stop source must outlive the loader.
    explicit StoppingTokenizerLoader(std::stop_source& source) : source_(source) {}
    std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const override {
        // The stop is requested in the middle of the load. The tokenizer is still returned
        // normally, so the surrounding load has to notice the request itself.
        source_.request_stop();
        return fixtures::sharedQwen3TokenizerLoader().load(directory);
    }

private:
    std::stop_source& source_;
};

std::vector<std::string> mappedPathsUnder(const std::filesystem::path& folder) {
    // Linux lists each mapping of the process here on its own line, ending with the path of the
    // mapped file. If the list cannot be opened, the result is empty.
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(folder.string()) != std::string::npos) found.push_back(line);
    }
    return found;
}

TEST(ModelContainerLifetimeTest, CancelledLoadThrowsAndDroppedContainerUnmapsItsFiles) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    fixtures::CheckpointOptions options;
    options.shards = 2;
    fixtures::writeCheckpoint(folder.path(), fixtures::standInConfiguration(), options);

    std::stop_source source;
    // The error has to leave nothing behind, so the check that follows looks for weight files
    // still mapped from this folder.
    EXPECT_TRUE(thrownError<CancellationError>(
        [&] { LLMModelFactory().loadContainer(folder.path(), StoppingTokenizerLoader(source), source.get_token()); }));
    EXPECT_TRUE(mappedPathsUnder(folder.path()).empty());

    std::stop_source already;
    // Here the stop is requested before reading starts, so the tensor reader must check the token
    // on its own, without the factory around it.
    already.request_stop();
    EXPECT_TRUE(thrownError<CancellationError>([&] { readCheckpointTensors(folder.path(), already.get_token()); }));

    auto container = load(folder.path());
    // One mapping for each of the two shards. This also proves that the search finds mappings at
    // all, without which the empty results would mean nothing.
    EXPECT_EQ(mappedPathsUnder(folder.path()).size(), 2u);
    // This drops the test's only reference to the container. The mappings must go with it, so
    // nothing else may still hold views of the files.
    container.reset();
    EXPECT_EQ(mappedPathsUnder(folder.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvel::models
