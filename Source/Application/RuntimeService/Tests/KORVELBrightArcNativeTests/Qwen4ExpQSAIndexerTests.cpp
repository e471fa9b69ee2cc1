#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAIndexer.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAMask.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

// The keys row i of a [.., L, T] mask allows.
std::set<std::int64_t> allowedKeys(const Array& mask, std::int64_t batchRow, std::int64_t query) {
    const std::int64_t L = mask.shape(2), T = mask.shape(3);
    const std::vector<bool> values = mask.toVector<bool>();
    std::set<std::int64_t> keys;
    const std::int64_t row = std::min<std::int64_t>(batchRow, mask.shape(0) - 1);
    for (std::int64_t j = 0; j < T; ++j) {
        if (values[static_cast<std::size_t>((row * L + query) * T + j)]) keys.insert(j);
    }
    return keys;
}

std::set<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::set<std::int64_t> keys;
    for (std::int64_t j = first; j <= last; ++j) keys.insert(j);
    return keys;
}

std::set<std::int64_t> unite(std::set<std::int64_t> a, const std::set<std::int64_t>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Blocks scored by hand: one head, one-hot pooled keys, so block k scores scores[k] / √4 for every query.
Array handMadeMask(const std::vector<float>& scores, std::int64_t offset, std::int64_t queries) {
    const std::int64_t blocks = static_cast<std::int64_t>(scores.size());
    std::vector<float> pooled(static_cast<std::size_t>(blocks * 4), 0.0f);
    for (std::int64_t k = 0; k < blocks; ++k) pooled[static_cast<std::size_t>(k * 4 + k % 4)] = scores[static_cast<std::size_t>(k)];
    const Array query = mx::ones({1, 1, queries, 4});
    return Qwen4ExpQSAMask::tokenMask(query, Array(pooled, {1, 1, blocks, 4}), blocks * 4, 8, 4, offset);
}

TEST(Qwen4ExpQSAMaskTests, AQueryPastItsBudgetSeesItsBestVisibleBlocksAndItsOwnTail) {
    // c 4, budget 8 (two blocks), 16 keys; queries at positions 7 … 15.
    struct Case {
        std::vector<float> scores;
        std::int64_t position;
        std::set<std::int64_t> allowed;
    };
    const Case cases[] = {
        // K 4: blocks 3 and 0 win, so its own token 15 is allowed through its block; no tail.
        {{5, 1, 3, 9}, 15, unite(range(0, 3), range(12, 15))},
        // Its own block loses: the query does not see itself.
        {{5, 1, 3, 0.5f}, 15, unite(range(0, 3), range(8, 11))},
        // K 3: block 3 scores best but lies ahead of it; tokens 12 and 13 are its tail.
        {{5, 1, 3, 9}, 13, unite(unite(range(0, 3), range(8, 11)), range(12, 13))},
        {{1, 5, 3, 9}, 14, unite(unite(range(4, 7), range(8, 11)), range(12, 14))},
        // K 2 ≤ V: a full causal row in a step where other queries are sparse.
        {{5, 1, 3, 9}, 7, range(0, 7)},
        {{5, 1, 3, 9}, 8, range(0, 8)},
        // K 3 at position 11: blocks 0 and 2 of 0 … 2, and no tail past its complete block.
        {{5, 1, 3, 9}, 11, unite(range(0, 3), range(8, 11))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "query at " << c.position << ", block 3 scores " << c.scores[3]);
        const Array mask = handMadeMask(c.scores, 7, 9);
        ASSERT_EQ(mask.shape(), (Shape{1, 1, 9, 16}));
        EXPECT_EQ(allowedKeys(mask, 0, c.position - 7), c.allowed);
    }
    // Every complete block within the budget: the plain causal mask.
    const Array causal = handMadeMask({5, 1}, 4, 4);
    ASSERT_EQ(causal.shape(), (Shape{1, 1, 4, 8}));
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(allowedKeys(causal, 0, i), range(0, 4 + i));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpQSAMask::tokenMask(mx::ones({1, 1, 1, 4}), mx::ones({1, 1, 2, 4}), 8, 3, 4, 0); }));
}

