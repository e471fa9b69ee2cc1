/*
 * Exercises the limits that loading a model must keep: oversized configuration fields,
 * configurations that disagree with the weights or the tokenizer, oversized headers, a FIFO in
 * place of weights, and weight files that change after loading. The tests mostly start from a
 * small valid Llama configuration or checkpoint, alter one thing and compare the error's kind and
 * text. Where a refusal must come before large allocations, the process's peak resident memory is
 * measured around the call through Linux's /proc files. Tests that need the model fixtures ask for
 * them first.
 */
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Gemma4TestSupport.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELModelFixtures/NemotronHFixtures.h"
#include "KORVELModels/CheckpointLoader.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/ModelTypeRegistry.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelFixtureSupport.h"

namespace korvel::models {
namespace {

using korvel::test::thrownError;

// The valid starting point for the Llama cases: 4 heads of 32 make up the hidden size of 128.
// Expected messages below quote its 2 layers, its width of 128 and its vocabulary size, so a
// change here must be carried into them.
nlohmann::json tinyLlama() {
    return {{"model_type", "llama"},  {"vocab_size", fixtures::qwen3FixtureVocabularySize}, {"hidden_size", 128}, {"num_hidden_layers", 2},
            {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 32}, {"intermediate_size", 256},
            {"rms_norm_eps", 1e-5},   {"rope_theta", 10000},  {"hidden_act", "silu"}, {"tie_word_embeddings", true}};
}

// Reads one numeric field of the process's status, or 0 when the field is absent.
std::uint64_t statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the whole field name match, not just a prefix of a longer one. For
        // "VmHWM:   1234 kB", stoull skips the blanks and stops at the unit, giving 1234.
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// The peak resident growth of `work`, in KiB.
template <class Work>
std::uint64_t peakGrowthKiB(Work work) {
    // Writing 5 resets the peak resident size to the current one; otherwise VmHWM would still hold
    // an earlier, higher peak. The temporary stream closes at the end of the statement, so the
    // write lands before the reading below.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = statusKiB("VmRSS");
    work();
    const std::uint64_t peak = statusKiB("VmHWM");
    // The values are unsigned, so a peak below the starting size must give 0 instead of wrapping
    // to a huge number.
    return peak > before ? peak - before : 0;
}

// Puts one oversized value at a time into an otherwise unchanged configuration and expects a
// refusal from createModel, which is given only the type name and the JSON text, no weights.
TEST(ModelBounds, AbsurdSizeFieldsOfEachFamilyAreRefusedWithoutBuildingAnything) {
    struct Case {
        const char* name;
        std::shared_ptr<ModelTypeRegistry> registry;
        nlohmann::json configuration;
        // The keys leading to the field, outermost first, as the Gemma 4 sizes sit inside
        // "text_config".
        std::vector<std::string> path;
        nlohmann::json value;
    };
    const auto llm = ModelTypeRegistry::languageModels();
    const auto vlm = ModelTypeRegistry::visionLanguageModels();
    const nlohmann::json gemma = test::gemma4UnifiedConfiguration();
    const nlohmann::json experts = test::gemma4ExpertsConfiguration();
    const nlohmann::json nemotron = fixtures::nemotronHTinyConfiguration();
    // Values of 2 to the 40th start from an int64, as shifting a plain int that far is undefined.
    // The Nemotron-H layers case has a string of 2000 letters where the others have a number.
    const std::vector<Case> cases = {
        {"Llama head_dim", llm, tinyLlama(), {"head_dim"}, 1073741824},
        {"Llama layers", llm, tinyLlama(), {"num_hidden_layers"}, 100'000'000},
        {"Llama hidden", llm, tinyLlama(), {"hidden_size"}, std::int64_t{1} << 40},
        {"Llama heads", llm, tinyLlama(), {"num_attention_heads"}, 1 << 20},
        {"Llama intermediate", llm, tinyLlama(), {"intermediate_size"}, std::int64_t{1} << 40},
        {"Llama vocabulary", llm, tinyLlama(), {"vocab_size"}, std::int64_t{1} << 40},
        {"Gemma 4 layers", vlm, gemma, {"text_config", "num_hidden_layers"}, 100'000'000},
        {"Gemma 4 head_dim", vlm, gemma, {"text_config", "head_dim"}, 1073741824},
        {"Gemma 4 global head_dim", vlm, gemma, {"text_config", "global_head_dim"}, 1073741824},
        {"Gemma 4 vocabulary", vlm, gemma, {"text_config", "vocab_size"}, std::int64_t{1} << 40},
        {"Gemma 4 experts", vlm, experts, {"text_config", "num_experts"}, 1 << 20},
        {"Nemotron-H hidden", llm, nemotron, {"hidden_size"}, std::int64_t{1} << 40},
        {"Nemotron-H experts", llm, nemotron, {"n_routed_experts"}, 1 << 20},
        {"Nemotron-H mamba heads", llm, nemotron, {"mamba_num_heads"}, 1 << 20},
        {"Nemotron-H layers", llm, nemotron, {"hybrid_override_pattern"}, std::string(2000, 'M')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json configuration = c.configuration;
        // Follows the path by pointer so that the assignment lands in this case's own copy; the
        // shared configurations stay unchanged for later cases.
        nlohmann::json* slot = &configuration;
        for (const std::string& key : c.path) slot = &(*slot)[key];
        *slot = c.value;
        std::optional<ModelLoadingError> error;
        const std::uint64_t growth = peakGrowthKiB([&] {
            error = thrownError<ModelLoadingError>(
                [&] { c.registry->createModel(configuration["model_type"].get<std::string>(), configuration.dump()); });
        });
        // The error stays empty when createModel returns normally, which means the model was
        // built.
        ASSERT_TRUE(error) << "built";
        EXPECT_EQ(error->kind(), ModelLoadingError::Kind::invalidFile);
        // Requires the size limit to be the reason, since other faults in a configuration could
        // give the same kind.
        EXPECT_NE(error->detail().find("above the supported maximum"), std::string::npos) << error->detail();
        // Growth is in KiB, so the limit is 8 MiB.
        EXPECT_LT(growth, 8u * 1024) << "a refusal allocates no more than a few MiB";
    }
}

// The weights are written once and only config.json is replaced, so each case differs from the
// checkpoint in a single field. The values are modest, and the expected text names the mismatch,
// not the supported maximum.
TEST(ModelBounds, TheConfigurationIsComparedWithTheWeightHeadersBeforeTheModelIsBuilt) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    fixtures::writeCheckpoint(folder.path(), tinyLlama());
    struct Case {
        const char* key;
        std::int64_t value;
        std::string detail;
    };
    // Covers both directions: more layers and a greater width than the weights have, but fewer
    // vocabulary rows.
    for (const Case& c : {Case{"num_hidden_layers", 1000, "\"num_hidden_layers\" is 1000 but the checkpoint holds 2 layers"},
                          Case{"vocab_size", 4096, "\"vocab_size\" is 4096 but the checkpoint's token embedding has 151680 rows"},
                          Case{"hidden_size", 256, "\"hidden_size\" is 256 but the checkpoint's token embedding is 128 wide"}}) {
        SCOPED_TRACE(c.key);
        nlohmann::json configuration = tinyLlama();
        configuration[c.key] = c.value;
        test::writeJSON(folder / "config.json", configuration);
        const auto error = thrownError<ModelLoadingError>(
            [&] { LLMModelFactory().loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ModelLoadingError::Kind::invalidFile);
        EXPECT_EQ(error->detail(), c.detail);
    }
    // With the matching configuration back, the same folder must load, which ties the refusals to
    // the altered fields.
    test::writeJSON(folder / "config.json", tinyLlama());
    EXPECT_NO_THROW(LLMModelFactory().loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader()));
}

// Every id a prompt holds must have an embedding row: the ids plain text encodes to and the
// special tokens the chat template writes. A model with fewer rows would load and then fail each
// generation at its first prompt, so the load is refused; the first size that holds them loads
// and runs that prompt. Media placeholders are not counted: the model's media path fills them.
TEST(ModelBounds, AVocabularySmallerThanThePromptsIdsIsRefusedAtLoad) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    const auto tokenizer = fixtures::sharedQwen3TokenizerLoader().load({});
    const auto vocabulary = tokenizer->promptVocabulary();
    ASSERT_TRUE(vocabulary);
    // The expected message names this id as the highest one the tokenizer's prompts reach.
    const std::int64_t largest = *tokenizer->tokenToID("</think>");
    const nlohmann::ordered_json messages = {{{"role", "user"}, {"content", "Hello"}}};
    const std::vector<std::int32_t> prompt = tokenizer->applyChatTemplate(messages, nullptr, nullptr);

