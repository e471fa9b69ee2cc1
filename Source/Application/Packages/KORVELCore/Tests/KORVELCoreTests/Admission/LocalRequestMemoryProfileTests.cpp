/*
 * Checks that a model's configuration text turns into a memory profile or into none, and that the
 * profile's byte figures and JSON form hold. The builder functions return configurations that
 * their routes accept; tests alter a copy and pass on its dumped text, so a refusal can be traced
 * to the altered key. Three routes are covered: a generic one, a Nemotron one that reads numbers
 * more strictly, and a BrightArc one bound to exact bytes. The last two tests check the profile's
 * own arithmetic and coding. Builders make a new value on every call, so tests share no mutable
 * state.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"
#include "KORVELPlatform/SHA256.h"

using namespace korvel;

namespace {

// Hands over the text that dump() writes, because the function under test reads text and not a
// JSON value. The pins default to the production ones, so a test that needs a matching BrightArc
// checkpoint calls derived itself with its own bytes and pins.
std::optional<LocalRequestMemoryProfile> derive(const JSON& configuration, const std::string& modelID = "CM-TEST",
                                                const std::string& revision = "rev1",
                                                const BrightArcPinnedModel& pins = BrightArcPinnedModel::production()) {
    return LocalRequestMemoryProfile::derived(configuration.dump(), modelID, revision, pins);
}

// Without head_dim the head dimension has to come from hidden_size over num_attention_heads, 4096
// / 32 = 128. Without a layer list all 48 layers count as attention layers.
JSON dense() {
    return {{"num_hidden_layers", 48}, {"num_attention_heads", 32}, {"num_key_value_heads", 8}, {"hidden_size", 4096}};
}

JSON sliding() {
    // 34 layers: 6 full attention (positions 5, 11, …, 29 and the last), 28 sliding.
    JSON layerTypes = JSON::array();
    for (int index = 0; index < 34; ++index) {
        // Index 33 is named separately because 33 % 6 is 3; the modulo test alone would mark only
        // five full layers.
        layerTypes.push_back(index % 6 == 5 || index == 33 ? "full_attention" : "sliding_attention");
    }
    // The declared head_dim of 256 differs from 2560 / 16 = 160, so a result of 256 also shows
    // which of the two is used.
    return {{"num_hidden_layers", 34}, {"num_attention_heads", 16}, {"num_key_value_heads", 8},
            {"hidden_size", 2560},     {"head_dim", 256},           {"sliding_window", 1024},
            {"layer_types", layerTypes}};
}

JSON nemotron() {
    JSON blocks = JSON::array();
    for (int index = 0; index < 52; ++index) {
        // Gives 6 attention layers (0 to 5), 23 mamba layers (6 to 28) and 23 moe layers (29 to
        // 51). The first two counts enter the expected figures of the Nemotron test.
        blocks.push_back(index < 6 ? "attention" : index < 29 ? "mamba" : "moe");
    }
    return {{"model_type", "nemotron_h"}, {"num_hidden_layers", 52},  {"layers_block_type", blocks},
            {"num_attention_heads", 32},  {"num_key_value_heads", 8}, {"hidden_size", 2688},
            {"head_dim", 128},            {"mamba_num_heads", 128},   {"mamba_head_dim", 64},
            {"ssm_state_size", 128},      {"n_groups", 8},            {"conv_kernel", 4},
            {"mamba_ssm_cache_dtype", "float32"}};
}

JSON brightArc() {
    JSON layerTypes = JSON::array();
    // Counting from 1 makes every fourth layer full attention, the last one included: 12 full and
    // 36 linear layers.
    for (int index = 1; index <= 48; ++index) layerTypes.push_back(index % 4 == 0 ? "full_attention" : "linear_attention");
    // linear_conv_kernel_dim is written as 4.0, so an accepted profile also shows that this route
    // takes a whole number in floating form.
    JSON text = {{"model_type", "qwen4_exp_text"}, {"num_hidden_layers", 48},     {"num_key_value_heads", 2},
                 {"head_dim", 256},                {"indexer_head_dim", 128},     {"indexer_kv_heads", 1},
                 {"linear_num_value_heads", 48},   {"linear_key_head_dim", 128},  {"linear_value_head_dim", 128},
                 {"linear_conv_kernel_dim", 4.0},  {"layer_types", layerTypes},   {"num_attention_heads", 16},
                 {"hidden_size", 2560}};
    return {{"model_type", "qwen4_exp"}, {"text_config", text}};
}

// The hash covers the exact bytes, so the caller must dump once and pass that same string to
// derived. The model ID keeps its default, which is why tests read it back from the pins.
BrightArcPinnedModel pinsFor(const std::string& configurationBytes) {
    BrightArcPinnedModel pins;
    pins.revision = "0123456789abcdef0123456789abcdef01234567";
    pins.configurationSHA256 = SHA256::hex(configurationBytes);
    return pins;
}

// Shared opening of the generic route's method text; the sentence after it depends on whether
// sliding layers were counted. Whole strings are compared, so the trailing space matters.
const std::string genericMethod =
    "Calculated from the immutable model configuration and pinned MLX cache allocation behavior. Batch size is one; "
    "key/value cache storage is rounded to 256-token blocks and conservatively bounded at four bytes per element. ";

}  // namespace

TEST(LocalRequestMemoryProfile, GenericRouteSlidingWindow) {
    const auto profile = derive(sliding());
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->attentionLayerCount, 6);
    EXPECT_EQ(profile->keyValueHeadCount, 8);
    EXPECT_EQ(profile->keyHeadDimension, 256);
    // 28 sliding layers × 8 heads × (256 + 256) × 4 bytes × 1024 tokens = 469762048. The window is
    // exactly four 256-token blocks, so rounding adds nothing.
    EXPECT_EQ(profile->fixedBytesUpperBound, 469762048u);
    EXPECT_FALSE(profile->additionalBytesPerTokenUpperBound);
    EXPECT_EQ(profile->evidenceID, "KORVEL-KVCACHE-UPPERBOUND-V2:CM-TEST:rev1");
    EXPECT_EQ(profile->calculationMethod,
              genericMethod +
                  "Full-attention KV storage grows with tokens; rotating sliding-attention KV storage is bounded by "
                  "the configured sliding window.");

    // The global keys replace head count and head dimension for the full-attention layers alone,
    // so the profile's heads change while the fixed bytes stay the same.
    auto global = sliding();
    global["num_global_key_value_heads"] = 4;
    global["global_head_dim"] = 512;
    const auto globalProfile = derive(global);
    ASSERT_TRUE(globalProfile);
    EXPECT_EQ(globalProfile->keyValueHeadCount, 4);
    EXPECT_EQ(globalProfile->valueHeadDimension, 512);
    EXPECT_EQ(globalProfile->fixedBytesUpperBound, 469762048u);  // sliding layers keep plain heads

    // With no full-attention layer there is no storage that grows with tokens, and the route gives
    // no profile, not one with zero layers.
    auto noFull = sliding();
    for (auto& type : noFull["layer_types"]) type = "sliding_attention";
    EXPECT_FALSE(derive(noFull));

    // A layer list of the wrong length falls back to the dense case and ignores the window.
    auto shortList = sliding();
    // Leaves 33 entries for 34 layers, so the list cannot be matched to the layer count.
    shortList["layer_types"].erase(0);
    const auto denseProfile = derive(shortList);
    ASSERT_TRUE(denseProfile);
    EXPECT_EQ(denseProfile->attentionLayerCount, 34);
    EXPECT_FALSE(denseProfile->fixedBytesUpperBound);
}

TEST(LocalRequestMemoryProfile, GenericRouteCases) {
    struct Case {
        const char* name;
        JSON configuration;
        std::optional<std::int64_t> layers;
        std::optional<std::int64_t> headDimension;
    };
    // Both helpers take the base by value, so they can be nested and each case starts from its own
    // configuration.
    auto with = [](JSON base, const char* key, JSON value) {
        base[key] = std::move(value);
        return base;
    };
    auto without = [](JSON base, const char* key) {
        base.erase(key);
        return base;
    };
    // An empty layer count means that no profile is expected. 4096 / 24 is not whole, so that case
    // needs a declared head_dim. A null layers_block_type still refuses, so the key's presence is
    // what counts. Interval 4 gives 48 / 4 = 12 layers, while interval 64 gives none and refuses.
    // This route reads true as 1 and cuts 48.9 to 48, but takes no string. A text_config object
    // replaces the top level, hence 12 and not 99; any other value there is ignored.
    const Case cases[] = {
        {"hidden over heads", dense(), 48, 128},
        {"24 heads do not divide 4096", with(dense(), "num_attention_heads", 24), std::nullopt, std::nullopt},
        {"declared head_dim wins", with(with(dense(), "num_attention_heads", 24), "head_dim", 160), 48, 160},
        {"layers_block_type refuses", with(dense(), "layers_block_type", nullptr), std::nullopt, std::nullopt},
        {"interval 4", with(dense(), "full_attention_interval", 4), 12, 128},
        {"interval 64", with(dense(), "full_attention_interval", 64), std::nullopt, std::nullopt},
        {"true as layer count", with(dense(), "num_hidden_layers", true), 1, 128},
        {"false as layer count", with(dense(), "num_hidden_layers", false), std::nullopt, std::nullopt},
        {"fraction truncates", with(dense(), "num_hidden_layers", 48.9), 48, 128},
        {"string is no number", with(dense(), "num_hidden_layers", "48"), std::nullopt, std::nullopt},
        {"missing hidden size", without(dense(), "hidden_size"), std::nullopt, std::nullopt},
        {"text_config not an object", with(dense(), "text_config", "x"), 48, 128},
        {"text_config object is the section",
         JSON{{"text_config", with(dense(), "num_hidden_layers", 12)}, {"num_hidden_layers", 99}}, 12, 128},
    };
    for (const auto& c : cases) {
        const auto profile = derive(c.configuration);
        EXPECT_EQ(profile.has_value(), c.layers.has_value()) << c.name;
        // Keeps the checks below from reading an empty optional, both in refusal cases and when
        // the comparison above has failed.
        if (!profile || !c.layers) continue;
        EXPECT_EQ(profile->attentionLayerCount, *c.layers) << c.name;
        EXPECT_EQ(profile->keyHeadDimension, *c.headDimension) << c.name;
        EXPECT_EQ(profile->calculationMethod,
                  genericMethod + "Hybrid fixed-state layers remain covered by the measured model-load envelope.")
            << c.name;
    }
    // Text that does not parse and text that parses to something other than an object both give an
    // empty result.
    EXPECT_FALSE(LocalRequestMemoryProfile::derived("{", "m", "r"));
    EXPECT_FALSE(LocalRequestMemoryProfile::derived("[1]", "m", "r"));
}

TEST(LocalRequestMemoryProfile, NemotronRoute) {
    const auto profile = derive(nemotron());
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->attentionLayerCount, 6);
    EXPECT_EQ(profile->keyValueHeadCount, 8);
    EXPECT_EQ(profile->keyHeadDimension, 128);
    // 4 × 23 × 8192 × 128 + 4 × 23 × 3 × (8192 + 2048)
    EXPECT_EQ(profile->fixedBytesUpperBound, 99295232u);
    EXPECT_EQ(profile->evidenceID, "KORVEL-NEMOTRON-CACHE-UPPERBOUND-V1:CM-TEST:rev1");

    auto viaArchitectures = nemotron();
    viaArchitectures.erase("model_type");
    viaArchitectures["architectures"] = {"NemotronHForCausalLM"};
    // Compares whole profiles, so the route found through architectures must agree in every
    // compared field, evidence ID included.
    EXPECT_EQ(derive(viaArchitectures), profile);

    auto with = [](const char* key, JSON value) {
        auto configuration = nemotron();
        configuration[key] = std::move(value);
        return configuration;
    };
    auto without = [](const char* key) {
        auto configuration = nemotron();
        configuration.erase(key);
        return configuration;
    };
    // Each entry spoils one key of an otherwise accepted configuration. Unlike the generic route,
    // this one refuses true as a layer count and does not cut fractions. The state size of 2^62 is
    // there for overflow: multiplied by 8192 it exceeds 64 bits.
    const std::pair<const char*, JSON> refused[] = {
        {"true layer count", with("num_hidden_layers", true)},
        {"bfloat16 cache", with("mamba_ssm_cache_dtype", "bfloat16")},
        {"no cache dtype", without("mamba_ssm_cache_dtype")},
        {"fractional heads", with("num_attention_heads", 32.5)},
        {"string kernel", with("conv_kernel", "4")},
        {"kernel 1", with("conv_kernel", 1)},
        {"kv above heads", with("num_key_value_heads", 64)},
        {"groups do not divide heads", with("n_groups", 3)},
        {"no hidden size", without("hidden_size")},
        {"layers_block_type counts", with("layers_block_type", JSON::array())},
        {"huge state", with("ssm_state_size", 4611686018427387904.0)},
    };
    for (const auto& [name, configuration] : refused) EXPECT_FALSE(derive(configuration)) << name;
    // The counterpart to the refused kernels: a floating value is fine as long as it is whole.
    EXPECT_TRUE(derive(with("conv_kernel", 4.0)));
}

TEST(LocalRequestMemoryProfile, BrightArcRouteAcceptsOnlyThePinnedCheckpoint) {
    const std::string bytes = brightArc().dump();
    const auto pins = pinsFor(bytes);
    const auto profile = LocalRequestMemoryProfile::derived(bytes, pins.modelID, pins.revision, pins);
    ASSERT_TRUE(profile);
    // 12 full layers × 2 heads × (256 + 256) × 4 bytes = 49152, plus 6432 additional bytes per
    // token. The block figure below is this times 256.
    EXPECT_EQ(profile->bytesPerTokenUpperBound(), 55584u);
    EXPECT_EQ(profile->bytesPerAllocationBlockUpperBound(), 14229504u);
    // 1000 tokens round up to 4 blocks, and the reservation adds 2 more: 6 × 14229504 + 118038544
    // fixed bytes.
    EXPECT_EQ(profile->incrementalReservationBytes(1000, 0), 203415568u);
    EXPECT_EQ(profile->incrementalReservationBytes(-1, 0), std::nullopt);
    EXPECT_EQ(profile->incrementalReservationBytes(0, -1), std::nullopt);
    EXPECT_EQ(profile->evidenceID, "KORVEL-BRIGHTARC-CACHE-UPPERBOUND-V1:CM-QWEN38-BRIGHT-ARC-4B:" + pins.revision);

    // Any departure from the pins gives no profile, never a generic one.
    EXPECT_FALSE(LocalRequestMemoryProfile::derived(bytes, pins.modelID, "f" + pins.revision.substr(1), pins));
    // One added space leaves the JSON value equal but changes the hash, so the pin is on bytes and
    // not on content.
    EXPECT_FALSE(LocalRequestMemoryProfile::derived(bytes + " ", pins.modelID, pins.revision, pins));
    EXPECT_FALSE(LocalRequestMemoryProfile::derived(bytes, "CM-OTHER", pins.revision, pins));
    EXPECT_FALSE(LocalRequestMemoryProfile::derived(bytes, pins.modelID, pins.revision));  // production pins
    // Apart from its model_type this is the dense configuration that the generic route accepts, so
    // the refusal comes from the type alone.
    auto generic = dense();
    generic["model_type"] = "qwen4_exp";
    EXPECT_FALSE(derive(generic));
    auto wrongShape = brightArc();
    // Makes 13 full layers. The pins are then computed from the altered bytes, so the hash matches
    // and the refusal must come from the check of the layout.
    wrongShape["text_config"]["layer_types"][0] = "full_attention";
    const std::string wrongBytes = wrongShape.dump();
    const auto wrongPins = pinsFor(wrongBytes);
    EXPECT_FALSE(LocalRequestMemoryProfile::derived(wrongBytes, wrongPins.modelID, wrongPins.revision, wrongPins));
}

TEST(LocalRequestMemoryProfile, DerivedFiguresAndReservations) {
    // 2 layers × 4 heads × (64 + 64) × 4 bytes = 4096 per token, and × 256 tokens = 1048576 per
    // block. The initializers are positional, so reordering the fields would change what these
    // numbers mean.
    LocalRequestMemoryProfile profile{2, 4, 64, 64, 4, 256, 1000, std::nullopt, "e", "m"};
    EXPECT_EQ(profile.bytesPerTokenUpperBound(), 4096u);
    EXPECT_EQ(profile.bytesPerAllocationBlockUpperBound(), 1048576u);
    // The reservation is the tokens rounded up to blocks, plus two blocks, plus the fixed bytes.
    // Zero tokens thus still cost two blocks.
    EXPECT_EQ(profile.incrementalReservationBytes(0, 0), 2 * 1048576u + 1000);
    EXPECT_EQ(profile.incrementalReservationBytes(256, 0), 3 * 1048576u + 1000);
    // The two counts are added before rounding: 257 tokens need 2 blocks, and with the two extra
    // ones 4. 256 tokens stay at 1 + 2.
    EXPECT_EQ(profile.incrementalReservationBytes(200, 57), 4 * 1048576u + 1000);
    EXPECT_EQ(profile.incrementalReservationBytes(INT64_MAX, 1), std::nullopt);

    struct Case {
        const char* name;
        LocalRequestMemoryProfile profile;
    };
    // A bad factor or an overflow in any step must empty the result instead of wrapping. The step
    // is checked even for the per-token figure, which does not use it as a factor. In the last
    // case the product is 2, which no longer fits on top of UINT64_MAX.
    const Case invalid[] = {
        {"zero heads", {2, 0, 64, 64, 4, 256, std::nullopt, std::nullopt, "e", "m"}},
        {"negative step", {2, 4, 64, 64, 4, -256, std::nullopt, std::nullopt, "e", "m"}},
        {"dimension sum overflows", {1, 1, INT64_MAX, 1, 1, 1, std::nullopt, std::nullopt, "e", "m"}},
        {"product overflows", {INT64_MAX, INT64_MAX, 1, 1, 1, 1, std::nullopt, std::nullopt, "e", "m"}},
        {"additional overflows", {1, 1, 1, 1, 1, 1, std::nullopt, UINT64_MAX, "e", "m"}},
    };
    for (const auto& c : invalid) {
        EXPECT_FALSE(c.profile.bytesPerTokenUpperBound()) << c.name;
        EXPECT_FALSE(c.profile.incrementalReservationBytes(1, 1)) << c.name;
    }
    // At 2 bytes per token a block is 2^63 bytes, which fits in 64 bits; the two blocks reserved
    // for zero tokens make 2^64, which does not.
    const LocalRequestMemoryProfile hugeStep{1, 1, 1, 1, 1, std::int64_t{1} << 62, std::nullopt, std::nullopt, "e", "m"};
    EXPECT_FALSE(hugeStep.incrementalReservationBytes(0, 0));
}

TEST(LocalRequestMemoryProfile, CodesAsJSONInFieldOrder) {
    const auto profile = derive(sliding());
    ASSERT_TRUE(profile);
    const JSON json = toJSON(*profile);
    EXPECT_EQ(decodeJSON<LocalRequestMemoryProfile>(json), *profile);
    // An empty optional is left out of the JSON, and the decoding above accepts its absence. A
    // missing required key throws instead.
    EXPECT_FALSE(json.contains("additionalBytesPerTokenUpperBound"));
    JSON missing = json;
    missing.erase("calculationMethod");
    EXPECT_THROW(decodeJSON<LocalRequestMemoryProfile>(missing), DecodingError);
    JSON invalidValues = json;
    invalidValues["attentionLayerCount"] = -3;  // decoded as is; the bound is what refuses it
    EXPECT_FALSE(decodeJSON<LocalRequestMemoryProfile>(invalidValues).bytesPerTokenUpperBound());
}
