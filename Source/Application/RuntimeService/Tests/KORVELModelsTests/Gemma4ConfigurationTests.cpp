/*
 * Checks how a Gemma 4 configuration is read from JSON and the numbers derived from it: the
 * embedding scale, the rotary periods, and the type and head sizes of each layer. The tests start
 * from a complete fixture configuration, then erase or replace keys to bring out the defaults or a
 * refusal. Refusals are judged by their description, which has to name the offending key.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "Gemma4TestSupport.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Ops.h"
#include "KORVELModels/Gemma4Configuration.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelsTestSupport.h"

namespace korvel::models::test {
namespace {

// An accepted configuration gives "no error", which contains none of the keys looked for, so the
// callers' search fails and prints it.
std::string refusal(const nlohmann::json& configuration) {
    const auto error = korvel::test::thrownError<ModelLoadingError>([&] { Gemma4Configuration::decode(configuration); });
    return error ? error->description() : "no error";
}

TEST(Gemma4ConfigurationTest, EmbeddingScaleIsTheRootRoundedToBfloat16) {
    // The root of 3840 is about 61.97, and bfloat16 moves in steps of 0.25 between 32 and 64,
    // which gives 62. Above 64 the step is 0.5, so the root of 5376, about 73.32, becomes 73.5.
    EXPECT_EQ(gemma4EmbeddingScale(3840), 62.0f);
    EXPECT_EQ(gemma4EmbeddingScale(2816), 53.0f);
    EXPECT_EQ(gemma4EmbeddingScale(5376), 73.5f);
}

TEST(Gemma4ConfigurationTest, ProportionalRoPETurnsOnlyTheFirstPairsOfEachHalf) {
    Gemma4RoPEParameters parameters;
    parameters.theta = 1e6;
    parameters.partialRotaryFactor = 0.25;
    // One period for each of the 16 pairs in a width of 32. A factor of 0.25 turns 8 of the 32
    // dimensions, which is 4 pairs.
    const mx::Array periods(gemma4RoPEPeriods(32, parameters), {16});
    std::mt19937 generator(3);
    const mx::Array x = randomArray({1, 2, 1, 32}, generator);
    const std::vector<float> input = x.toVector<float>();
    // Position 0 must leave every pair as it was, and 1000 makes an error in a period large enough
    // to see.
    for (const std::int64_t position : {0, 1, 1000}) {
        const std::vector<float> rotated = mx::fast::rope(x, 32, false, std::nullopt, 1.0f, position, periods).toVector<float>();
        for (std::int64_t head = 0; head < 2; ++head) {
            const float* in = input.data() + head * 32;
            const float* out = rotated.data() + head * 32;
            for (int i = 0; i < 16; ++i) {
                double a = in[i];
                // Element i is paired with i + 16, the same place in the other half, not with its
                // neighbour.
                double b = in[i + 16];
                if (i < 4) {
                    // The exponent is divided by the full width of 32, not by the 8 dimensions
                    // that turn. Pair 1 at position 1000 turns by 1000 × 10^-0.375, about 421.7
                    // radians. Pairs from 4 on skip this and must come back unchanged at any
                    // position.
                    const double angle = static_cast<double>(position) * std::pow(1e6, -2.0 * i / 32.0);
                    // Kept apart from a, because the next line still needs the value before the
                    // turn.
                    const double turnedA = a * std::cos(angle) - b * std::sin(angle);
                    b = b * std::cos(angle) + a * std::sin(angle);
                    a = turnedA;
                }
                EXPECT_NEAR(out[i], a, 2e-4) << "position " << position << " pair " << i;
                EXPECT_NEAR(out[i + 16], b, 2e-4) << "position " << position << " pair " << i;
            }
        }
    }
    // A factor divides every frequency.
    parameters.factor = 8;
    // Periods are the inverse of frequencies, so the factor multiplies here: pair 1 goes from
    // about 2.37 to 18.97.
    EXPECT_FLOAT_EQ(gemma4RoPEPeriods(32, parameters)[1], static_cast<float>(8 * std::pow(1e6, 2.0 / 32)));
}

TEST(Gemma4ConfigurationTest, ReadsLayersHeadsAndDefaults) {
    nlohmann::json c = gemma4ExpertsConfiguration();
    // A reference into c, so each change below reaches the configuration that is decoded.
    nlohmann::json& t = c["text_config"];
    t["num_hidden_layers"] = 8;
    t.erase("layer_types");
    t.erase("rope_parameters");
    t.erase("rms_norm_eps");
    t.erase("final_logit_softcapping");
    const Gemma4Configuration configuration = Gemma4Configuration::decode(c);
    const Gemma4TextConfiguration& text = configuration.text;
    ASSERT_EQ(text.layers.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        // Eight layers tell the two rules apart: layer 5 is the sixth, while layer 7 is full only
        // because it is last.
        const bool full = i == 5 || i == 7;  // every sixth, and the last
        EXPECT_EQ(text.layers[i].type, full ? Gemma4LayerType::full : Gemma4LayerType::sliding) << i;
        EXPECT_EQ(text.layers[i].headDimensions, full ? 32 : 16) << i;
        EXPECT_EQ(text.layers[i].keyValueHeads, 2) << i;
        EXPECT_EQ(text.layers[i].valueFromKey, full) << i;
    }
    EXPECT_EQ(text.fullRoPE.theta, 1e6);
    EXPECT_EQ(text.fullRoPE.partialRotaryFactor, 0.25);
    EXPECT_EQ(text.slidingRoPE.theta, 1e4);
    EXPECT_EQ(text.slidingRoPE.partialRotaryFactor, 1.0);
    EXPECT_FLOAT_EQ(text.rmsNormEps, 1e-6f);
    EXPECT_EQ(text.finalLogitSoftcapping, 30.0f);
    EXPECT_TRUE(text.enableMoE);
    EXPECT_EQ(text.topKExperts, 2);
    EXPECT_EQ(configuration.tokens.endOfAudio, 506);
    EXPECT_TRUE(text.bidirectionalVision);

    // The newer serialisation of the full layers' heads, and a null soft-cap.
    t.erase("global_head_dim");
    t.erase("num_global_key_value_heads");
    // The layer is named by a zero-padded string, which must be read as layer 5. Layer 7 is full
    // too but has no entry, so it shows the fallback.
    t["per_layer_config"] = {{"05", {{"head_dim", 64}, {"num_key_value_heads", 1}}}};
    // Null is not the same as absent: the erased key gave 30 above, while null turns the soft-cap
    // off.
    t["final_logit_softcapping"] = nullptr;
    const Gemma4TextConfiguration serialised = Gemma4Configuration::decode(c).text;
    EXPECT_EQ(serialised.layers[5].headDimensions, 64);
    EXPECT_EQ(serialised.layers[5].keyValueHeads, 1);
    EXPECT_EQ(serialised.layers[7].headDimensions, 512);  // neither serialisation names it
    EXPECT_EQ(serialised.layers[7].keyValueHeads, 2);
    EXPECT_FALSE(serialised.finalLogitSoftcapping);
}

TEST(Gemma4ConfigurationTest, RefusesWhatTheNetworkDoesNotComputeNamingTheKey) {
    struct Case {
        const char* key;
        nlohmann::json value;
        // Tells whether the key sits at the root or inside text_config, where most of the cases
        // belong.
        bool topLevel = false;
    };
    const Case cases[] = {
        {"num_kv_shared_layers", 2},
        {"hidden_size_per_layer_input", 64},
        {"use_double_wide_mlp", true},
        {"use_bidirectional_attention", "all"},
        {"attention_bias", true},
        {"layer_types", {"sliding_attention"}},
        {"head_dim", 15},
        {"num_key_value_heads", 3},
        {"hidden_size", "128"},
        {"audio_config", {{"hidden_size", 1024}}, true},
        {"tie_word_embeddings", false, true},
    };
    for (const Case& each : cases) {
        // A fresh configuration for each case, so a refusal can only come from the one key that
        // was changed.
        nlohmann::json c = gemma4DenseConfiguration();
        (each.topLevel ? c : c["text_config"])[each.key] = each.value;
        const std::string description = refusal(c);
        EXPECT_NE(description.find(each.key), std::string::npos) << each.key << ": " << description;
    }
    nlohmann::json missing = gemma4DenseConfiguration();
    // Has no default to fall back on, unlike the keys erased in the test before.
    missing["text_config"].erase("sliding_window");
    EXPECT_NE(refusal(missing).find("sliding_window"),
              std::string::npos);
}

}  // namespace
}  // namespace korvel::models::test