    struct Case {
        std::int64_t rows;
        bool loads;
    };
    // Ids count from zero, so a table of `largest` rows ends at id largest - 1 and is one short;
    // largest + 1 is the first size that fits.
    for (const Case c : {Case{1000, false}, Case{largest, false}, Case{largest + 1, true}}) {
        SCOPED_TRACE(c.rows);
        korvel::test::TemporaryFolder folder;
        nlohmann::json configuration = tinyLlama();
        configuration["vocab_size"] = c.rows;
        // The weights are written with the same row count as the configuration, so the comparison
        // with the weight headers agrees and only the tokenizer can cause the refusal.
        fixtures::writeCheckpoint(folder.path(), configuration);
        std::shared_ptr<ModelContainer> container;
        const auto error = thrownError<ModelLoadingError>(
            [&] { container = LLMModelFactory().loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader()); });
        if (c.loads) {
            ASSERT_FALSE(error) << error->description();
            // Runs the real prompt, whose ids must all find an embedding row; the expected shape
            // holds logits for one position only.
            const mx::Array logits = container->model()->forward(mx::Array(prompt, {1, static_cast<std::int64_t>(prompt.size())}), {}, true);
            EXPECT_EQ(logits.shape(), (mx::Shape{1, 1, c.rows}));
            continue;
        }
        ASSERT_TRUE(error) << "loaded";
        EXPECT_EQ(error->kind(), ModelLoadingError::Kind::invalidFile);
        EXPECT_EQ(error->description(), "The model file config.json is invalid: \"vocab_size\" is " + std::to_string(c.rows) +
                                            " but the tokenizer's ids reach " + std::to_string(largest) + ".");
        // The placeholder check below uses ids chosen around 1000 rows, so it runs for that case
        // alone.
        if (c.rows != 1000) continue;

