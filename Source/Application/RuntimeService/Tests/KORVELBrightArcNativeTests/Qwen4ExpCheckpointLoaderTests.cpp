/*
 * Writes tiny checkpoints into temporary folders and loads them back through the layer loader and
 * the global loader, checking what is selected, counted and announced, and which file or tensor an
 * error names. Tests that leave the checkpoint alone read one shared folder; the others alter a
 * copy in memory and write that out before loading. Loader errors are compared by their text, so
 * the messages are part of the contract. Loads run with or without a prepared index, packed or
 * dequantised, and with cached or uncached reads.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/QuantizedLinear.h"
#include <random>

#include "KORVELBrightArcFixtures/BrightArcCheckpoint.h"
#include "KORVELBrightArcFixtures/BrightArcWeights.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointIndexFile.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointLayerLoader.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELBrightArcNative/Qwen4ExpGlobalCheckpointLoader.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELPlatform/Error.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using Error = Qwen4ExpCheckpointSliceLoaderError;
using Loader = Qwen4ExpCheckpointLayerLoader;

// The tiny checkpoint, written once per process; tests that change it write their own copy.
const fixtures::BrightArcCheckpoint& sharedCheckpoint() {
    static const fixtures::BrightArcCheckpoint checkpoint =
        fixtures::makeBrightArcCheckpoint(fixtures::tinyTextConfigurationJSON(), fixtures::tinyCheckpointOptions(11));
    return checkpoint;
}

// The static initialiser writes the files on the first call in the process. Later calls return the
// same folder, so a test that wrote here would change what the tests after it load.
const std::filesystem::path& sharedFolder() {
    static korvel::test::TemporaryFolder folder;
    static const bool written = [] {
        fixtures::writeBrightArcCheckpoint(folder.path(), sharedCheckpoint(), false);
        return true;
    }();
    (void)written;
    return folder.path();
}

// Reorders the loader's arguments so that the common case, packed, cached and not materialised,
// needs two of them. Without an index the loader receives nullopt and has to select the keys
// itself.
Qwen4ExpLoadedDecoderLayer loadLayer(std::int64_t layer, const std::filesystem::path& folder, bool withIndex = true, bool packed = true,
                                     bool uncached = false, const BeforeAllocation& before = {}, bool materialize = false) {
    std::optional<Qwen4ExpCheckpointLayerIndex> index;
    if (withIndex) index.emplace(folder);
    return Loader::load(layer, folder, index, materialize, before, packed, uncached);
}

// The dot that closes the prefix keeps layer 1 apart from 10, and the match is on the literal
// text, so a key written layers.01. is not counted for layer 1.
std::int64_t keysOfLayer(const fixtures::BrightArcCheckpoint& checkpoint, std::int64_t layer) {
    const std::string prefix = "language_model.model.layers." + std::to_string(layer) + ".";
    std::int64_t count = 0;
    for (const auto& [key, file] : checkpoint.weightMap) count += key.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

std::string message(const std::optional<Error>& error) { return error ? error->description() : "no error"; }

TEST(Qwen4ExpCheckpointLayerLoaderTests, RefusesLayersOutsideTheNetworkOrWithoutKeys) {
    korvel::test::TemporaryFolder folder;
    fixtures::BrightArcCheckpoint checkpoint = sharedCheckpoint();
    // Walks the shared map while removing from the copy; erasing from the map being walked would
    // invalidate the iterator.
    for (const auto& [key, file] : sharedCheckpoint().weightMap) {
        if (key.rfind("language_model.model.layers.2.", 0) == 0) checkpoint.remove(key);
    }
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    for (const bool withIndex : {true, false}) {
        // -1 and 4 lie outside the four layers 0 to 3, and 2 is inside but has just lost its keys.
        // The three share one message, with and without an index.
        for (const std::int64_t layer : {-1, 4, 2}) {
            EXPECT_EQ(message(thrownError<Error>([&] { loadLayer(layer, folder.path(), withIndex); })),
                      "La tranche Bright-Arc ne supporte pas encore la couche " + std::to_string(layer) + ".")
                << layer;
        }
    }
}

TEST(Qwen4ExpCheckpointLayerLoaderTests, ReadsShardsInNameOrderAndCountsEveryListedKey) {
    korvel::test::TemporaryFolder folder;
    fixtures::BrightArcCheckpoint checkpoint = sharedCheckpoint();
    // Layer 0 over "b.safetensors" (attention) and "a.safetensors" (experts), with a key each file lacks.
    for (const auto& [key, file] : sharedCheckpoint().weightMap) {
        // The original shard decides the new name: keys from the second file go to a and the
        // others to b, which reverses the order of the files by name.
        if (key.rfind("language_model.model.layers.0.", 0) == 0) checkpoint.move(key, file == "model-00002-of-00002.safetensors" ? "a.safetensors" : "b.safetensors");
    }
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    const Qwen4ExpLoadedDecoderLayer loaded = loadLayer(0, folder.path());
    EXPECT_EQ(loaded.shardCount, 2);
    EXPECT_EQ(loaded.tensorCount, keysOfLayer(checkpoint, 0));

    // Both keys are listed but absent from their files. By key, aa would come first; the error
    // names zz because its file a.safetensors is read before b.safetensors.
    checkpoint.weightMap["language_model.model.layers.0.zz.weight"] = "a.safetensors";
    checkpoint.weightMap["language_model.model.layers.0.aa.weight"] = "b.safetensors";
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    for (const bool uncached : {false, true}) {
        EXPECT_EQ(message(thrownError<Error>([&] { loadLayer(0, folder.path(), true, true, uncached); })),
                  "Tenseur Bright-Arc absent du shard sélectionné : language_model.model.layers.0.zz.weight");
    }
}

TEST(Qwen4ExpCheckpointLayerLoaderTests, SelectsKeysWithOrWithoutAnIndex) {
    korvel::test::TemporaryFolder folder;
    fixtures::BrightArcCheckpoint checkpoint = sharedCheckpoint();
    // The index reads "01" as layer 1; selection without one takes the number literally. Either
    // way the key is dropped once normalised, as it names no parameter of layer 1.
    checkpoint.add("language_model.model.layers.01.extra.weight", "model-00001-of-00002.safetensors", mx::ones({2}));
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    const Qwen4ExpCheckpointLayerIndex index(folder.path());
    EXPECT_EQ(index.keysByLayer.size(), 4u);
    const auto& firstFile = index.keysByLayer.at(1).at("model-00001-of-00002.safetensors");
    EXPECT_TRUE(std::is_sorted(firstFile.begin(), firstFile.end()));
    EXPECT_EQ(std::count(firstFile.begin(), firstFile.end(), "language_model.model.layers.01.extra.weight"), 1);

    const std::int64_t listed = keysOfLayer(checkpoint, 1);
    // The extra key is counted when the index supplies the list and left out when the literal
    // prefix selects, hence the difference of one between the two loads.
    EXPECT_EQ(loadLayer(1, folder.path(), true).tensorCount, listed + 1);
    EXPECT_EQ(loadLayer(1, folder.path(), false).tensorCount, listed);
    // The full layer's rotary table is listed and counted but stores nothing (the update checks every key).
    EXPECT_EQ(loadLayer(3, folder.path(), false).tensorCount, keysOfLayer(checkpoint, 3));
    // Makes sure the fixture holds the rotary key; without it the count above would prove nothing
    // about such keys.
    EXPECT_EQ(checkpoint.weightMap.count("language_model.model.layers.3.self_attn.rotary_emb.inv_freq"), 1u);

    // Valid JSON, yet it maps no weights to files. Loading without a prepared index fails the same
    // way, since the loader then reads this file itself.
    korvel::test::writeFile(folder / "model.safetensors.index.json", R"({"metadata": {}})");
    const std::string expected = "Index Bright-Arc invalide : " + (folder / "model.safetensors.index.json").string();
    EXPECT_EQ(message(thrownError<Error>([&] { Qwen4ExpCheckpointLayerIndex{folder.path()}; })), expected);
    EXPECT_EQ(message(thrownError<Error>([&] { loadLayer(1, folder.path(), false); })), expected);
    // An index over 64 MiB is not read.
    ASSERT_EQ(::truncate((folder / "model.safetensors.index.json").c_str(), static_cast<off_t>(qwen4ExpMaximumIndexBytes + 1)), 0);
    EXPECT_EQ(message(thrownError<Error>([&] { Qwen4ExpCheckpointLayerIndex{folder.path()}; })), expected);
}

TEST(Qwen4ExpCheckpointLayerLoaderTests, DequantisesPackedPairsByTheirSpec) {
    std::mt19937 generator(3);
    const mx::Array w = fixtures::randomArray({8, 64}, generator);
    mx::ParameterMap weights;
    // The expert projection is packed in groups of 32 at 4 bits and the shared expert in groups of
    // 64 at 8 bits, so the spec has to be chosen by name.
    fixtures::addQuantized(weights, "mlp.switch_mlp.up_proj", w, 32, 4, mx::Dtype::float32);
    fixtures::addQuantized(weights, "mlp.shared_expert.up_proj", w, 64, 8, mx::Dtype::float32);
    weights["norm.weight"] = mx::ones({64});
    // Scales with no weight beside them form no pair and vanish from the result, while a plain
    // weight such as norm passes through unchanged.
    weights["loose.scales"] = mx::ones({2});
    const Qwen4ExpQuantizationSpec eight(64, 8, mx::QuantizationMode::affine), four(32, 4, mx::QuantizationMode::affine);
    const mx::ParameterMap plain = Loader::dequantize(weights, eight, four);
    std::vector<std::string> names;
    for (const auto& [name, value] : plain) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"mlp.shared_expert.up_proj.weight", "mlp.switch_mlp.up_proj.weight", "norm.weight"}));
    for (const auto& [name, bits] : std::vector<std::pair<std::string, int>>{{"mlp.switch_mlp.up_proj", 4}, {"mlp.shared_expert.up_proj", 8}}) {
        const mx::Array& value = plain.at(name + ".weight");
        EXPECT_EQ(value.dtype(), mx::Dtype::float32);
        EXPECT_EQ(value.shape(), (mx::Shape{8, 64}));
        // Each within its own packing's step of the original.
        EXPECT_TRUE(mx::allclose(value, w, 0, bits == 4 ? 0.15 : 0.01)) << name;
        // The tolerance above shows that the values are sensible; exact equality with a direct
        // unpacking shows that the group size and bit width used were the ones belonging to the
        // name.
        EXPECT_TRUE(mx::array_equal(value, mx::dequantize(weights.at(name + ".weight"), weights.at(name + ".scales"), weights.at(name + ".biases"),
                                                          bits == 4 ? 32 : 64, bits)))
            << name;
    }
    EXPECT_TRUE(mx::array_equal(plain.at("norm.weight"), mx::ones({64})));
}

TEST(Qwen4ExpCheckpointLayerLoaderTests, DequantisingLoadsRefuseCollisionsAndAMissingMode) {
    korvel::test::TemporaryFolder folder;
    fixtures::BrightArcCheckpoint checkpoint = sharedCheckpoint();
    // Two spellings, shards.7 and shard_7, normalise to the same parameter. The load must refuse
    // rather than let one of them win by order.
    const std::string shard = "language_model.model.layers.1.ple.ple_embedding.ngram_embedding.shards.7.weight";
    checkpoint.add("language_model.model.layers.1.ple.ple_embedding.ngram_embedding.shard_7.weight", checkpoint.weightMap.at(shard),
                   checkpoint.tensors().at(shard));
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    EXPECT_EQ(message(thrownError<Error>([&] { loadLayer(1, folder.path(), true, false); })),
              "Deux tenseurs du checkpoint correspondent au même paramètre : ple.ple_embedding.ngram_embedding.shards.7.weight");

    // A dequantising load has to know the packing mode and blames config.json when it is absent.
    // Layer 0 is loaded here, so the collision left in layer 1 does not interfere.
    checkpoint.configuration["quantization"].erase("mode");
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    EXPECT_EQ(message(thrownError<Error>([&] { loadLayer(0, folder.path(), true, false); })),
              "Index Bright-Arc invalide : " + (folder / "config.json").string());
}

TEST(Qwen4ExpCheckpointLayerLoaderTests, FindsThePerLayerEmbeddingSlot) {
    Qwen4ExpTextConfiguration text;
    // The configured ids count from one: layer 4 is entry 5, the second in the list, so slot 1;
    // layer 0 is entry 1, slot 0; layer 1 would be entry 2, which is not listed.
    text.pleLayerIDs = {1, 5, 9};
    EXPECT_EQ(Loader::pleSlot(text, 4), 1);
    EXPECT_EQ(Loader::pleSlot(text, 0), 0);
    EXPECT_EQ(Loader::pleSlot(text, 1), std::nullopt);
    // On the checkpoint: layer 1 (entry 2) gets the embedding and its rows stay on disk.
    const Qwen4ExpLoadedDecoderLayer loaded = loadLayer(1, sharedFolder());
    ASSERT_TRUE(loaded.layer->hasPLE());
    EXPECT_TRUE(loaded.layer->ngramCacheStats().has_value());
    EXPECT_FALSE(loadLayer(0, sharedFolder()).layer->hasPLE());
}

TEST(Qwen4ExpCheckpointLayerLoaderTests, RefusesAListedTensorItsShardLacks) {
    korvel::test::TemporaryFolder folder;
    fixtures::BrightArcCheckpoint checkpoint = sharedCheckpoint();
    const std::string key = "language_model.model.layers.2.linear_attn.A_log";
    // Erased from the file's contents alone; the weight map still lists it, which is the
    // disagreement under test.
    checkpoint.files.at(checkpoint.weightMap.at(key)).erase(key);
    fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
    for (const bool uncached : {false, true}) {
        EXPECT_EQ(message(thrownError<Error>([&] { loadLayer(2, folder.path(), true, true, uncached); })),
                  "Tenseur Bright-Arc absent du shard sélectionné : " + key);
    }
}

TEST(Qwen4ExpCheckpointLayerLoaderTests, CountsMaterialisedBytesAndAnnouncesUncachedReads) {
    const mx::ParameterMap tensors = sharedCheckpoint().tensors();
    const std::string prefix = "language_model.model.layers.1.";
    std::uint64_t expectedBytes = 0;
    std::multiset<std::uint64_t> expectedCalls;
    for (const auto& [key, value] : tensors) {
        // The n-gram shards stay on disk, so they add neither materialised bytes nor
        // announcements.
        if (key.rfind(prefix, 0) != 0 || key.find(".ngram_embedding.shards.") != std::string::npos) continue;
        expectedBytes += value.nbytes();
        // An uncached read announces twice the tensor's size, 2048 for 1024 bytes. A multiset
        // keeps repeated sizes and ignores the order of the calls.
        expectedCalls.insert(2 * value.nbytes());
    }
    EXPECT_EQ(loadLayer(1, sharedFolder()).materializedBytes, 0);
    const Qwen4ExpLoadedDecoderLayer cached = loadLayer(1, sharedFolder(), true, true, false, {}, true);
    EXPECT_EQ(cached.materializedBytes, static_cast<std::int64_t>(expectedBytes));

    std::multiset<std::uint64_t> calls;
    const Qwen4ExpLoadedDecoderLayer uncached =
        loadLayer(1, sharedFolder(), true, true, true, [&](std::uint64_t bytes) { calls.insert(bytes); }, true);
    EXPECT_EQ(calls, expectedCalls);
    const mx::ParameterMap a = cached.layer->parameters(), b = uncached.layer->parameters();
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, value] : a) EXPECT_TRUE(mx::array_equal(value, b.at(name))) << name;

    // A refusal at the third announcement ends the load and leaves nothing allocated.
    struct Refused : MessageError {
        using MessageError::MessageError;
    };
    // Measured while the two layers loaded above are still alive, so they are part of the baseline
    // and must stay in scope until the final comparison.
    const std::size_t before = mx::get_active_memory();
    int seen = 0;
    const auto refusing = [&](std::uint64_t) {
        if (++seen == 3) throw Refused("no room");
    };
    EXPECT_TRUE(thrownError<Refused>([&] { loadLayer(1, sharedFolder(), true, true, true, refusing); }));
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(mx::get_active_memory(), before);
}

// config.json sizes the layers cannot use: both loaders refuse them before any other file is read.
TEST(Qwen4ExpCheckpointLoaderTests, RefuseUnusableSizesBeforeReadingAnything) {
    using Edit = std::function<void(nlohmann::json&)>;
    // Captures by value because the edit runs later, when key and value have gone out of scope.
    const auto text = [](const char* key, nlohmann::json value) -> Edit { return [=](nlohmann::json& c) { c["text_config"][key] = value; }; };
    // The edits break a division, a grouping or a range that the layers depend on: hidden 48, for
    // example, is not a multiple of the group size 32. Embedding ids count from one, so 4 means
    // the last layer, index 3.
    const std::vector<std::pair<std::string, Edit>> cases{
        {"group size 0", [](nlohmann::json& c) { c["quantization"]["group_size"] = 0; }},
        {"7 bits", [](nlohmann::json& c) { c["quantization"]["bits"] = 7; }},
        {"experts at 1 bit",
         [](nlohmann::json& c) { c["quantization"]["experts"] = {{"group_size", 32}, {"bits", 1}, {"mode", "affine"}}; }},
        {"heads per n-gram 0", text("heads_per_ngram", 0)},
        {"n-gram rounding 0", text("make_ngram_vocab_size_divisible_by", 0)},
        {"hidden 0", text("hidden_size", 0)},
        {"linear key heads 0", text("linear_num_key_heads", 0)},
        {"linear key heads 3", text("linear_num_key_heads", 3)},
        {"KV heads 0", text("num_key_value_heads", 0)},
        {"KV heads 3", text("num_key_value_heads", 3)},
        {"head 32", text("head_dim", 32)},
        {"indexer head 32", text("indexer_head_dim", 32)},
        {"indexer KV heads 2", text("indexer_kv_heads", 2)},
        {"budget below ratio", text("indexer_budget", 2)},
        {"routed 0", text("num_experts_per_tok", 0)},
        {"routed 9", text("num_experts_per_tok", 9)},
        {"hidden 48 at g32", text("hidden_size", 48)},
        {"gates at g64 under hidden 96", [](nlohmann::json& c) {
             // 96 is three groups of 32 but one and a half of 64, so it is the entries packed at
             // 64 that no longer fit.
             c["text_config"]["hidden_size"] = 96;
             c["text_config"]["ple_embed_dim"] = 512;
         }},
        {"n-gram width 520", text("ple_embed_dim", 520)},
        {"embedding on the full layer", text("ple_layer_ids", {4})},
        {"n-gram shards of 2^31 rows", text("ngram_vocab_size_base", std::int64_t{1} << 38)},
        {"overflowing width", text("ple_embed_dim", std::int64_t{1} << 62)},
    };
    const fixtures::BrightArcCheckpoint& base = sharedCheckpoint();
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        korvel::test::TemporaryFolder folder;
        nlohmann::json configuration = base.configuration;
        edit(configuration);
        fixtures::writeText(folder / "config.json", configuration.dump());  // no index, no shard
        const std::string expected = "Index Bright-Arc invalide : " + (folder / "config.json").string();
        // The folder holds config.json alone, so an error that names it, and not the index, shows
        // that sizes are checked first. No index is passed, as building one would already fail on
        // the absent file.
        EXPECT_EQ(message(thrownError<Error>([&] { Loader::load(0, folder.path(), std::nullopt, false, {}, true, false); })), expected);
        EXPECT_EQ(message(thrownError<Error>([&] { Qwen4ExpGlobalCheckpointLoader::load(folder.path(), false, {}, false); })), expected);
    }
}

TEST(Qwen4ExpCheckpointLoaderTests, RefuseShardNamesOutsideTheDirectory) {
    for (const std::string& file : std::vector<std::string>{"../model-00001-of-00002.safetensors", "sub/x.safetensors", "", ".", ".."}) {
        SCOPED_TRACE(file);
        korvel::test::TemporaryFolder folder;
        fixtures::BrightArcCheckpoint checkpoint = sharedCheckpoint();
        // A layer key and a global key both get the bad name, so that either loader comes across
        // it.
        checkpoint.weightMap["language_model.model.layers.0.linear_attn.A_log"] = file;
        checkpoint.weightMap["language_model.model.embed_tokens.weight"] = file;
        fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
        const std::string expected = "Index Bright-Arc invalide : " + (folder / "model.safetensors.index.json").string();
        // The first load builds an index beforehand, the second leaves selection to the loader;
        // both must blame the index file.
        EXPECT_EQ(message(thrownError<Error>([&] { loadLayer(0, folder.path(), true); })), expected);
        EXPECT_EQ(message(thrownError<Error>([&] { loadLayer(0, folder.path(), false); })), expected);
        EXPECT_EQ(message(thrownError<Error>([&] { Qwen4ExpGlobalCheckpointLoader::load(folder.path(), false, {}, true); })), expected);
    }
}

TEST(Qwen4ExpGlobalCheckpointLoaderTests, FillsTheEmbeddingMixerAndHead) {
    const Qwen4ExpLoadedGlobalTextModel cached = Qwen4ExpGlobalCheckpointLoader::load(sharedFolder(), true, {}, false);
    const mx::ParameterMap tensors = sharedCheckpoint().tensors();
    // Keys under these three prefixes belong to the global model; the decoder layers' keys in the
    // same checkpoint must not enter the count.
    std::int64_t globals = 0;
    for (const auto& [key, value] : tensors) {
        globals += key.rfind("language_model.model.embed_tokens.", 0) == 0 || key.rfind("language_model.model.hyper_connection_mixer.", 0) == 0 ||
                   key.rfind("language_model.lm_head.", 0) == 0;
    }
    // The report holds the tensor count, the two shards and the materialised bytes, which equal
    // the model's parameter bytes because the load was asked to materialise. The same load without
    // that flag reports 0.
    EXPECT_EQ(cached.report, (Qwen4ExpGlobalLoadReport{globals, 2, static_cast<std::int64_t>(cached.model->parameterBytes())}));
    EXPECT_TRUE(mx::array_equal(cached.model->lmHead().parameter("weight"), tensors.at("language_model.lm_head.weight")));
    // The casts tell packed modules from plain ones, so a change in the kind of module built is
    // noticed and not just a change in values.
    EXPECT_NE(dynamic_cast<Qwen4ExpPrequantizedEmbedding*>(&cached.model->embedTokens()), nullptr);
    EXPECT_NE(dynamic_cast<mx::QuantizedLinear*>(&cached.model->lmHead()), nullptr);
    EXPECT_EQ(Qwen4ExpGlobalCheckpointLoader::load(sharedFolder(), false, {}, false).report.materializedBytes, 0);

    std::vector<std::uint64_t> calls;
    const Qwen4ExpLoadedGlobalTextModel uncached =
        Qwen4ExpGlobalCheckpointLoader::load(sharedFolder(), true, [&](std::uint64_t bytes) { calls.push_back(bytes); }, true);
    EXPECT_EQ(static_cast<std::int64_t>(calls.size()), globals);
    for (const auto& [name, value] : cached.model->parameters()) EXPECT_TRUE(mx::array_equal(value, uncached.model->parameters().at(name))) << name;

    struct Refused : MessageError {
        using MessageError::MessageError;
    };
    // The refusal comes at the first announcement; memory must return to this figure, which
    // includes the two models still alive.
    const std::size_t before = mx::get_active_memory();
    EXPECT_TRUE(thrownError<Refused>(
        [&] { Qwen4ExpGlobalCheckpointLoader::load(sharedFolder(), true, [](std::uint64_t) { throw Refused("no room"); }, true); }));
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(Qwen4ExpGlobalCheckpointLoaderTests, BuildsPlainModulesWithoutAKnownModeAndNeedsEveryTensor) {
    const nlohmann::json textJSON = fixtures::tinyTextConfigurationJSON();
    const auto text = decodeJSON<Qwen4ExpTextConfiguration>(textJSON);
    const Qwen4ExpGlobalTextModel plain(text, std::nullopt);
    std::mt19937 generator(5);
    fixtures::BrightArcCheckpoint checkpoint;
    checkpoint.configuration = fixtures::checkpointConfigurationJSON(textJSON, fixtures::tinyVision());
    for (const auto& [name, value] : fixtures::randomModuleWeights(plain, std::nullopt, std::nullopt, generator)) {
        // The head sits beside model in the checkpoint and the other parts inside it:
        // lm_head.weight becomes language_model.lm_head.weight, while embed_tokens.weight becomes
        // language_model.model.embed_tokens.weight.
        checkpoint.add((name.rfind("lm_head.", 0) == 0 ? "language_model." : "language_model.model.") + name, "g.safetensors", value);
    }
    // A sixth tensor in the file that belongs to a layer, so the count of 5 below also shows that
    // it is passed over.
    checkpoint.add("language_model.model.layers.0.linear_attn.A_log", "g.safetensors", mx::ones({4}));
    // A missing mode and an unknown one are treated alike: plain modules, no error. The layer
    // loader's dequantising path refuses a missing mode instead.
    for (const std::optional<std::string>& mode : {std::optional<std::string>(), std::optional<std::string>("int4")}) {
        korvel::test::TemporaryFolder folder;
        if (mode) checkpoint.configuration["quantization"]["mode"] = *mode;
        else checkpoint.configuration["quantization"].erase("mode");
        fixtures::writeBrightArcCheckpoint(folder.path(), checkpoint, false);
        const Qwen4ExpLoadedGlobalTextModel loaded = Qwen4ExpGlobalCheckpointLoader::load(folder.path(), false, {}, false);
        EXPECT_EQ(loaded.report.shardCount, 1);
        EXPECT_EQ(loaded.report.tensorCount, 5);  // table, norm, two mixer projections, head
        EXPECT_EQ(dynamic_cast<mx::QuantizedLinear*>(&loaded.model->lmHead()), nullptr);
        // Expected logits are the input times the transposed head weight, with no bias added.
        EXPECT_TRUE(mx::array_equal(loaded.model->logits(mx::ones({1, 1, 64})),
                                    mx::matmul(mx::ones({1, 1, 64}), mx::transpose(checkpoint.tensors().at("language_model.lm_head.weight")))));
    }

    korvel::test::TemporaryFolder folder;
    fixtures::BrightArcCheckpoint layersOnly;
    layersOnly.configuration = checkpoint.configuration;
    // The lone key belongs to a layer, so the index is valid but offers nothing to the global
    // model; the load must fail rather than return a model with unfilled weights.
    layersOnly.add("language_model.model.layers.0.linear_attn.A_log", "g.safetensors", mx::ones({4}));
    fixtures::writeBrightArcCheckpoint(folder.path(), layersOnly, false);
    const auto failure = thrownError<mx::ModuleUpdateError>([&] { Qwen4ExpGlobalCheckpointLoader::load(folder.path(), false, {}, false); });
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->description().find("weight"), std::string::npos) << failure->description();
}

}  // namespace
}  // namespace korvel::brightarc
