/*
 * Tests the path from a row of logits to one chosen token id: penalties for observed tokens,
 * allowed lists and masks, refused input, the top-p, top-k and min-p cuts, and seeded draws. The
 * kept set is checked exactly through candidates, while repeated select calls show that the draws
 * stay inside it. For long rows the expected set comes from referenceKept, which redoes the cuts
 * by sorting everything. The request helper fixes the seed, so the statistical checks do not vary
 * from run to run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "KORVELBrightArcNative/KORVELFlashSampler.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace korvel::brightarc;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

mx::Array row(std::vector<float> values) {
    // The length is taken before the move; inside one argument list the vector might already be
    // empty when its size is read.
    const auto count = static_cast<std::int64_t>(values.size());
    return mx::Array(std::move(values), mx::Shape{count});
}

// The default arguments switch every cut off, whereas a plain KORVELFlashRequest starts with top-p
// 0.95 and top-k 64.
KORVELFlashRequest request(float temperature, float topP = 1, std::int64_t topK = 0, float minP = 0) {
    KORVELFlashRequest r;
    r.temperature = temperature;
    r.topP = topP;
    r.topK = topK;
    r.seed = 42;
    r.generation->minP = minP;
    return r;
}

// Gives nothing when the operation does not throw, so a missing refusal shows up as a mismatch
// with the expected code.
std::optional<std::string> codeOf(const std::function<void()>& operation) {
    const auto error = test::thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

// Also checks that the token is a scalar of type int32, so each selection in these tests verifies
// the result's form.
std::int32_t chosen(const mx::Array& token) {
    EXPECT_EQ(token.ndim(), 0);
    EXPECT_EQ(token.dtype(), mx::int32);
    return token.item<std::int32_t>();
}

// How often each id comes out of `draws` selections.
std::map<std::int32_t, int> tally(KORVELFlashSampler& sampler, const mx::Array& logits, int draws) {
    std::map<std::int32_t, int> counts;
    // The draws are not reported back through observe, so they do not penalise one another and all
    // come from the same distribution.
    for (int i = 0; i < draws; ++i) ++counts[chosen(sampler.select(logits))];
    return counts;
}

// The lists passed in sum to 1, so at temperature 1 a softmax over these logits gives back the
// same probabilities.
std::vector<float> logOf(std::vector<float> probabilities) {
    for (float& p : probabilities) p = std::log(p);
    return probabilities;
}

TEST(KORVELFlashSamplerTests, PenaltiesChangeCountedLogitsBeforeTheArgMax) {
    struct Case {
        const char* name;
        std::vector<float> logits;  // id 1 is the counted token
        int timesCounted;
        float repetition, presence, frequency;
        bool withOptions;
        std::int32_t expected;
    };
    // Repetition divides a positive logit and multiplies a negative one, so both become less
    // likely. Presence is charged once and frequency once per count: 3 - (0.5 + 0.25 * 2) = 2. In
    // the row on order, 3 / 2 - 1 = 0.5 loses to 0.6, whereas subtracting first would give (3 - 1)
    // / 2 = 1 and win.
    const Case cases[] = {
        {"3 / 2 = 1.5 beats 1.4", {1.4f, 3}, 1, 2, 0, 0, true, 1},
        {"3 / 2 = 1.5 loses to 1.6", {1.6f, 3}, 1, 2, 0, 0, true, 0},
        {"-3 * 2 = -6 loses to -5.9", {-5.9f, -3}, 1, 2, 0, 0, true, 0},
        {"-3 * 2 = -6 beats -6.1", {-6.1f, -3}, 1, 2, 0, 0, true, 1},
        {"0.5 + 0.25 * 2 leaves 2, beating 1.9", {1.9f, 3}, 2, 1, 0.5f, 0.25f, true, 1},
        {"0.5 + 0.25 * 2 leaves 2, losing to 2.1", {2.1f, 3}, 2, 1, 0.5f, 0.25f, true, 0},
        {"repetition divides, then presence subtracts", {0.6f, 3}, 1, 2, 1, 0, true, 0},
        {"nothing counted yet", {2.9f, 3}, 0, 2, 1, 1, true, 1},
        {"no generation options", {1.6f, 3}, 1, 2, 0, 0, false, 1},
    };
    for (const Case& c : cases) {
        // Temperature 0 ignores every shaping setting, even ones that would rule the arg-max out.
        KORVELFlashRequest r = request(0, 0.01f, 1, 0.99f);
        r.generation->repetitionPenalty = c.repetition;
        r.generation->presencePenalty = c.presence;
        r.generation->frequencyPenalty = c.frequency;
        // Has to follow the three assignments, which write through generation.
        if (!c.withOptions) r.generation.reset();
        KORVELFlashSampler sampler(r);
        for (int i = 0; i < c.timesCounted; ++i) sampler.observe(1);
        if (c.timesCounted > 0) sampler.observe(7);  // an id beyond the row is counted and ignored
        EXPECT_EQ(chosen(sampler.select(row(c.logits))), c.expected) << c.name;
    }
}

TEST(KORVELFlashSamplerTests, RefusesBadShapesConstraintsAndLogits) {
    KORVELFlashSampler sampler(request(1));
    const mx::Array ten = row(std::vector<float>(10, 0.0f));
    // Duplicates are refused whether adjacent or not, as are an empty list, a negative id, and id
    // 10, which is one past the end of a row of ten. All share one code.
    const std::vector<std::vector<std::int32_t>> badLists = {{5, 5}, {}, {-1}, {10}, {3, 4, 3}};
    for (const auto& allowed : badLists) {
        EXPECT_EQ(codeOf([&] { sampler.select(ten, allowed); }), "sampling_constraint_empty") << allowed.size();
    }
    EXPECT_EQ(codeOf([&] { sampler.select(ten, KORVELFlashTokenMask(10, {0})); }), "sampling_constraint_empty");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A row needs at least one finite logit, and a single positive infinity or NaN spoils it; some
    // entries at minus infinity are fine, as the next test shows.
    for (const auto& logits : std::vector<std::vector<float>>{{-inf, -inf}, {0, inf}, {0, nan}}) {
        EXPECT_EQ(codeOf([&] { sampler.select(row(logits)); }), "sampling_invalid_logits");
    }
    // Only the allowed ids are checked; the allowed list leaves a NaN elsewhere out of the choice.
    EXPECT_EQ(chosen(sampler.select(row({nan, 1, 2}), std::vector<std::int32_t>{2})), 2);
    // The bits 0b110 allow ids 1 and 2. At temperature 1 either may be drawn, so the check only
    // rules out id 0.
    EXPECT_EQ(chosen(sampler.select(row({nan, 1, 2}), KORVELFlashTokenMask(3, {0b110}))) > 0, true);
    // The only allowed id is at minus infinity; the finite logit at id 2 is not allowed and cannot
    // rescue the choice.
    EXPECT_EQ(codeOf([&] { sampler.select(row({-inf, nan, 2}), std::vector<std::int32_t>{0}); }), "sampling_invalid_logits");

    EXPECT_EQ(codeOf([&] { sampler.select(mx::Array(std::vector<float>{1, 2, 3, 4}, mx::Shape{2, 2})); }), "sampling_logits_shape");
    EXPECT_EQ(codeOf([&] { sampler.select(row({})); }), "sampling_logits_shape");
}

TEST(KORVELFlashSamplerTests, OneAllowedOrOneFiniteTokenIsChosen) {
    for (const float temperature : {0.0f, 1.0f}) {
        KORVELFlashSampler sampler(request(temperature, 0.5f, 2));
        std::vector<float> logits(12, 5.0f);
        // All logits are equal here, so only the allowed list can make 7 the answer, at either
        // temperature.
        EXPECT_EQ(chosen(sampler.select(row(logits), std::vector<std::int32_t>{7})), 7);
        std::vector<float> oneFinite(12, -inf);
        // Very low but finite, so it still takes all the probability when its rivals are at minus
        // infinity.
        oneFinite[4] = -100;
        EXPECT_EQ(chosen(sampler.select(row(oneFinite))), 4);
    }
}

TEST(KORVELFlashSamplerTests, ShapingKeepsWhatEachCutKeeps) {
    const mx::Array logits = row(logOf({0.5f, 0.3f, 0.15f, 0.05f}));
    struct Case {
        const char* name;
        float topP;
        std::int64_t topK;
        float minP;
        std::vector<std::int32_t> kept;
    };
    // Top-p keeps an id while the probability ranked ahead of it is below the limit. The four ids
    // have 0, 0.5, 0.8 and 0.95 ahead of them, so 0.9 keeps three and 0.8 keeps two. Min-p is
    // relative to the most likely id: 0.4 * 0.5 = 0.2 keeps 0.5 and 0.3. In the last row top-p and
    // min-p would each keep three, but top-k stops at two.
    const Case cases[] = {
        {"top-p 0.9 keeps three", 0.9f, 0, 0, {0, 1, 2}},
        {"top-p 0.8 keeps the one that reaches it", 0.8f, 0, 0, {0, 1}},
        {"top-p 0 keeps the most likely", 0, 0, 0, {0}},
        {"top-k 0 is off", 1, 0, 0, {0, 1, 2, 3}},
        {"top-k at the row length is off", 1, 4, 0, {0, 1, 2, 3}},
        {"top-k above the row length is off", 1, 9, 0, {0, 1, 2, 3}},
        {"top-k 2", 1, 2, 0, {0, 1}},
        {"min-p 0.4 keeps two", 1, 0, 0.4f, {0, 1}},
        {"the shortest cut wins", 0.9f, 2, 0.2f, {0, 1}},
    };
    for (const Case& c : cases) {
        KORVELFlashSampler sampler(request(1, c.topP, c.topK, c.minP));
        auto kept = sampler.candidates(logits);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept) << c.name;
        // Even the rarest id, at 0.05, is expected about 100 times in 2000 draws, so each kept id
        // should turn up and the sizes can be compared.
        std::map<std::int32_t, int> counts = tally(sampler, logits, 2000);
        EXPECT_EQ(counts.size(), c.kept.size()) << c.name;
        EXPECT_TRUE(std::ranges::all_of(counts, [&](auto entry) { return std::ranges::count(c.kept, entry.first) == 1; })) << c.name;
    }
}

TEST(KORVELFlashSamplerTests, TopPRanksEqualLogitsHigherIdFirst) {
    // Sorted ascending and stably, the later of two equal logits counts as the more likely.
    KORVELFlashSampler half(request(1, 0.5f));
    // Each id holds half the probability. Id 1 ranks first and already reaches 0.5, so id 0 is
    // dropped.
    EXPECT_EQ(half.candidates(row({0, 0})), (std::vector<std::int32_t>{1}));
    KORVELFlashSampler none(request(1, 0));
    EXPECT_EQ(none.candidates(row({2, 1, 2})), (std::vector<std::int32_t>{2}));
    // At temperature 0 the first of equal maxima wins, in list order or not.
    KORVELFlashSampler greedy(request(0));
    EXPECT_EQ(chosen(greedy.select(row({0, 0, 0, 5, 0, 0, 0, 0, 0, 5}))), 3);
    // The list names 9 before 3, yet 3 is chosen: the lower id wins the tie, not the earlier
    // position in the list.
    EXPECT_EQ(chosen(greedy.select(row({0, 0, 0, 5, 0, 0, 0, 0, 0, 5}), std::vector<std::int32_t>{9, 3})), 3);
    EXPECT_EQ(chosen(greedy.select(row({0, 0, 0, 5, 0, 0, 0, 0, 0, 5}), KORVELFlashTokenMask(10, {(1u << 9) | (1u << 3)}))), 3);
}

// The kept set of each cut, by sorting the whole row.
std::vector<std::int32_t> referenceKept(const std::vector<float>& logits, float topP, std::int64_t topK, float minP) {
    std::vector<std::int32_t> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorting upwards and then reversing puts the higher id first among equals. A stable sort in
    // descending order would put the lower id first and give another set at a tied edge.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return logits[a] < logits[b]; });
    std::reverse(order.begin(), order.end());
    const float maximum = logits[order.front()];
    double total = 0;
    // Subtracting the maximum keeps the exponentials at 1 or below, so they cannot overflow, and
    // the ratios stay the same. The total covers the whole row, so top-p is not measured against
    // what top-k leaves.
    for (const float l : logits) total += std::exp(static_cast<double>(l - maximum));
    std::vector<std::int32_t> kept;
    double above = 0;
    for (const std::int32_t id : order) {
        // Here above holds the weight of the ids ranked ahead. The test for an empty list lets the
        // first id through even when topP is 0.
        if (topP < 1 && above >= topP * total && !kept.empty()) break;
        // The logarithmic form of comparing a probability with minP times the largest one.
        if (minP > 0 && logits[id] < maximum + std::log(minP)) break;
        if (topK > 0 && static_cast<std::int64_t>(kept.size()) == topK) break;
        kept.push_back(id);
        above += std::exp(static_cast<double>(logits[id] - maximum));
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

TEST(KORVELFlashSamplerTests, CutsOnLongRowsMatchSortingTheRow) {
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0, 2);
    struct Case { std::size_t count; float topP; std::int64_t topK; float minP; };
    const Case cases[] = {{5000, 0.95f, 0, 0}, {5000, 0.5f, 0, 0}, {40000, 0.95f, 64, 0},
                          {40000, 1, 64, 0},  {40000, 0.3f, 500, 0.01f}, {40000, 1, 0, 0.05f}};
    for (const Case& c : cases) {
        std::vector<float> logits(c.count);
        // Rounding to steps of 1/64 makes equal logits common, so the order of ties matters at the
        // edge of a cut.
        for (float& l : logits) l = std::round(normal(random) * 64) / 64;  // with many ties
        // The sampler runs at temperature 0.7, but referenceKept takes no temperature, so the sets
        // match only if the cuts work on the unscaled logits.
        KORVELFlashSampler sampler(request(0.7f, c.topP, c.topK, c.minP));
        auto kept = sampler.candidates(row(logits));
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, referenceKept(logits, c.topP, c.topK, c.minP)) << c.count << " " << c.topP << " " << c.topK;
    }
}

TEST(KORVELFlashSamplerTests, OneSeedRepeatsItsDraws) {
    const mx::Array logits = row(logOf({0.3f, 0.3f, 0.2f, 0.1f, 0.1f}));
    const auto drawsOf = [&](std::uint64_t seed) {
        KORVELFlashRequest r = request(1.3f);
        r.seed = seed;
        // A new sampler for each call starts the random sequence again from the seed; within the
        // loop one sampler carries it forward through 100 draws.
        KORVELFlashSampler sampler(r);
        std::vector<std::int32_t> out;
        for (int i = 0; i < 100; ++i) out.push_back(chosen(sampler.select(logits)));
        return out;
    };
    EXPECT_EQ(drawsOf(1), drawsOf(1));
    EXPECT_NE(drawsOf(1), drawsOf(2));
}

TEST(KORVELFlashSamplerTests, ListAndMaskChooseFromTheSameDistribution) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0, 1);
    std::vector<float> values(300);
    for (float& v : values) v = normal(random);
    const mx::Array logits = row(values);
    std::vector<std::int32_t> allowed;
    std::vector<std::uint64_t> words(KORVELFlashTokenMask::wordCount(values.size()), 0);
    for (std::int32_t id = 0; id < 300; id += 13) {
        allowed.push_back(id);
        // Bit id % 64 of word id / 64 stands for the id: the last one, 299, lands in word 4 at bit
        // 43.
        words[static_cast<std::size_t>(id) / 64] |= std::uint64_t{1} << (id % 64);
    }
    // The list is put out of order so that the comparison with the mask cannot depend on ascending
    // ids.
    std::shuffle(allowed.begin(), allowed.end(), random);
    const KORVELFlashTokenMask mask(values.size(), words);

    KORVELFlashSampler greedy(request(0));
    greedy.observe(allowed[0]);
    EXPECT_EQ(chosen(greedy.select(logits, allowed)), chosen(greedy.select(logits, mask)));

    for (const KORVELFlashRequest& r : {request(1), request(0.8f, 0.9f, 8), request(1.5f, 0.97f, 0, 0.05f)}) {
        // Each form gets its own sampler with the same seed, so the draws of one do not advance
        // the random state of the other.
        KORVELFlashSampler listSampler(r);
        KORVELFlashSampler maskSampler(r);
        std::map<std::int32_t, int> fromList;
        std::map<std::int32_t, int> fromMask;
        for (int i = 0; i < 2000; ++i) {
            ++fromList[chosen(listSampler.select(logits, allowed))];
            ++fromMask[chosen(maskSampler.select(logits, mask))];
        }
        for (const std::int32_t id : allowed) {
            // Frequencies are compared, not single draws, so the two forms may use their random
            // numbers differently; 0.04 allows a gap of 80 draws in 2000. Indexing also inserts a
            // zero for an id that was never drawn.
            EXPECT_NEAR(fromList[id] / 2000.0, fromMask[id] / 2000.0, 0.04) << id;
        }
        // After the loop above both maps hold all 24 allowed ids, so a single drawn id from
        // outside the list would push a size past the bound.
        EXPECT_EQ(fromList.size() <= allowed.size() && fromMask.size() <= allowed.size(), true);
        for (const auto& [id, count] : fromMask) EXPECT_TRUE(mask.contains(id)) << id;
    }
}

}  // namespace