        // A placeholder id past the rows counts only when the model does not fill it from media.
        const CheckpointShards shards = openCheckpoint(folder.path());
        // With 1000 rows the last valid id is 999; 900 and 1 fit, so id 1000 alone decides the
        // outcome.
        const Tokenizer::PromptVocabulary withPlaceholder{900, {1, 1000}};
        // The last argument lists the ids filled from media: with 1000 in it the check passes, and
        // with an empty list the same id is refused.
        EXPECT_NO_THROW(checkTokenizerAgainstCheckpoint(configuration, shards, withPlaceholder, {1000}));
        const auto counted = thrownError<ModelLoadingError>([&] { checkTokenizerAgainstCheckpoint(configuration, shards, withPlaceholder, {}); });
        ASSERT_TRUE(counted);
        EXPECT_EQ(counted->detail(), "\"vocab_size\" is 1000 but the tokenizer's ids reach 1000");
    }
}

// A file whose 8-byte prefix announces a header of `headerBytes`, sparse beyond it.
void writeAnnouncedHeader(const std::filesystem::path& path, std::uint64_t headerBytes) {
    unsigned char prefix[8];
    // Writes the length lowest byte first, as safetensors expects: 65 MiB is 0x04100000, giving
    // bytes 00 00 10 04 and four zeros.
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(headerBytes >> (8 * i));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(prefix), 8);
    // The stream above has closed by now, so the resize sees the 8 bytes. Growing the file fills
    // it with zeros, and the 64 extra bytes leave room after the announced header.
    std::filesystem::resize_file(path, 8 + headerBytes + 64);
}