// Blocks chosen by the score of the last one kept are the blocks a partial sort of their indices
// chooses, for scores that do not tie at the limit (random ones, many queries at and past the
// budget, ratios 4 and 3); and where they tie, exactly the allowed number of blocks is kept.
TEST(Qwen4ExpQSAMaskTests, ChoosingByTheLastKeptScoreKeepsTheBestBlocks) {
    std::mt19937 generator(29);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const std::int64_t ratio : {4, 3}) {
        const std::int64_t blocks = 40, queries = 30, budget = 8 * ratio, keys = blocks * ratio, offset = keys - queries;
        std::vector<float> scores(static_cast<std::size_t>(queries * blocks));
        for (float& s : scores) s = normal(generator);
        const Array random(scores, {1, queries, blocks});
        Qwen4ExpQSAMask::allowSelectionByThreshold(false);
        const Array sorted = Qwen4ExpQSAMask::tokenMaskFromScores(random, keys, budget, ratio, offset);
        Qwen4ExpQSAMask::allowSelectionByThreshold(true);
        EXPECT_TRUE(mx::array_equal(Qwen4ExpQSAMask::tokenMaskFromScores(random, keys, budget, ratio, offset), sorted)) << "ratio " << ratio;

        // Ties: every score equal, and five blocks tied at the limit among distinct others.
        std::vector<float> tied(static_cast<std::size_t>(queries * blocks), 1.0f);
        for (std::int64_t k = 0; k < blocks; ++k) tied[static_cast<std::size_t>(queries * blocks - blocks + k)] = k < 5 ? 2.0f + k : k < 15 ? 0.5f : -1.0f;
        const Array mask = Qwen4ExpQSAMask::tokenMaskFromScores(Array(tied, {1, queries, blocks}), keys, budget, ratio, offset);
        for (const std::int64_t i : {std::int64_t{0}, queries - 1}) {
            const std::int64_t position = offset + i;
            const std::int64_t visible = std::min<std::int64_t>((position + 1) / ratio, blocks);
            const std::int64_t tail = position + 1 - visible * ratio;
            EXPECT_EQ(static_cast<std::int64_t>(allowedKeys(mask, 0, i).size()), budget + tail) << "ratio " << ratio << ", query " << i;
        }
    }
}

TEST(Qwen4ExpQSAMaskTests, BlockScoresAreClampedDotsSummedOverHeads) {
    std::mt19937 generator(61);
    const Array query = test::randomArray({2, 3, 5, 8}, generator);
    const Array pooled = test::randomArray({2, 1, 4, 8}, generator);
    const Array scores = Qwen4ExpQSAMask::blockScores(mx::astype(query, Dtype::bfloat16), mx::astype(pooled, Dtype::bfloat16));
    ASSERT_EQ(scores.dtype(), Dtype::float32);
    ASSERT_EQ(scores.shape(), (Shape{2, 5, 4}));
    const auto q = mx::astype(mx::astype(query, Dtype::bfloat16), Dtype::float32).toVector<double>();
    const auto k = mx::astype(mx::astype(pooled, Dtype::bfloat16), Dtype::float32).toVector<double>();
    std::vector<double> expected;
    for (std::int64_t b = 0; b < 2; ++b) {
        for (std::int64_t i = 0; i < 5; ++i) {
            for (std::int64_t block = 0; block < 4; ++block) {
                double total = 0;
                for (std::int64_t h = 0; h < 3; ++h) {
                    double dot = 0;
                    for (std::int64_t d = 0; d < 8; ++d) dot += q[static_cast<std::size_t>(((b * 3 + h) * 5 + i) * 8 + d)] * k[static_cast<std::size_t>((b * 4 + block) * 8 + d)];
                    total += std::max(dot, 0.0);
                }
                expected.push_back(total / std::sqrt(8.0));
            }
        }
    }
    test::expectCloseRelativeToLargest(scores, expected, 1e-6);
}

