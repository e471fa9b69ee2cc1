/*
 * Checks the cache by keeping every step it was given and comparing what the cache returns with
 * their concatenation along the position axis. Buffer sharing is checked next to the values,
 * because equal contents alone would not show whether a step was written in place or copied. Two
 * ways of adding positions are covered: update, and the pair beginStep and commitStep, where the
 * caller fills the rows itself. The masks are compared with a plain loop over queries and keys.
 * Random inputs come from fixed seeds, so each run sees the same values.
 */
#include <cstring>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/ModelError.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

using test::randomArray;

// Different from the width, so that mixing up the two axes changes the shape.
constexpr std::int64_t heads = 2;
constexpr std::int64_t width = 4;

// Shape [1, 2, count, 4], with positions on axis 2, the axis along which the tests concatenate.
// The generator moves on with each call, so successive steps hold different values.
mx::Array positions(std::int64_t count, std::mt19937& generator, mx::Dtype dtype = mx::float32) {
    return randomArray({1, heads, count, width}, generator, dtype);
}

TEST(KVCacheSimpleTest, WritesNewPositionsInPlaceAndReturnsViewsOfOneBuffer) {
    std::mt19937 generator(1);
    KVCacheSimple cache;
    const mx::Array k1 = positions(3, generator, mx::bfloat16);
    const mx::Array v1 = positions(3, generator, mx::bfloat16);
    const mx::Array k2 = positions(1, generator, mx::bfloat16);
    const mx::Array v2 = positions(1, generator, mx::bfloat16);
    // These first views are kept across the second update on purpose: the sharing checks below
    // compare against them.
    const auto [keys1, values1] = cache.update(k1, v1);
    const auto [keys2, values2] = cache.update(k2, v2);

    EXPECT_EQ(cache.offset(), 4);
    EXPECT_EQ(keys2.dtype(), mx::bfloat16);
    EXPECT_EQ(keys2.shape(), (mx::Shape{1, heads, 4, width}));
    EXPECT_TRUE(mx::array_equal(keys2, mx::concatenate({k1, k2}, 2)));
    EXPECT_TRUE(mx::array_equal(values2, mx::concatenate({v1, v2}, 2)));
    // The second step wrote into the buffer the first step's views show: nothing was copied.
    EXPECT_TRUE(keys2.sharesBufferWith(keys1));
    EXPECT_TRUE(values2.sharesBufferWith(values1));
    // The earlier view still covers its own three positions, and the later write behind them did
    // not disturb it.
    EXPECT_TRUE(mx::array_equal(keys1, k1));
}