// Each header of 65 MiB is below the 128 MiB bound, but together they announce 130 MiB, so only a
// check of the sum can refuse them.
TEST(ModelBounds, ShardHeadersCountTogetherAgainstTheHeaderBoundBeforeAnyIsParsed) {
    korvel::test::TemporaryFolder folder;
    writeAnnouncedHeader(folder / "model-00001-of-00002.safetensors", 65ull << 20);
    writeAnnouncedHeader(folder / "model-00002-of-00002.safetensors", 65ull << 20);
    std::optional<ModelLoadingError> error;
    const std::uint64_t growth = peakGrowthKiB([&] { error = thrownError<ModelLoadingError>([&] { openCheckpoint(folder.path()); }); });
    ASSERT_TRUE(error) << "two 65 MiB headers passed";
    EXPECT_EQ(error->kind(), ModelLoadingError::Kind::headersTooLarge);
    EXPECT_EQ(error->description(), "The model's safetensors headers together are larger than 128 MiB.");
    // Reading even one header into memory would grow the process by about 65 MiB, far past this
    // limit of 8 MiB.
    EXPECT_LT(growth, 8u * 1024) << "neither header was read";

    // Alone, such a file is read and found invalid (its header is zeros).
    std::filesystem::remove(folder / "model-00002-of-00002.safetensors");
    // The error type changes too: a single file passes the bound on the sum, and the failure then
    // comes from the safetensors reader.
    const auto alone = thrownError<mx::SafetensorsError>([&] { openCheckpoint(folder.path()); });
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->kind(), mx::SafetensorsError::Kind::invalid);
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so a
// reader that simply opened it would hang the test instead of failing.
TEST(ModelBounds, AFIFOInPlaceOfAWeightFileIsRefusedAtOnce) {
    korvel::test::TemporaryFolder folder;
    ASSERT_EQ(::mkfifo((folder / "model.safetensors").c_str(), 0600), 0);
    const auto error = thrownError<mx::SafetensorsError>([&] { mx::SafetensorsFile file(folder / "model.safetensors"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), mx::SafetensorsError::Kind::unreadable);
    EXPECT_EQ(error->detail(), "it is not a regular file");
    // The function that reads only the header length is a separate way in and must refuse the FIFO
    // as well.
    EXPECT_TRUE(thrownError<mx::SafetensorsError>([&] { mx::readSafetensorsHeaderLength(folder / "model.safetensors"); }));
    // The folder's listing passes it over: no weights.
    const auto listed = thrownError<ModelLoadingError>([&] { openCheckpoint(folder.path()); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->kind(), ModelLoadingError::Kind::noWeights);
}

TEST(ModelBounds, ALoadedModelNoticesAWeightFileCutOrRewrittenUnderIt) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    // Each way of changing the file gets its own folder and freshly loaded model, so one change
    // cannot hide the other.
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "cut" : "rewritten");
        korvel::test::TemporaryFolder folder;
        fixtures::writeCheckpoint(folder.path(), tinyLlama());
        const auto container = LLMModelFactory().loadContainer(folder.path(), fixtures::sharedQwen3TokenizerLoader());
        ASSERT_TRUE(container->checkpointFiles());
        EXPECT_EQ(container->checkpointFiles()->size(), 1u);
        // Nothing may be reported before the change; otherwise the final expectation would prove
        // little.
        EXPECT_EQ(container->checkpointFiles()->firstChangedFile(), std::nullopt);
        const std::filesystem::path weights = folder / "model.safetensors";
        if (cut) {
            std::filesystem::resize_file(weights, std::filesystem::file_size(weights) / 2);
        } else {
            // Same size, new bytes and a new modification time.
            const int fd = ::open(weights.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            // The first entry leaves the access time alone; the second moves the modification time
            // 10 seconds ahead, so it differs from the recorded one even where the file system
            // keeps coarse times.
            const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
            // Overwrites the last 4 bytes in place, so the size alone cannot reveal the change.
            ASSERT_EQ(::pwrite(fd, "\0\0\0\0", 4, static_cast<off_t>(std::filesystem::file_size(weights) - 4)), 4);
            ASSERT_EQ(::futimens(fd, later), 0);
            ::close(fd);
        }
        // The changed file is reported by its name within the folder, not by its full path.
        EXPECT_EQ(container->checkpointFiles()->firstChangedFile(), "model.safetensors");
    }
}

}  // namespace
}  // namespace korvel::models
