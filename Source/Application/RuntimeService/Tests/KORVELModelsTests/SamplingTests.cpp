/*
 * Checks how a row of logits becomes a token: the draw, the top-p, min-p and top-k filters, the
 * penalties and the validation of the settings. Draws are tested by counting samples from fixed
 * seeds and comparing the frequencies with computed shares. The kept set is tested without chance,
 * by comparing the sampler's candidates with those of a plain sorted walk. Penalty tests feed the
 * prompt first, then the sampled tokens, and only then apply the penalties to a row.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELModels/GenerateParameters.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/Sampling.h"
#include "KORVELModels/SamplingPenalties.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::models {
namespace {

// Logarithms of probabilities that sum to 1 are logits whose softmax at temperature 1 gives the
// same probabilities back, so a test can state its row as plain shares.
std::vector<float> logitsOf(const std::vector<double>& probabilities) {
    std::vector<float> logits;
    for (const double p : probabilities) logits.push_back(static_cast<float>(std::log(p)));
    return logits;
}

// The defaults leave the filters off: the reference walk below reads a top-p of 1 and a top-k of 0
// as no limit, and no weight falls below a min-p of 0.
GenerateParameters sampling(float temperature, float topP = 1, std::int64_t topK = 0, float minP = 0) {
    GenerateParameters parameters;
    parameters.temperature = temperature;
    parameters.topP = topP;
    parameters.topK = topK;
    parameters.minP = minP;
    return parameters;
}

TEST(SamplingTest, FiltersKeepTheLikelyTokensAndDrawInProportion) {
    const std::vector<float> logits = logitsOf({0.5, 0.3, 0.15, 0.05});
    struct Case {
        const char* name;
        GenerateParameters parameters;
        std::vector<double> expected;
    };
    // Two survivors share the draw as 0.5 / 0.8 = 0.625 and 0.3 / 0.8 = 0.375. Top-p 0.75 stops
    // there because the mass before the third token is 0.8, already past 0.75. Min-p 0.4 sets its
    // limit at 0.4 × 0.5 = 0.2, which 0.3 passes and 0.15 does not.
    const std::vector<Case> cases = {
        {"plain draw", sampling(1), {0.5, 0.3, 0.15, 0.05}},
        {"top-p 0.75", sampling(1, 0.75f), {0.625, 0.375, 0, 0}},
        {"min-p 0.4", sampling(1, 1, 0, 0.4f), {0.625, 0.375, 0, 0}},
        {"top-k 1", sampling(1, 1, 1), {1, 0, 0, 0}},
        {"top-k 2", sampling(1, 1, 2), {0.625, 0.375, 0, 0}},
        {"temperature 0 ignores the filters", sampling(0, 0.5f, 3, 0.01f), {1, 0, 0, 0}},
        // p² renormalised: the draw happens at the temperature.
        {"temperature 0.5", sampling(0.5f), {0.6849, 0.2466, 0.0616, 0.0068}},
        // The filter is measured at temperature 1, the draw at 2 (√p renormalised over two).
        {"top-p 0.75 at temperature 2", sampling(2, 0.75f), {0.5635, 0.4365, 0, 0}},
        // All three: top-p keeps three, min-p 0.2 keeps three, top-k 2 keeps two.
        {"chained", sampling(1, 0.9f, 2, 0.2f), {0.625, 0.375, 0, 0}},
    };
    for (const Case& c : cases) {
        // A new sampler with the same seed for each case keeps its draws independent of the order
        // of the table.
        TokenSampler sampler(c.parameters, 42);
        std::vector<int> counts(4, 0);
        constexpr int draws = 2000;
        for (int i = 0; i < draws; ++i) ++counts.at(static_cast<std::size_t>(sampler.sample(logits)));
        for (std::size_t token = 0; token < 4; ++token) {
            const double frequency = counts[token] / static_cast<double>(draws);
            // A filtered token is checked by its exact count, since the tolerance below would let
            // dozens of stray draws pass.
            if (c.expected[token] == 0) {
                EXPECT_EQ(counts[token], 0) << c.name << ": token " << token;
            } else {
                // The standard deviation of a frequency over 2000 draws is at most √(0.25 / 2000)
                // ≈ 0.011, so 0.04 leaves more than three of them on either side.
                EXPECT_NEAR(frequency, c.expected[token], 0.04) << c.name << ": token " << token;
            }
        }
    }
}

// Thousands of candidates spread over several blocks of the draw; three groups of very different
// likelihood must come out in proportion to their total probability at the temperature.
TEST(SamplingTest, ManyCandidatesAreDrawnInProportion) {
    std::vector<float> logits(3000);
    const auto groupOf = [](std::size_t token) { return token == 0 ? 0 : token < 1500 ? 1 : 2; };
    for (std::size_t token = 0; token < logits.size(); ++token) {
        // At temperature 1 the groups weigh e^8 ≈ 2981, 1499 × e^0.5 ≈ 2471 and 1500 × e^-0.5 ≈
        // 910, which gives shares near 0.47, 0.39 and 0.14.
        logits[token] = groupOf(token) == 0 ? 8.0f : groupOf(token) == 1 ? 0.5f : -0.5f;
    }
    // The expected shares ignore top-p: at 0.995 it cuts about half a percent of the mass off the
    // tail, well inside the tolerance.
    for (const GenerateParameters& parameters : {sampling(1), sampling(0.5f), sampling(1, 0.995f), sampling(1.5f, 1, 2500)}) {
        std::vector<double> expected(3, 0);
        const std::size_t kept = std::min<std::size_t>(logits.size(), parameters.topK > 0 ? parameters.topK : logits.size());
        // Logits never rise with the token id here, so the top 2500 can be summed as the first
        // 2500 ids; the last group then counts 1000 tokens instead of 1500.
        for (std::size_t token = 0; token < kept; ++token) expected[groupOf(token)] += std::exp(logits[token] / parameters.temperature);
        const double total = expected[0] + expected[1] + expected[2];
        TokenSampler sampler(parameters, 9);
        std::vector<int> counts(3, 0);
        constexpr int draws = 2000;
        for (int i = 0; i < draws; ++i) ++counts[groupOf(static_cast<std::size_t>(sampler.sample(logits)))];
        for (int group = 0; group < 3; ++group) {
            EXPECT_NEAR(counts[group] / double(draws), expected[group] / total, 0.04)
                << "temperature " << parameters.temperature << " top-p " << parameters.topP << " group " << group;
        }
    }
}

// Two groups of many tokens whose probabilities differ by 6 % must come out in proportion, not
// evenly.
TEST(SamplingTest, CloseProbabilitiesAreDrawnInProportion) {
    std::vector<float> logits(2001, 0.0f);  // token 0 is the most likely
    for (std::size_t token = 1; token < logits.size(); ++token) logits[token] = std::log(token <= 1000 ? 0.501f : 0.531f);
    TokenSampler sampler(sampling(1), 4);
    int lighter = 0;
    int heavier = 0;
    for (int i = 0; i < 40000; ++i) {
        const std::int32_t token = sampler.sample(logits);
        // Token 0 belongs to neither group. It holds 1 part of 1 + 501 + 531 = 1033, so few draws
        // are lost.
        if (token == 0) continue;
        ++(token <= 1000 ? lighter : heavier);
    }
    // The expected share is 0.531 / 1.032 ≈ 0.5145. An even split lies about 0.0145 away, outside
    // the tolerance, while 40000 draws bring the standard deviation down to 0.0025. Fewer draws
    // would need a wider tolerance and blur the two.
    EXPECT_NEAR(heavier / double(lighter + heavier), 0.531 / (0.501 + 0.531), 0.0075);
}

TEST(SamplingTest, OneSeedRepeatsItsDrawsAndAnotherDiffers) {
    const std::vector<float> logits = logitsOf({0.4, 0.3, 0.2, 0.1});
    // Each call starts a new sampler, so sequences are compared from their first draw on. Top-p
    // 0.95 still keeps all four tokens, as the mass before the last one is 0.9.
    const auto drawsOf = [&](std::uint64_t seed) {
        TokenSampler sampler(sampling(1, 0.95f), seed);
        std::vector<std::int32_t> tokens;
        for (int i = 0; i < 64; ++i) tokens.push_back(sampler.sample(logits));
        EXPECT_EQ(sampler.drawCount(), 64u);
        return tokens;
    };
    EXPECT_EQ(drawsOf(7), drawsOf(7));
    // Two unrelated sequences agree on one draw with a chance of 0.16 + 0.09 + 0.04 + 0.01 = 0.3,
    // so 64 agreements in a row by accident are practically ruled out.
    EXPECT_NE(drawsOf(7), drawsOf(8));
    EXPECT_NE(drawSeed(7, 0), drawSeed(7, 1));
}

// The kept set written the obvious way: sort everything, walk down.
std::vector<std::int32_t> referenceCandidates(const std::vector<float>& logits, const GenerateParameters& parameters) {
    std::vector<std::int32_t> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    // The ids start in ascending order and the sort is stable, so equal logits stay ordered by id.
    // That decides which tied tokens survive a cut.
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return logits[a] > logits[b]; });
    // Needs a row with at least one value. Subtracting the maximum gives the top token a weight of
    // exactly 1, which avoids overflow and lets min-p be compared with the weight directly.
    const float maximum = logits[order.front()];
    double total = 0;
    for (const float logit : logits) total += std::exp(double(logit) - maximum);
    std::vector<std::int32_t> kept;
    double above = 0;
    for (const std::int32_t token : order) {
        const double weight = std::exp(double(logits[token]) - maximum);
        // Only the mass before the token counts, so the token that crosses the limit is still
        // kept. Weights 1, 0.6, 0.3, 0.1 total 2; top-p 0.75 allows 1.5, the masses before are 0,
        // 1, 1.6, and two tokens stay.
        const bool topP = !(parameters.topP > 0 && parameters.topP < 1) || above < parameters.topP * total;
        const bool minP = weight >= parameters.minP;
        const bool topK = parameters.topK == 0 || std::int64_t(kept.size()) < parameters.topK;
        // Stopping at the first failure is enough: weights only fall along the walk while the mass
        // and the count grow, so no later token could pass.
        if (!topP || !minP || !topK) break;
        kept.push_back(token);
        above += weight;
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

TEST(SamplingTest, FiltersKeepWhatASortedWalkKeeps) {
    std::mt19937 generator(3);
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    for (const float spread : {0.5f, 2.0f, 6.0f}) {
        std::normal_distribution<float> normal(0, spread);
        std::vector<float> row(5000);
        for (float& value : row) value = normal(generator);
        rows.emplace_back("normal " + std::to_string(spread), row);
    }
    // Many equal values: ties are ordered by token id.
    std::uniform_int_distribution<int> level(0, 3);
    // With 3000 values on four levels, a cut usually lands inside a run of equal logits, where
    // only the tie order tells which ids belong to the set.
    std::vector<float> ties(3000);
    for (float& value : ties) value = static_cast<float>(level(generator));
    rows.emplace_back("ties", ties);
    // A flat row as long as a large vocabulary: the selection must not degrade.
    rows.emplace_back("flat", std::vector<float>(131072, 0.25f));

    const std::vector<GenerateParameters> settings = {
        sampling(1, 0.9f), sampling(1, 0.5f), sampling(1, 0.05f),   sampling(1, 1, 0, 0.05f),
        sampling(1, 1, 40), sampling(1, 0.9f, 0, 0.3f), sampling(1, 0.95f, 100, 0.01f),
        // min-p 1 keeps exactly the tokens tied with the most likely one.
        sampling(1, 1, 0, 1),
    };
    for (const auto& [name, row] : rows) {
        for (const GenerateParameters& parameters : settings) {
            TokenSampler sampler(parameters, 1);
            std::vector<std::int32_t> kept = sampler.candidates(row);
            // The order in which candidates are returned is not part of this check; both sides are
            // compared in id order.
            std::sort(kept.begin(), kept.end());
            // In the flat row each weight is 1, so top-p 0.9 must keep 117965 tokens, ids 0 to
            // 117964, as 0.9 × 131072 ≈ 117964.8.
            const std::vector<std::int32_t> expected = referenceCandidates(row, parameters);
            EXPECT_EQ(kept, expected) << name << " topP " << parameters.topP << " topK " << parameters.topK << " minP "
                                      << parameters.minP << ": kept " << kept.size() << " of " << expected.size();
        }
    }
}

TEST(SamplingTest, RefusesRowsWithoutAChoosableToken) {
    const float infinity = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> rows = {
        {}, {0.5f, std::nanf(""), 1}, {0, infinity}, {-infinity, -infinity},
    };
    // Temperature 0 takes the most likely token without a draw, and must refuse the same rows.
    for (const float temperature : {0.0f, 1.0f}) {
        for (const auto& row : rows) {
            TokenSampler sampler(sampling(temperature), 1);
            EXPECT_THROW(sampler.sample(row), ModelError) << row.size() << " values at temperature " << temperature;
        }
    }
    // One finite logit among ruled-out ones is the only choice.
    TokenSampler sampler(sampling(1, 0.9f), 1);
    EXPECT_EQ(sampler.sample(std::vector<float>{-infinity, 3, -infinity}), 1);
}

TEST(SamplingPenaltiesTest, PenalisesTheTokensOfTheWindow) {
    // Window of 64: token 5 comes first and is pushed out by the 64 tokens after it; token 2
    // appears three times.
    std::vector<std::int32_t> prompt = {5, 1, 2, 2};
    // With the four prompt tokens this makes 65 in total, one more than the window. Inside it
    // token 1 counts once, token 2 three times and token 3 sixty times.
    std::vector<std::int32_t> output(60, 3);
    output.push_back(2);
    struct Case {
        const char* name;
        std::function<void(GenerateParameters&)> set;
        std::vector<float> expected;
    };
    // Token 2 starts negative because repetition divides a positive logit but multiplies a
    // negative one, so that both become less likely: 2 / 1.1 against -1 × 1.1.
    const std::vector<float> logits = {2, 2, -1, 2, 0.5f, 2};
    const std::vector<Case> cases = {
        {"repetition 1.1", [](GenerateParameters& p) { p.repetitionPenalty = 1.1f; },
         {2, 2 / 1.1f, -1.1f, 2 / 1.1f, 0.5f, 2}},
        {"presence 0.5", [](GenerateParameters& p) { p.presencePenalty = 0.5f; }, {2, 1.5f, -1.5f, 1.5f, 0.5f, 2}},
        {"frequency 0.5", [](GenerateParameters& p) { p.frequencyPenalty = 0.5f; }, {2, 1.5f, -2.5f, 2 - 30.0f, 0.5f, 2}},
        {"all three, repetition first",
         [](GenerateParameters& p) {
             // The order shows in token 1: 2 / 2 - 0.25 - 0.125 = 0.625, whereas subtracting first
             // would give 0.8125.
             p.repetitionPenalty = 2;
             p.presencePenalty = 0.25f;
             p.frequencyPenalty = 0.125f;
         },
         {2, 1 - 0.25f - 0.125f, -2 - 0.25f - 0.375f, 1 - 0.25f - 7.5f, 0.5f, 2}},
        {"repetition 1 and no penalties change nothing", [](GenerateParameters& p) { p.repetitionPenalty = 1; }, logits},
    };
    for (const Case& c : cases) {
        GenerateParameters parameters;
        parameters.repetitionContextSize = parameters.presenceContextSize = parameters.frequencyContextSize = 64;
        c.set(parameters);
        SamplingPenalties penalties(parameters);
        penalties.prompt(prompt);
        for (const std::int32_t token : output) penalties.didSample(token);
        std::vector<float> row = logits;
        penalties.apply(row);
        for (std::size_t i = 0; i < row.size(); ++i) EXPECT_FLOAT_EQ(row[i], c.expected[i]) << c.name << ": token " << i;
    }
    EXPECT_NEAR(2 / 1.1f, 1.8181818f, 1e-6);
}

TEST(SamplingPenaltiesTest, EachPenaltyKeepsItsOwnWindowAndSkipsIdsOutsideTheRow) {
    GenerateParameters parameters;
    parameters.repetitionPenalty = 2;
    parameters.repetitionContextSize = 1;
    parameters.frequencyPenalty = 1;
    parameters.frequencyContextSize = 3;
    SamplingPenalties penalties(parameters);
    penalties.prompt(std::vector<std::int32_t>{0, 1, 1});
    // Id 99 lies outside the row of three, so it has no logit to change, yet it still takes up a
    // place in the window.
    penalties.didSample(99);
    for (int i = 0; i < 10; ++i) penalties.didSample(i % 2 == 0 ? 99 : 1);  // window growth and compaction
    penalties.didSample(0);
    // Last three: 99, 1, 0 → frequency hits 1 and 0 once; repetition sees only 0.
    std::vector<float> row = {4, 4, 4};
    penalties.apply(row);
    // Token 0 is halved and then loses 1, token 1 only loses 1, and token 2 is in neither window.
    EXPECT_EQ(row, (std::vector<float>{4 / 2.0f - 1, 3, 4}));
}

TEST(GenerateParametersTest, RefusesSettingsItCannotHonour) {
    struct Case {
        std::function<void(GenerateParameters&)> set;
        const char* message;
    };
    // Each case changes one setting of an otherwise default object. As the defaults pass at the
    // end of the test, the error must come from that setting.
    const std::vector<Case> cases = {
        {[](GenerateParameters& p) { p.kvBits = 4; },
         "Quantized key/value caches are not supported: the caches of this library keep full precision."},
        {[](GenerateParameters& p) { p.maxKVSize = 1024; },
         "A maximum key/value cache size is not supported: the caches of this library keep every position."},
        {[](GenerateParameters& p) { p.kvScheme = "uniform"; },
         "A key/value cache quantization scheme is not supported: the caches of this library keep full precision."},
        {[](GenerateParameters& p) { p.temperature = -0.1f; }, "The temperature must be a finite number of at least 0."},
        {[](GenerateParameters& p) { p.topP = 1.5f; }, "Top-p must lie between 0 and 1."},
        {[](GenerateParameters& p) { p.topK = -1; }, "Top-k cannot be negative."},
        {[](GenerateParameters& p) { p.repetitionPenalty = 0; }, "The repetition penalty must be a finite number above 0."},
        {[](GenerateParameters& p) { p.prefillStepSize = 0; }, "The prefill step must be at least one token."},
        {[](GenerateParameters& p) { p.maxTokens = -1; }, "The maximum number of generated tokens cannot be negative."},
    };
    for (const Case& c : cases) {
        GenerateParameters parameters;
        c.set(parameters);
        const auto error = test::thrownError<ModelError>([&] { parameters.validate(); });
        // Stops the test before an empty result is dereferenced.
        ASSERT_TRUE(error.has_value()) << c.message;
        EXPECT_EQ(error->description(), c.message);
    }
    EXPECT_NO_THROW(GenerateParameters{}.validate());
}

}  // namespace
}  // namespace korvel::models