// Steps arrive as head views of a projection's output ([B, L, H · D] seen as [B, H, L, D]) and, in a
// 16-bit network kept in float32, as float32 going into 16-bit storage: each is stored as the
// step's values rounded to the storage dtype, in every layout.
TEST(KVCacheSimpleTest, StoresStepsOfEveryLayoutAsTheirValuesInTheStorageDtype) {
    std::mt19937 generator(7);
    const struct {
        const char* name;
        mx::Dtype given;
        std::optional<mx::Dtype> storage;
        bool headView;
        bool features;  // features strided (the fallback copies them)
    } cases[] = {{"16-bit head views", mx::bfloat16, mx::bfloat16, true, false},
                 {"float32 into bfloat16", mx::float32, mx::bfloat16, true, false},
                 {"float32 into float16", mx::float32, mx::float16, false, false},
                 {"float32 kept", mx::float32, std::nullopt, true, false},
                 {"strided features", mx::bfloat16, mx::bfloat16, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVCacheSimple cache(c.storage);
        std::vector<mx::Array> keys, values;
        mx::Array storedKeys, storedValues;
        // A prompt-like step of several positions first, then single ones, so both writing at the
        // start and appending are covered.
        for (const std::int64_t length : {3, 1, 1}) {
            const auto step = [&] {
                if (c.headView) {
                    const mx::Array rows = randomArray({1, length, heads * width}, generator, c.given);
                    // [1, L, 8] becomes [1, L, 2, 4] and then [1, 2, L, 4]. Each position's four
                    // features stay adjacent, but neighbouring positions of one head lie eight
                    // elements apart, with the other head's features between them.
                    return mx::transpose(mx::reshape(rows, {1, length, heads, width}), {0, 2, 1, 3});
                }
                // Swapping the last two axes puts neighbouring features L elements apart, so for
                // the three-position step a row cannot be copied as one contiguous run.
                if (c.features) return mx::transpose(randomArray({1, heads, width, length}, generator, c.given), {0, 1, 3, 2});
                return randomArray({1, heads, length, width}, generator, c.given);
            };
            keys.push_back(step());
            values.push_back(step());
            std::tie(storedKeys, storedValues) = cache.update(keys.back(), values.back());
        }
        // Without a storage dtype the cache keeps the dtype of the arrays it is given.
        const mx::Dtype stored = c.storage.value_or(c.given);
        EXPECT_EQ(storedKeys.dtype(), stored);
        // Rounding works element by element, so converting the joined inputs gives the same values
        // as converting each step on its way in.
        EXPECT_TRUE(mx::array_equal(storedKeys, mx::astype(mx::concatenate(keys, 2), stored)));
        EXPECT_TRUE(mx::array_equal(storedValues, mx::astype(mx::concatenate(values, 2), stored)));
    }
}

TEST(KVCacheSimpleTest, GrowsInBlocksOf256Positions) {
    std::mt19937 generator(2);
    KVCacheSimple cache;
    std::vector<mx::Array> written;
    mx::Array firstKeys;
    mx::Array keys;
    // Exactly fills the first block. The buffer from step 0 must still be in use at the end, which
    // shows that no step reallocated it.
    for (int step = 0; step < 256; ++step) {
        written.push_back(positions(1, generator));
        keys = cache.update(written.back(), written.back()).first;
        if (step == 0) firstKeys = keys;
    }
    EXPECT_EQ(cache.capacity(), 256);
    EXPECT_TRUE(keys.sharesBufferWith(firstKeys));

    written.push_back(positions(1, generator));
    const auto [grownKeys, grownValues] = cache.update(written.back(), written.back());
    // Position 257 no longer fits, so a second block is added: 2 * 256 = 512. The contents move to
    // a new buffer, which is why sharing with the first view ends here.
    EXPECT_EQ(cache.capacity(), 512);
    EXPECT_EQ(cache.offset(), 257);
    EXPECT_FALSE(grownKeys.sharesBufferWith(firstKeys));
    EXPECT_TRUE(mx::array_equal(grownKeys, mx::concatenate(written, 2)));
    EXPECT_TRUE(mx::array_equal(grownValues, mx::concatenate(written, 2)));
    // A long step grows by as many blocks as it needs.
    cache.update(positions(300, generator), positions(300, generator));
    // 257 + 300 = 557 positions exceed 512 and fit in three blocks, 3 * 256 = 768.
    EXPECT_EQ(cache.capacity(), 768);
}

TEST(KVCacheSimpleTest, TrimCopyAndStateKeepTheirContents) {
    std::mt19937 generator(3);
    KVCacheSimple cache;
    const mx::Array ten = positions(10, generator);
    cache.update(ten, ten);
    EXPECT_TRUE(cache.isTrimmable());
    // The return value is the number of positions actually removed; here it equals the request.
    EXPECT_EQ(cache.trim(3), 3);
    EXPECT_EQ(cache.offset(), 7);
    // Taken before the next update, which reuses the position the trim freed. The copy must go on
    // showing its own seven positions.
    const std::shared_ptr<KVCache> copied = cache.copy();

    const mx::Array next = positions(1, generator);
    const mx::Array afterTrim = cache.update(next, next).first;
    // Positions 0 to 6 survive the trim and the new one lands at index 7, in place of the old
    // value there.
    EXPECT_TRUE(mx::array_equal(afterTrim, mx::concatenate({mx::slice(ten, {0, 0, 0, 0}, {1, heads, 7, width}), next}, 2)));
    // An ASSERT, because the next line indexes the copied state.
    ASSERT_EQ(copied->offset(), 7);
    EXPECT_TRUE(mx::array_equal(copied->state()[0], mx::slice(ten, {0, 0, 0, 0}, {1, heads, 7, width})));
    // The cache holds 7 + 1 = 8 positions, so asking for 20 removes 8 and leaves it empty.
    EXPECT_EQ(cache.trim(20), 8);
    EXPECT_TRUE(cache.state().empty());

    // Set arrays stay the caller's: the next update must not write into them.
    const mx::Array held = positions(8, generator);
    // A real copy with its own buffer; a second handle to the same data would change along with it
    // and hide a stray write.
    const mx::Array heldBefore = mx::copy(held);
    // The slices show five of the eight positions, so the caller's buffer has room right behind
    // them. An update that wrote in place would overwrite position 5 of held.
    cache.setState({mx::slice(held, {0, 0, 0, 0}, {1, heads, 5, width}), mx::slice(held, {0, 0, 0, 0}, {1, heads, 5, width})});
    EXPECT_EQ(cache.offset(), 5);
    const mx::Array six = cache.update(next, next).first;
    EXPECT_TRUE(mx::array_equal(held, heldBefore));
    EXPECT_TRUE(mx::array_equal(six, mx::concatenate({mx::slice(held, {0, 0, 0, 0}, {1, heads, 5, width}), next}, 2)));

    // The state is a pair of keys and values, so a single array is refused.
    EXPECT_THROW(cache.setState({ten}), ModelError);
    EXPECT_THROW(cache.update(randomArray({1, heads + 1, 1, width}, generator), randomArray({1, heads + 1, 1, width}, generator)),
                 ModelError);
    // Keys and values must cover the same number of positions; here they have one and two.
    EXPECT_THROW(cache.update(next, randomArray({1, heads, 2, width}, generator)), ModelError);
    // Still the 5 set positions plus 1: the refused calls left the offset alone.
    EXPECT_EQ(cache.offset(), 6);
}

// A caller writing a step's rows itself: the rows handed out are the ones the next position's
// views show, nothing changes before the commit, and growth (here past 256 positions, and out of
// a caller's set arrays) happens when the rows are handed out.
TEST(KVCacheSimpleTest, HandsOutAStepsRowsAndTakesThemInOnCommit) {
    std::mt19937 generator(6);
    KVCacheSimple cache(mx::bfloat16);
    // One short of a block, so the first step fills position 255 and the second has to grow the
    // buffer.
    const mx::Array held = positions(255, generator);
    cache.setState({mx::astype(held, mx::bfloat16), mx::astype(held, mx::bfloat16)});
    const mx::Array heldKeys = cache.state()[0];
    // Keys and values were set to equal contents, so one array can begin both expected lists.
    std::vector<mx::Array> keys{heldKeys}, values{heldKeys};
    for (int step = 0; step < 2; ++step) {
        // The last argument is the dtype of the caller's step. The cache stores bfloat16, so that
        // is the type the rows report and the type that must be written.
        const std::optional<KVCacheStepRows> rows = cache.beginStep(heads, width, width, mx::float32);
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->keyType, mx::bfloat16);
        EXPECT_EQ(rows->valueType, mx::bfloat16);
        EXPECT_EQ(cache.offset(), 255 + step);
        // 256 after the first beginStep and 512 after the second. The growth is visible before the
        // commit, while the offset has not moved.
        EXPECT_EQ(cache.capacity(), 256 * (step + 1));
        const mx::Array key = mx::astype(positions(1, generator), mx::bfloat16), value = mx::astype(positions(1, generator), mx::bfloat16);
        for (std::int64_t h = 0; h < heads; ++h) {
            // One head's row is 4 values of 2 bytes, 8 bytes in all.
            const std::size_t bytes = width * sizeof(std::uint16_t);
            // The destination advances by the byte stride the cache reports, as heads need not be
            // adjacent in its buffer. The source is a contiguous [1, 2, 1, 4] array, so head h
            // begins at element h * 4.
            std::memcpy(rows->keys + h * rows->keyHeadBytes, key.data<std::uint16_t>() + h * width, bytes);
            std::memcpy(rows->values + h * rows->valueHeadBytes, value.data<std::uint16_t>() + h * width, bytes);
        }
        // The rows have been written but not committed, so the state must not show them yet.
        EXPECT_EQ(cache.state()[0].shape(2), 255 + step);
        keys.push_back(key);
        values.push_back(value);
        const auto [stepKeys, stepValues] = cache.commitStep();
        EXPECT_EQ(cache.offset(), 256 + step);
        EXPECT_TRUE(mx::array_equal(stepKeys, mx::concatenate(keys, 2)));
        EXPECT_TRUE(mx::array_equal(stepValues, mx::concatenate(values, 2)));
    }
    EXPECT_EQ(cache.capacity(), 512);
    // The view taken before the first step is unchanged, so neither the growth nor the written
    // rows reached the arrays that were set.
    EXPECT_TRUE(mx::array_equal(heldKeys, mx::astype(held, mx::bfloat16)));
    // The last commit used up its step, and another one needs a new beginStep.
    EXPECT_THROW(cache.commitStep(), ModelError);

    // Rows that would not continue the cache are not handed out (the update reports them), and a
    // step begun and then overtaken by an update commits nothing.
    EXPECT_FALSE(cache.beginStep(heads + 1, width, width, mx::float32).has_value());
    // The cache holds values of width 4, so a width of 5 does not continue it.
    EXPECT_FALSE(cache.beginStep(heads, width, width + 1, mx::float32).has_value());
    ASSERT_TRUE(cache.beginStep(heads, width, width, mx::float32).has_value());
    const mx::Array next = positions(1, generator);
    cache.update(next, next);
    EXPECT_THROW(cache.commitStep(), ModelError);
    // 255 set, 2 committed and 1 from the update make 258; the failed commit added nothing.
    EXPECT_EQ(cache.offset(), 258);
}

