/*
 * Checks a rotating cache of keys and values against sliding-window attention computed naively in
 * double, and against positions whose values are known beforehand. The first test feeds one
 * sequence in uneven steps, taking each step's mask before its update, and compares the joined
 * outputs with the naive result. The others follow which positions remain after many single steps,
 * and how trimming, copying and restoring a state behave around the point where the window
 * overflows.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "KORVELModels/ModelError.h"
#include "KORVELModels/RotatingKVCache.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

using test::randomArray;

constexpr std::int64_t heads = 2;
constexpr std::int64_t width = 8;

mx::Array positionRange(const mx::Array& a, std::int64_t begin, std::int64_t end) {
    return mx::slice(a, {0, 0, begin, 0}, {1, heads, end, width});
}

// Attention of every query position i over keys j with i − window < j ≤ i, in double.
std::vector<double> naiveWindowAttention(const mx::Array& q, const mx::Array& k, const mx::Array& v, std::int64_t window,
                                         double scale) {
    const std::int64_t length = q.shape(2);
    const auto qs = q.toVector<double>();
    const auto ks = k.toVector<double>();
    const auto vs = v.toVector<double>();
    // The batch axis is 1, so the flat vector is [heads, length, width]: head 1, position 2 of 12
    // starts at (12 + 2) · 8 = 112.
    auto at = [&](const std::vector<double>& a, std::int64_t h, std::int64_t t, std::int64_t d) {
        return a[static_cast<std::size_t>((h * length + t) * width + d)];
    };
    std::vector<double> out(static_cast<std::size_t>(heads * length * width), 0.0);
    for (std::int64_t h = 0; h < heads; ++h) {
        for (std::int64_t i = 0; i < length; ++i) {
            std::vector<double> weights;
            double largest = -INFINITY;
            // With a window of 4, query 5 sees keys 2 to 5, and query 1 sees only 0 and 1.
            for (std::int64_t j = std::max<std::int64_t>(0, i - window + 1); j <= i; ++j) {
                double score = 0;
                for (std::int64_t d = 0; d < width; ++d) score += at(qs, h, i, d) * at(ks, h, j, d);
                weights.push_back(score * scale);
                largest = std::max(largest, weights.back());
            }
            double total = 0;
            // Subtracting the largest score first makes the largest weight exp(0) = 1, so exp
            // cannot overflow and the total is at least 1.
            for (double& w : weights) total += (w = std::exp(w - largest));
            std::size_t n = 0;
            for (std::int64_t j = std::max<std::int64_t>(0, i - window + 1); j <= i; ++j, ++n) {
                for (std::int64_t d = 0; d < width; ++d) {
                    out[static_cast<std::size_t>((h * length + i) * width + d)] += weights[n] / total * at(vs, h, j, d);
                }
            }
        }
    }
    return out;
}

TEST(RotatingKVCacheTest, StepsAttendLikeTheFullSequenceUnderTheWindow) {
    std::mt19937 generator(11);
    const mx::Array q = randomArray({1, heads, 12, width}, generator);
    const mx::Array k = randomArray({1, heads, 12, width}, generator);
    const mx::Array v = randomArray({1, heads, 12, width}, generator);
    const float scale = 0.35f;
    const std::vector<double> expected = naiveWindowAttention(q, k, v, 4, scale);

    // 6 positions, three single steps, then a step of 3: every step's queries against what it returns.
    RotatingKVCache cache(4);
    std::vector<mx::Array> outputs;
    // The first step is longer than the window, and the last is a several-position step on a cache
    // that has already dropped positions.
    const std::pair<std::int64_t, std::int64_t> steps[] = {{0, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 12}};
    for (const auto& [begin, end] : steps) {
        // Asked for before the update, while the cache's offset is still `begin`: the mask has to
        // cover the earlier positions kept plus the new ones.
        const mx::fast::AttentionMask mask = cache.makeMask(end - begin, std::nullopt);
        // A single query needs no mask, because the update returns at most three earlier positions
        // and its own, all inside the window of 4.
        if (end - begin == 1) {
            EXPECT_FALSE(mask.array.valid() || mask.causal);
        }
        const auto [keys, values] = cache.update(positionRange(k, begin, end), positionRange(v, begin, end));
        // The first query of a step can see three earlier positions at most, so the step from 9 to
        // 12 gets 3 + 3 = 6 keys, while the first step gets 0 + 6.
        EXPECT_EQ(keys.shape(2), std::min<std::int64_t>(begin, 3) + end - begin);
        outputs.push_back(mx::fast::scaled_dot_product_attention(positionRange(q, begin, end), keys, values, scale, mask));
        // After position 8 the state holds exactly the last window, positions 5 to 8, oldest
        // first.
        if (end == 9) {
            EXPECT_EQ(cache.heldCount(), 4);
            EXPECT_TRUE(mx::array_equal(cache.state()[0], positionRange(k, 5, 9)));
        }
    }
    test::expectClose(mx::concatenate(outputs, 2), expected, 1e-5);
    EXPECT_EQ(cache.offset(), 12);
    EXPECT_EQ(cache.maxSize(), 4);
}

TEST(RotatingKVCacheTest, ManySingleStepsKeepReturningTheLastWindowInOrder) {
    // Enough steps to move the kept positions to the front of the buffer more than once.
    RotatingKVCache cache(3);
    for (int step = 0; step < 600; ++step) {
        // Each key carries its own step number and each value the negative of it, so a lost,
        // reordered or swapped position shows up in the comparison.
        const mx::Array position = mx::full({1, 1, 1, 2}, static_cast<float>(step));
        const auto [keys, values] = cache.update(position, mx::negative(position));
        std::vector<float> expected;
        // Step 1 expects 0, 0, 1, 1, and step 599 expects 597, 598 and 599, each twice for the two
        // entries of a position.
        for (int p = std::max(0, step - 2); p <= step; ++p) expected.insert(expected.end(), {float(p), float(p)});
        ASSERT_EQ(keys.toVector<float>(), expected) << step;
        ASSERT_EQ(mx::negative(values).toVector<float>(), expected) << step;
    }
    EXPECT_EQ(cache.offset(), 600);
    // The meta state is the window and the offset as strings. The offset counts every position
    // taken, not the three still held.
    EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"3", "600"}));
}

TEST(RotatingKVCacheTest, TrimsOnlyBeforeDroppingAndCopiesStayApart) {
    std::mt19937 generator(12);
    RotatingKVCache cache(4);
    const mx::Array three = randomArray({1, heads, 3, width}, generator);
    cache.update(three, three);
    EXPECT_TRUE(cache.isTrimmable());
    // Three positions fit the window of 4, so nothing has been dropped and the newest can be taken
    // back, leaving the first two.
    EXPECT_EQ(cache.trim(1), 1);
    EXPECT_EQ(cache.offset(), 2);
    const std::shared_ptr<KVCache> copied = cache.copy();

    const mx::Array more = randomArray({1, heads, 5, width}, generator);
    // 2 + 5 = 7 positions overflow the window. From here trim takes nothing and returns 0, and the
    // copy made at offset 2 must keep its own two positions.
    cache.update(more, more);
    EXPECT_FALSE(cache.isTrimmable());
    EXPECT_EQ(cache.trim(1), 0);
    EXPECT_EQ(copied->offset(), 2);
    EXPECT_TRUE(mx::array_equal(copied->state()[1], positionRange(three, 0, 2)));

    // A state longer than the window keeps its last positions; the meta state restores the offset.
    RotatingKVCache restored(4);
    const mx::Array eight = mx::concatenate({three, more}, 2);
    restored.setState({eight, eight});
    EXPECT_EQ(restored.heldCount(), 4);
    EXPECT_TRUE(mx::array_equal(restored.state()[0], positionRange(eight, 4, 8)));
    // The other cache's meta state is {"4", "7"}: its window matches, so its offset is taken over.
    // A different window or an offset that is no number throws.
    restored.setMetaState(cache.metaState());
    EXPECT_EQ(restored.offset(), 7);
    EXPECT_THROW(restored.setMetaState({"5", "7"}), ModelError);
    EXPECT_THROW(restored.setMetaState({"4", "x"}), ModelError);
    EXPECT_THROW(RotatingKVCache(0), ModelError);
}

}  // namespace
}  // namespace korvel::models