Qwen4ExpTextConfiguration indexerConfiguration() {
    Qwen4ExpTextConfiguration text;
    text.hiddenSize = 64;
    text.indexerNHeads = 4;
    text.indexerKVHeads = 1;
    text.indexerHeadDim = 64;
    return text;
}

std::unique_ptr<Qwen4ExpQSAIndexer> makeIndexer(std::mt19937& generator) {
    auto indexer = std::make_unique<Qwen4ExpQSAIndexer>(indexerConfiguration(), 1e-6f, std::nullopt);
    indexer->update({{"index_qk_proj.weight", test::randomArray({5 * 64, 64}, generator, 0.3f)},
                     {"q_layernorm.weight", test::randomArray({64}, generator, 0.5f)},
                     {"k_layernorm.weight", test::randomArray({64}, generator, 0.5f)}});
    return indexer;
}

Array positions(std::int64_t from, std::int64_t count) { return Qwen4ExpMRoPE::textPositionIDs(count, from); }

TEST(Qwen4ExpQSAIndexerTests, MasksOnlyWhenCompleteBlocksExceedTheBudget) {
    std::mt19937 generator(67);
    const auto indexer = makeIndexer(generator);
    const Array x = test::randomArray({1, 10, 64}, generator);
    const auto first = [&](std::int64_t n) { return mx::slice(x, {0, 0, 0}, {1, n, 64}); };
    EXPECT_FALSE(indexer->makeMask(first(3), positions(0, 3), nullptr, 4, 4));   // T < c
    EXPECT_FALSE(indexer->makeMask(first(9), positions(0, 9), nullptr, 4, 8));   // V 2 = f 2
    EXPECT_FALSE(indexer->makeMask(first(10), positions(0, 10), nullptr, 4, 12));

    // T 10, c 4, budget 4: two pooled blocks for one place; tokens 8 and 9 belong to no block.
    EXPECT_EQ(Qwen4ExpQSAIndexer::poolCompleteKeys(indexer->split(indexer->project(x)).second, 4).shape(), (Shape{1, 2, 64}));
    const auto mask = indexer->makeMask(x, positions(0, 10), nullptr, 4, 4);
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->shape(), (Shape{1, 1, 10, 10}));
    for (std::int64_t i = 0; i < 10; ++i) {
        const std::set<std::int64_t> seen = allowedKeys(*mask, 0, i);
        EXPECT_EQ(seen.count(8), i >= 8 ? 1u : 0u) << i;
        EXPECT_EQ(seen.count(9), i >= 9 ? 1u : 0u) << i;
        // Sparse queries (K 2 > V 1) see one whole block of the two.
        if (i >= 7) EXPECT_EQ(seen.size(), 4u + (i >= 8 ? i - 7 : 0)) << i;
        else EXPECT_EQ(seen, range(0, i)) << i;
    }

    // Pooling averages whole blocks in float32.
    const Array keys = mx::reshape(mx::arange(0.0, 18.0, 1.0, Dtype::float32), {1, 9, 2});
    EXPECT_EQ(Qwen4ExpQSAIndexer::poolCompleteKeys(mx::astype(keys, Dtype::bfloat16), 4).toVector<float>(),
              (std::vector<float>{3, 4, 11, 12}));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { indexer->makeMask(x, positions(0, 10), nullptr, 4, 3); }));
}