TEST(KVCacheSimpleTest, InterfaceDefaultsFollowTheState) {
    std::mt19937 generator(5);
    KVCacheSimple simple;
    // Calls go through the base type, so what is checked is the interface that models see.
    KVCache& cache = simple;
    const mx::Array three = positions(3, generator);
    cache.update(three, three);
    cache.prepare(std::vector<std::int64_t>{3});
    cache.prepare(mx::Array(std::vector<int>{3}, {1}));
    cache.finalize();
    // The prepare and finalize calls have not moved the offset, which is still the three stored
    // positions.
    EXPECT_EQ(cache.ropeOffset(), 3);
    const std::vector<mx::Array> inner = cache.innerState();
    ASSERT_EQ(inner.size(), 2u);
    // The inner state hands out the cache's own buffer rather than a copy.
    EXPECT_TRUE(inner[0].sharesBufferWith(cache.state()[0]));
    EXPECT_TRUE(mx::array_equal(inner[1], three));
}

// The mask attention would apply, as one bool per (query, key): causal flag, array or nothing.
std::vector<bool> seenKeys(const mx::fast::AttentionMask& mask, std::int64_t n, std::int64_t keyCount) {
    // Starts with everything visible, which is the right answer when the mask has neither an array
    // nor the causal flag.
    std::vector<bool> seen(static_cast<std::size_t>(n * keyCount), true);
    if (mask.array.valid()) return mx::broadcast_to(mask.array, {n, keyCount}).toVector<bool>();
    if (mask.causal) {
        for (std::int64_t i = 0; i < n; ++i) {
            // Queries line up with the last n keys. With n = 4 and 10 keys, query 0 sees keys 0 to
            // 6 and query 3 sees all ten.
            for (std::int64_t j = 0; j < keyCount; ++j) seen[static_cast<std::size_t>(i * keyCount + j)] = j <= i + keyCount - n;
        }
    }
    return seen;
}

