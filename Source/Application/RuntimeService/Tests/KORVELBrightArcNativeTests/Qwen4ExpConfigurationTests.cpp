/*
 * Loads configurations from a config.json written to a temporary folder and checks both the values
 * read and the exact error text when loading fails. Most tests start from the valid document of
 * the support code, change a few keys, write it out and load it back, so each result depends on
 * that small change. The cases cover required and optional keys, integer ranges, the order of the
 * checks, the file size limit and the choice between the two quantization keys. Error texts
 * contain the file's path, so expected strings are built from the folder in use.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using nlohmann::json;
using korvel::test::TemporaryFolder;
using korvel::test::thrownError;
using test::validConfigurationJSON;
using test::writeConfiguration;

// Writes the document into the folder and then loads from the folder, not from memory, so the file
// reading and parsing run too. A second call with the same folder tests the new document in place
// of the old one.
Qwen4ExpConfiguration loadJSON(const TemporaryFolder& folder, const json& document) {
    writeConfiguration(folder.path(), document);
    return Qwen4ExpConfiguration::load(folder.path());
}

// Gives the error as a value so that a test can compare its text. Callers assert that it is
// present before they read it, because a load that succeeds leaves nothing to describe.
std::optional<Qwen4ExpConfigurationError> loadError(const TemporaryFolder& folder, const json& document) {
    return thrownError<Qwen4ExpConfigurationError>([&] { loadJSON(folder, document); });
}

TEST(Qwen4ExpConfigurationTests, LoadsEveryFieldOfAValidFile) {
    TemporaryFolder folder;
    json document = validConfigurationJSON();
    // Set while the key behind headsPerNgram stays absent, which shows that one optional value can
    // be read without the other.
    document["text_config"]["ple_embed_dim"] = 32;
    // The experts override leaves out its mode. The expected record below holds nullopt there, so
    // the outer "affine" is not copied down into the override.
    document["quantization"] = {{"group_size", 64}, {"bits", 4}, {"mode", "affine"},
                                {"experts", {{"group_size", 32}, {"bits", 2}}}};
    const Qwen4ExpConfiguration configuration = loadJSON(folder, document);

    EXPECT_EQ(configuration.modelType, "qwen4_exp");
    EXPECT_EQ(configuration.architectures, std::vector<std::string>{"Qwen4ExpForConditionalGeneration"});
    EXPECT_EQ(configuration.imageTokenID, 151655);
    EXPECT_EQ(configuration.visionEndTokenID, 151653);
    const Qwen4ExpTextConfiguration& text = configuration.textConfiguration;
    EXPECT_EQ(text.hiddenSize, 64);
    EXPECT_EQ(text.hiddenAct, "silu");
    EXPECT_EQ(text.outputGateType, std::nullopt);
    ASSERT_EQ(text.layerTypes.size(), 8u);
    EXPECT_EQ(text.layerTypes[3], Qwen4ExpTextConfiguration::LayerType::fullAttention);
    EXPECT_EQ(text.layerTypes[4], Qwen4ExpTextConfiguration::LayerType::linearAttention);
    EXPECT_EQ(text.numExpertsPerToken, 2);
    EXPECT_EQ(text.indexerKVHeads, 1);
    EXPECT_EQ(text.pleEmbedDim, 32);
    EXPECT_EQ(text.headsPerNgram, std::nullopt);
    EXPECT_EQ(text.eosTokenID, 151645);
    EXPECT_EQ(text.pleLayerIDs, (std::vector<std::int64_t>{0, 4}));
    EXPECT_EQ(text.maxPositionEmbeddings, 4096);
    const Qwen4ExpQuantization expected{64, 4, "affine", Qwen4ExpQuantizationOverride{32, 2, std::nullopt}};
    EXPECT_EQ(configuration.quantization, expected);
}

TEST(Qwen4ExpConfigurationTests, AMissingFileNamesItsFullPath) {
    TemporaryFolder folder;
    // The folder exists but is empty, so the failure is about the file, and the text must give the
    // file's path and not just the folder's.
    const auto error = thrownError<Qwen4ExpConfigurationError>([&] { Qwen4ExpConfiguration::load(folder.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Qwen4ExpConfigurationError::Case::missingConfig);
    EXPECT_EQ(error->description(), "config.json absent : " + (folder.path() / "config.json").string());
}

// Each case changes the valid file; the load fails with exactly this text.
TEST(Qwen4ExpConfigurationTests, RefusesWithTheTextOfTheFirstFailingCheck) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string expected;  // "@" stands for "config.json invalide : " + the file's path
    };
    // The returned function runs later, inside the case loop, so it captures the value by copy.
    // The key is captured as a pointer, which holds because the callers pass string literals.
    auto setText = [](const char* key, json value) { return [key, value](json& d) { d["text_config"][key] = value; }; };
    // Builds a layer list against a declared total of 48. Every fourth entry, at indices 3, 7, 11
    // and so on, takes the given kind. With count 47 the list stops at index 46 and still has 11
    // full layers, so the length is the thing that fails. Passing "linear_attention" as the kind
    // gives 48 entries of the right length with no full layer at all.
    auto layers = [](int count, const char* kind) {
        return [count, kind](json& d) {
            d["text_config"]["num_hidden_layers"] = 48;
            d["text_config"]["layer_types"] = json::array();
            for (int i = 0; i < count; ++i) d["text_config"]["layer_types"].push_back(i % 4 == 3 ? kind : "linear_attention");
        };
    };
    const std::vector<Case> cases = {
        {"unknown layer type", [](json& d) { d["text_config"]["layer_types"][0] = "sliding_attention"; }, "@"},
        {"model type in other case", [](json& d) { d["model_type"] = "Qwen4_Exp"; }, "model_type Bright-Arc inattendu : Qwen4_Exp"},
        {"one layer type short", layers(47, "full_attention"), "Nombre de layer_types invalide : attendu 48, obtenu 47"},
        {"no full attention", layers(48, "linear_attention"), "La configuration Bright-Arc ne contient aucune couche full_attention."},
        {"split parts before ngram size",
         [](json& d) {
             // Both this value and the next one break a rule, and the expected text names
             // split_ngram_parts. This fixes the order of the two checks, since the loader reports
             // one failure and stops.
             d["text_config"]["split_ngram_parts"] = 64;
             d["text_config"]["ngram_size"] = 2;
         },
         "Invariant Bright-Arc invalide : split_ngram_parts doit valoir 128"},
        {"three streams", setText("hc_count", 3), "Invariant Bright-Arc invalide : hc_count doit valoir 4"},
        {"bigrams", setText("ngram_size", 2), "Invariant Bright-Arc invalide : ngram_size doit valoir 3"},
        {"zero budget", setText("indexer_budget", 0), "Invariant Bright-Arc invalide : les paramètres QSA indexer doivent être positifs"},
        {"negative ratio", setText("indexer_compress_ratio", -1),
         "Invariant Bright-Arc invalide : les paramètres QSA indexer doivent être positifs"},
        {"missing required key", [](json& d) { d["text_config"].erase("vocab_size"); }, "@"},
        {"null required key", setText("vocab_size", nullptr), "@"},
        {"missing text record", [](json& d) { d.erase("text_config"); }, "@"},
        {"missing model type", [](json& d) { d.erase("model_type"); }, "@"},
        {"fractional integer", setText("hidden_size", 1.5), "@"},
        {"boolean integer", setText("hidden_size", true), "@"},
        {"integer as text", setText("hidden_size", "4"), "@"},
        {"token id past 32 bits", [](json& d) { d["image_token_id"] = 2147483648LL; }, "@"},
        {"eos id past 32 bits", setText("eos_token_id", -2147483649LL), "@"},
        {"vision record without depth", [](json& d) {
             // A missing vision record falls back to defaults, but a record that is present must
             // be complete: without depth the whole file is invalid, and the default depth is not
             // filled in.
             d["vision_config"] = {{"hidden_size", 1}, {"intermediate_size", 2}, {"num_heads", 4}, {"patch_size", 5},
                                   {"spatial_merge_size", 6}, {"temporal_patch_size", 7}, {"out_hidden_size", 8}};
         }, "@"},
        {"broken quantization beside a valid one", [](json& d) {
             // This first record lacks bits. The loader must refuse it instead of moving on to the
             // complete quantization_config, because the second key is a fallback for an absent
             // first key, not for a bad one.
             d["quantization"] = {{"group_size", 64}};
             d["quantization_config"] = {{"group_size", 64}, {"bits", 4}};
         }, "@"},
        {"override without bits", [](json& d) { d["quantization"] = {{"group_size", 64}, {"bits", 4}, {"experts", {{"group_size", 64}}}}; },
         "@"},
        {"not an object", [](json& d) { d = json::array(); }, "@"},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        json document = validConfigurationJSON();
        c.change(document);
        const auto error = loadError(folder, document);
        ASSERT_TRUE(error) << c.name;
        // The path is known only once this case's folder exists, so the "@" mark is expanded here
        // and not in the table.
        const std::string expected = c.expected == "@" ? "config.json invalide : " + (folder.path() / "config.json").string() : c.expected;
        EXPECT_EQ(error->description(), expected) << c.name;
    }
}

TEST(Qwen4ExpConfigurationTests, MalformedAndOversizedFilesAreInvalid) {
    TemporaryFolder folder;
    // The text stops where a value should follow the colon, so parsing itself fails before a field
    // can be read.
    korvel::test::writeFile(folder / "config.json", "{\"model_type\": ");
    auto error = thrownError<Qwen4ExpConfigurationError>([&] { Qwen4ExpConfiguration::load(folder.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Qwen4ExpConfigurationError::Case::invalidJSON);

    // A valid document padded past 16 MiB is refused by its size alone.
    std::string padded = validConfigurationJSON().dump();
    // Brings the text to exactly one byte over the limit. Spaces after a JSON document are legal,
    // so the content stays valid. The unsigned subtraction relies on the dumped document being
    // shorter than the limit.
    padded.append(Qwen4ExpConfiguration::maximumFileBytes + 1 - padded.size(), ' ');
    korvel::test::writeFile(folder / "config.json", padded);
    error = thrownError<Qwen4ExpConfigurationError>([&] { Qwen4ExpConfiguration::load(folder.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Qwen4ExpConfigurationError::Case::invalidJSON);
    // One byte less makes the file exactly maximumFileBytes long, and it must load. The limit is
    // therefore inclusive, and a check written with >= would fail here.
    padded.pop_back();
    korvel::test::writeFile(folder / "config.json", padded);
    EXPECT_NO_THROW(Qwen4ExpConfiguration::load(folder.path()));
}

TEST(Qwen4ExpConfigurationTests, QuantizationPrefersTheFirstKey) {
    const json first = {{"group_size", 64}, {"bits", 8}, {"mode", "affine"}};
    const json second = {{"group_size", 32}, {"bits", 4}};
    struct Case {
        json quantization;
        json quantizationConfig;
        std::optional<Qwen4ExpQuantization> expected;
    };
    const Qwen4ExpQuantization firstRecord{64, 8, "affine", std::nullopt};
    const Qwen4ExpQuantization secondRecord{32, 4, std::nullopt, std::nullopt};
    // The first row has both keys and the first one wins whole: its 64 and 8 are not mixed with
    // the second's 32 and 4. The second row writes an explicit null under the first key, which
    // lets the second key through. The last row writes neither key and expects no quantization.
    const Case cases[] = {
        {first, second, firstRecord},
        {nullptr, second, secondRecord},
        {json(), json(), std::nullopt},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        json document = validConfigurationJSON();
        // A null value written in the file reads as absent, like a missing key.
        if (!c.quantization.is_null() || !c.quantizationConfig.is_null()) document["quantization"] = c.quantization;
        if (!c.quantizationConfig.is_null()) document["quantization_config"] = c.quantizationConfig;
        EXPECT_EQ(loadJSON(folder, document).quantization, c.expected) << document.dump();
    }
}

TEST(Qwen4ExpConfigurationTests, AbsentOrNullOptionalsTakeTheirFallbacks) {
    TemporaryFolder folder;
    json document = validConfigurationJSON();
    // Removes the record entirely, while the last part of the test sets it to null. Both must give
    // the same defaults, which are spelled out once as numbers so that a change to the struct's
    // own defaults is noticed.
    document.erase("vision_config");
    document["architectures"] = nullptr;
    document["image_token_id"] = nullptr;
    document["text_config"]["hidden_act"] = nullptr;
    const Qwen4ExpConfiguration configuration = loadJSON(folder, document);
    EXPECT_EQ(configuration.visionConfiguration, (Qwen4ExpVisionConfiguration{1152, 4304, 27, 16, 16, 2, 2, 2560}));
    // A null list becomes an empty vector, whereas the null scalars around it become nullopt.
    EXPECT_TRUE(configuration.architectures.empty());
    EXPECT_EQ(configuration.imageTokenID, std::nullopt);
    EXPECT_EQ(configuration.textConfiguration.hiddenAct, std::nullopt);

    document["vision_config"] = nullptr;
    EXPECT_EQ(loadJSON(folder, document).visionConfiguration, Qwen4ExpVisionConfiguration{});
}

TEST(Qwen4ExpConfigurationTests, IgnoresUnknownKeysAtEveryLevel) {
    TemporaryFolder folder;
    json document = validConfigurationJSON();
    document["rope_scaling"] = {{"type", "mrope"}};
    document["text_config"]["attention_bias"] = false;
    // The values run from 1 to 8 in the order of the struct's fields, so two swapped keys would
    // show up in the comparison.
    document["vision_config"] = {{"hidden_size", 1}, {"intermediate_size", 2}, {"depth", 3}, {"num_heads", 4}, {"patch_size", 5},
                                 {"spatial_merge_size", 6}, {"temporal_patch_size", 7}, {"out_hidden_size", 8}, {"extra", "x"}};
    // The entry named after a module path has bits but no group_size. Under "experts" a record
    // without bits is refused, but this key is not one the loader reads, so its contents are
    // neither checked nor kept.
    document["quantization"] = {{"group_size", 64}, {"bits", 4}, {"model.layers.0.mlp.gate", {{"bits", 8}}}};
    const Qwen4ExpConfiguration configuration = loadJSON(folder, document);
    EXPECT_EQ(configuration.visionConfiguration, (Qwen4ExpVisionConfiguration{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(configuration.quantization, (Qwen4ExpQuantization{64, 4, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace korvel::brightarc