TEST(Qwen4ExpQSAIndexerTests, ACacheGivesTheBaseAndKeepsOnlyRawKeys) {
    std::mt19937 generator(71);
    const auto indexer = makeIndexer(generator);
    const Array x = test::randomArray({1, 13, 64}, generator);
    const Array prompt = mx::slice(x, {0, 0, 0}, {1, 12, 64});
    const Array next = mx::slice(x, {0, 12, 0}, {1, 13, 64});
    Qwen4ExpQSAKVCache cache(4, 4, 4);
    const auto whole = indexer->makeMask(x, positions(0, 13), nullptr, 4, 4);
    // The first call's positions start at 0; its raw keys go to the cache unpooled.
    EXPECT_TRUE(mx::array_equal(*indexer->makeMask(prompt, positions(0, 12), &cache, 4, 4),
                                mx::slice(*whole, {0, 0, 0, 0}, {1, 1, 12, 12})));
    EXPECT_EQ(cache.indexerTokenCount(), 12);
    EXPECT_TRUE(mx::array_equal(*cache.indexerKeysView(), indexer->split(indexer->project(prompt)).second));
    // A step of one token stands at the previous length.
    cache.update(mx::zeros({1, 1, 12, 8}), mx::zeros({1, 1, 12, 8}));
    const auto step = indexer->makeMask(next, positions(12, 1), &cache, 4, 4);
    ASSERT_TRUE(step);
    EXPECT_TRUE(mx::array_equal(*step, mx::slice(*whole, {0, 0, 12, 0}, {1, 1, 13, 13})));
    EXPECT_EQ(cache.indexerTokenCount(), 13);
}

// Block keys kept in the cache between steps are those one call over all the tokens computes: as
// blocks complete step by step, after a trim cuts into a block and other tokens follow, and after
// the norm's weight changes. The steps' masks equal the rows of the masks of whole prefixes.
TEST(Qwen4ExpQSAIndexerTests, KeptBlockKeysEqualThoseOfOneCall) {
    std::mt19937 generator(79);
    const auto indexer = makeIndexer(generator);
    const Array x = test::randomArray({2, 30, 64}, generator);
    const Array other = test::randomArray({2, 30, 64}, generator);
    const auto tokensOf = [](const Array& a, std::int64_t from, std::int64_t to) { return mx::slice(a, {0, from, 0}, {2, to, 64}); };
    const auto keptKeys = [](Qwen4ExpQSAKVCache& cache) {
        const auto& kept = cache.indexerBlockKeys();
        return mx::slice(kept.keys, {0, 0, 0}, {2, kept.count, 64});
    };
    // A fresh cache given `tokens` in one call.
    const auto oneCall = [&](const Array& tokens) {
        auto cache = std::make_unique<Qwen4ExpQSAKVCache>(4, 8, 4);
        indexer->makeMask(tokens, positions(0, tokens.shape(1)), cache.get(), 4, 8);
        return cache;
    };
    Qwen4ExpQSAKVCache stepped(4, 8, 4);
    const auto step = [&](const Array& token) {
        const auto mask = indexer->makeMask(token, positions(stepped.offset(), 1), &stepped, 4, 8);
        stepped.update(mx::zeros({2, 1, 1, 8}), mx::zeros({2, 1, 1, 8}));
        return mask;
    };
    indexer->makeMask(tokensOf(x, 0, 13), positions(0, 13), &stepped, 4, 8);
    stepped.update(mx::zeros({2, 1, 13, 8}), mx::zeros({2, 1, 13, 8}));
    for (std::int64_t t = 13; t < 30; ++t) {
        const auto mask = step(tokensOf(x, t, t + 1));
        const auto whole = indexer->makeMask(tokensOf(x, 0, t + 1), positions(0, t + 1), nullptr, 4, 8);
        ASSERT_TRUE(mask && whole);
        ASSERT_TRUE(mx::array_equal(*mask, mx::slice(*whole, {0, 0, t, 0}, {2, 1, t + 1, t + 1}))) << t;
    }
    EXPECT_EQ(stepped.indexerBlockKeys().count, 7);
    EXPECT_TRUE(mx::array_equal(keptKeys(stepped), keptKeys(*oneCall(x))));

    // Trimmed into block 5: blocks 0 … 4 stay, and the other tokens make new ones.
    stepped.trim(9);
    EXPECT_EQ(stepped.indexerBlockKeys().count, 5);
    for (std::int64_t t = 21; t < 29; ++t) step(tokensOf(other, t, t + 1));
    EXPECT_TRUE(mx::array_equal(keptKeys(stepped), keptKeys(*oneCall(mx::concatenate({tokensOf(x, 0, 21), tokensOf(other, 21, 29)}, 1)))));

    // A new norm weight: every block is turned again.
    indexer->update({{"k_layernorm.weight", test::randomArray({64}, generator, 0.5f)}}, mx::UpdateVerification::none);
    step(tokensOf(other, 29, 30));
    EXPECT_TRUE(mx::array_equal(keptKeys(stepped), keptKeys(*oneCall(mx::concatenate({tokensOf(x, 0, 21), tokensOf(other, 21, 30)}, 1)))));
}