TEST(KVCacheSimpleTest, MasksAreCausalAndWindowedAsANaiveLoop) {
    std::mt19937 generator(4);
    KVCacheSimple cache;
    cache.update(positions(6, generator), positions(6, generator));

    // A single new position may look at every stored key and itself, so no mask is needed.
    const mx::fast::AttentionMask single = cache.makeMask(1, std::nullopt);
    EXPECT_FALSE(single.array.valid());
    EXPECT_FALSE(single.causal);
    const mx::fast::AttentionMask four = cache.makeMask(4, std::nullopt);
    EXPECT_FALSE(four.array.valid());
    EXPECT_TRUE(four.causal);

    struct Case { std::int64_t n; std::optional<std::int64_t> window; };
    // With six stored positions, a window of 3 lets the first query, at position 6, see 4, 5 and
    // 6. That needs an array even for one query. Windows of 10 for four queries and 7 for one are
    // the boundary where nothing more is hidden, and 100 lies well beyond it.
    const Case cases[] = {{4, std::nullopt}, {4, 3}, {1, 3}, {4, 10}, {4, 100}, {1, 7}};
    for (const Case& c : cases) {
        // The mask is made before the update, so it has to cover the six stored keys and the n
        // about to be added.
        const std::int64_t keyCount = 6 + c.n;
        std::vector<bool> expected;
        for (std::int64_t i = 0; i < c.n; ++i) {
            const std::int64_t position = 6 + i;
            for (std::int64_t j = 0; j < keyCount; ++j) expected.push_back(j <= position && (!c.window || j > position - *c.window));
        }
        EXPECT_EQ(seenKeys(cache.makeMask(c.n, c.window), c.n, keyCount), expected) << c.n << " " << c.window.value_or(0);
    }
    // A window of zero would hide even the query's own position.
    EXPECT_THROW(cache.makeMask(2, 0), ModelError);
}

TEST(KVCacheSimpleTest, CausalFlagAndItsArrayGiveTheSameAttention) {
    std::mt19937 generator(5);
    KVCacheSimple cache;
    cache.update(positions(6, generator), positions(6, generator));
    // Made before the update, while the cache holds 6 positions; the attention below then runs
    // over 6 + 4 = 10 keys.
    const mx::fast::AttentionMask mask = cache.makeMask(4, std::nullopt);
    const auto [keys, values] = cache.update(positions(4, generator), positions(4, generator));
    const mx::Array queries = randomArray({1, heads, 4, width}, generator);
    // The scale 0.5 is 1 / sqrt(4), the usual factor for this width.
    const mx::Array flagged = mx::fast::scaled_dot_product_attention(queries, keys, values, 0.5f, mask);
    const mx::Array explicitMask(seenKeys(mask, 4, 10), mx::Shape{4, 10});
    // Here the causal flag is off and the array alone carries the mask, so the two calls take the
    // same rule in different forms.
    const mx::Array masked = mx::fast::scaled_dot_product_attention(queries, keys, values, 0.5f, {false, explicitMask});
    // Compared with a tolerance, since the two forms may be computed differently and round
    // differently.
    EXPECT_TRUE(mx::allclose(flagged, masked, 1e-5, 1e-6));
}

}  // namespace
}  // namespace korvel::models