// The one-pass block scores equal scoring the pooled keys made array by array (pooled, normalised,
// turned at each block's first position), on every path the CPU has, for float32 and bfloat16
// keys and multimodal positions whose three axes differ; over head counts with and without a
// last part of fewer than four heads and block counts that leave the groups of two or four blocks
// a remainder.
TEST(Qwen4ExpQSAIndexerTests, BlockScoresOfRawKeysEqualTheArrayForm) {
    std::mt19937 generator(73);
    const auto indexer = makeIndexer(generator);
    struct Shape3 {
        std::int64_t heads, tokens, length;
    };
    // 9 complete blocks of 4 and one token left over; 8 blocks; a single block; 7 blocks.
    for (const Shape3 shape : {Shape3{4, 37, 3}, Shape3{5, 32, 2}, Shape3{1, 5, 1}, Shape3{7, 29, 1}, Shape3{16, 42, 1}}) {
        const std::int64_t tokens = shape.tokens, blocks = tokens / 4;
        std::vector<std::int32_t> axes;
        for (int axis = 0; axis < 3; ++axis) {
            for (std::int64_t t = 0; t < tokens; ++t) axes.push_back(static_cast<std::int32_t>(t * (axis + 1) + 100 * axis));
        }
        const Array positions(axes, Shape{3, 1, tokens});
        for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16}) {
            const Array keys = test::randomArray({2, tokens, 64}, generator, 1.0f, dtype);
            const Array queries = mx::astype(test::randomArray({2, shape.heads, shape.length, 64}, generator), dtype);
            const Array blockPositions = mx::slice(positions, {0, 0, 0}, {3, 1, blocks * 4}, {1, 1, 4});
            const Array pooled = indexer->rope().apply(indexer->pooledKeys(keys, 4), blockPositions);
            const Array expected = Qwen4ExpQSAMask::blockScores(queries, pooled);
            for (const auto path : {kernels::BlockScorePath::scalar, kernels::BlockScorePath::avx2, kernels::BlockScorePath::avx512}) {
                if (!kernels::blockScorePathAvailable(path)) continue;
                SCOPED_TRACE(testing::Message() << mx::dtypeName(dtype) << ", path " << static_cast<int>(path) << ", " << shape.heads << " heads, "
                                                << tokens << " tokens");
                const Array scores = indexer->blockScoresOfRawKeys(queries, keys, positions, 4, path);
                ASSERT_EQ(scores.shape(), (Shape{2, shape.length, blocks}));
                test::expectCloseRelativeToLargest(scores, expected.toVector<double>(), dtype == Dtype::float32 ? 1e-5 : 1e-2);
            }
        }
    }
}

TEST(Qwen4ExpQSAIndexerTests, RefusesShapesItCannotServe) {
    Qwen4ExpTextConfiguration text = indexerConfiguration();
    text.indexerKVHeads = 2;
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { Qwen4ExpQSAIndexer(text, 1e-6f, std::nullopt); }));
    text = indexerConfiguration();
    text.indexerHeadDim = 32;
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { Qwen4ExpQSAIndexer(text, 1e-6f, std::nullopt); }));
    const Qwen4ExpQSAIndexer indexer(indexerConfiguration(), 1e-6f, std::nullopt);
    EXPECT_EQ(indexer.parameters().at("index_qk_proj.weight").shape(), (Shape{320, 64}));
}

}  // namespace
}  // namespace korvel::brightarc
