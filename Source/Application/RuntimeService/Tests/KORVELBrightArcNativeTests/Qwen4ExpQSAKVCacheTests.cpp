/*
 * Checks the layer plan and the per-layer cache that pairs ordinary attention keys and values with
 * a second history of indexer keys and positions. The two histories are fed by separate calls,
 * update and updateIndexer, so they can differ in length, while trim shortens both. The tests
 * follow that pair through appending, refused input, trimming, saving and restoring, and copying.
 * Buffer sharing is tested where a view must be the stored array itself, and element equality
 * where only the contents matter.
 */
#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpCachePlan.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;
using LayerType = Qwen4ExpTextConfiguration::LayerType;

TEST(Qwen4ExpCachePlanTests, NamesEachLayersKind) {
    Qwen4ExpTextConfiguration configuration;
    configuration.layerTypes = {LayerType::linearAttention, LayerType::linearAttention, LayerType::fullAttention, LayerType::linearAttention};
    const Qwen4ExpCachePlan plan(configuration);
    EXPECT_EQ(plan.count(), 4);
    EXPECT_EQ(plan.kind(2), Qwen4ExpAttentionKind::sparseAttention);
    EXPECT_EQ(plan.linearLayerIndices(), (std::vector<std::int64_t>{0, 1, 3}));
    EXPECT_EQ(plan.sparseLayerIndices(), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { plan.kind(4); }));
    // Reading a raw name and naming a kind are not mirror images: "full_attention" reads as the
    // sparse kind, while "sparse_attention" is no accepted name and gives nullopt.
    EXPECT_EQ(qwen4ExpAttentionKindFromRaw("full_attention"), Qwen4ExpAttentionKind::sparseAttention);
    EXPECT_EQ(rawValue(Qwen4ExpAttentionKind::linearAttention), "linear_attention");
    EXPECT_EQ(qwen4ExpAttentionKindFromRaw("sparse_attention"), std::nullopt);
}

class Qwen4ExpQSAKVCacheTests : public ::testing::Test {
protected:
    // The fixed seed makes runs repeatable. Each draw advances the generator, so two calls with
    // the same token count return different arrays.
    std::mt19937 generator{47};
    // Tokens lie on axis 2 here, after two heads, but on axis 1 in indexerKeys.
    Array keys(std::int64_t tokens) { return test::randomArray({1, 2, tokens, 8}, generator); }
    Array indexerKeys(std::int64_t tokens) { return test::randomArray({1, tokens, 16}, generator); }
    static Array positions(std::int64_t from, std::int64_t tokens) {
        // arange leaves out its end, so positions(5, 3) holds 5, 6, 7 in shape {1, 3}.
        return mx::reshape(mx::arange(static_cast<double>(from), static_cast<double>(from + tokens), 1, Dtype::int32), {1, tokens});
    }
};

TEST_F(Qwen4ExpQSAKVCacheTests, StartsEmpty) {
    const Qwen4ExpQSAKVCache cache(4, 64, 4);
    EXPECT_EQ(cache.offset(), 0);
    EXPECT_EQ(cache.ropeOffset(), 0);
    EXPECT_FALSE(cache.hasIndexerState());
    EXPECT_EQ(cache.indexerTokenCount(), 0);
    EXPECT_TRUE(cache.state().empty());
    EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
    EXPECT_EQ(cache.maxSize(), std::nullopt);
    EXPECT_TRUE(cache.isTrimmable());
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpQSAKVCache(0, 64, 4); }));
}

TEST_F(Qwen4ExpQSAKVCacheTests, AppendsIndexerEntriesAlongTheTokenAxis) {
    Qwen4ExpQSAKVCache cache(4, 64, 4);
    // Indexer keys may come with an extra axis of length 1 before the tokens or without it; both
    // forms join one history, here 5 + 3 = 8 tokens.
    cache.updateIndexer(test::randomArray({1, 1, 5, 64}, generator), positions(0, 5));
    cache.updateIndexer(test::randomArray({1, 3, 64}, generator), positions(5, 3));
    EXPECT_EQ(cache.indexerTokenCount(), 8);
    EXPECT_EQ(cache.indexerPositionsView()->shape(), (Shape{1, 8}));
    EXPECT_EQ(cache.indexerPositionsView()->toVector<int>(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    // Positions with three rows grow along their last axis, 5 + 2 = 7, so the token axis must be
    // found from the end and not by a fixed index.
    Qwen4ExpQSAKVCache sections(4, 64, 4);
    sections.updateIndexer(indexerKeys(5), mx::zeros({3, 1, 5}, Dtype::int32));
    sections.updateIndexer(indexerKeys(2), mx::ones({3, 1, 2}, Dtype::int32));
    EXPECT_EQ(sections.indexerPositionsView()->shape(), (Shape{3, 1, 7}));
}

TEST_F(Qwen4ExpQSAKVCacheTests, RefusesIndexerEntriesThatDoNotContinueTheHistory) {
    Qwen4ExpQSAKVCache cache(4, 64, 4);
    cache.updateIndexer(indexerKeys(4), positions(0, 4));
    // Views taken before the refused calls. Sharing a buffer with them afterwards shows that
    // neither half of the history was replaced before the error was thrown.
    const Array storedKeys = *cache.indexerKeysView();
    const Array storedPositions = *cache.indexerPositionsView();
    struct Case {
        const char* name;
        Array keys;
        Array positions;
    };
    // The stored history is keys {1, 4, 16} with positions {1, 4}; each entry departs from it in
    // batch, width, rank or length.
    const Case cases[] = {
        {"second axis of 2", test::randomArray({1, 2, 3, 16}, generator), positions(4, 3)},
        {"other batch", test::randomArray({2, 3, 16}, generator), mx::zeros({2, 3}, Dtype::int32)},
        {"other width", test::randomArray({1, 3, 8}, generator), positions(4, 3)},
        {"positions of another rank", indexerKeys(3), mx::zeros({3, 1, 3}, Dtype::int32)},
        {"positions of another length", indexerKeys(3), positions(4, 2)},
        {"rank 1 positions", indexerKeys(3), mx::zeros({3}, Dtype::int32)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(thrownError<mx::ArrayError>([&] { cache.updateIndexer(c.keys, c.positions); })) << c.name;
        EXPECT_TRUE(cache.indexerKeysView()->sharesBufferWith(storedKeys)) << c.name;
        EXPECT_TRUE(cache.indexerPositionsView()->sharesBufferWith(storedPositions)) << c.name;
    }
}

TEST_F(Qwen4ExpQSAKVCacheTests, TrimsTokensAndAsManyIndexerEntries) {
    Qwen4ExpQSAKVCache cache(4, 64, 4);
    cache.update(keys(10), keys(10));
    cache.updateIndexer(indexerKeys(10), positions(0, 10));
    EXPECT_EQ(cache.trim(4), 4);
    EXPECT_EQ(cache.offset(), 6);
    EXPECT_EQ(cache.indexerTokenCount(), 6);
    EXPECT_EQ(cache.indexerPositionsView()->toVector<int>(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // A request beyond the length is cut down to what is left: 10 - 4 leaves 6, so asking for 20
    // returns 6 and empties both histories.
    EXPECT_EQ(cache.trim(20), 6);
    EXPECT_EQ(cache.offset(), 0);
    EXPECT_EQ(cache.indexerTokenCount(), 0);
}

TEST_F(Qwen4ExpQSAKVCacheTests, TheIndexerHistoryGrowsInPlaceAndLeavesGivenArraysAlone) {
    Qwen4ExpQSAKVCache cache(4, 64, 4);
    const Array given = indexerKeys(3);
    const Array givenCopy = mx::copy(given);
    cache.updateIndexer(given, positions(0, 3));
    std::vector<Array> expected{given};
    // One token at a time from 3 to 600, so that storage has to grow repeatedly while earlier
    // entries keep their values and order.
    for (std::int64_t t = 3; t < 600; ++t) {
        expected.push_back(indexerKeys(1));
        cache.updateIndexer(expected.back(), positions(t, 1));
    }
    EXPECT_TRUE(mx::array_equal(*cache.indexerKeysView(), mx::concatenate(expected, 1)));
    EXPECT_TRUE(mx::array_equal(*cache.indexerPositionsView(), positions(0, 600)));
    EXPECT_TRUE(mx::array_equal(given, givenCopy));
    // A copy holds buffers of its own: trimming and writing the original leaves it as it was.
    const std::shared_ptr<models::KVCache> copied = cache.copy();
    // Brings the token offset level with the 600 indexer entries. The trim then leaves 590, and
    // the next append makes 591, writing where the copy still has to show its old entry.
    cache.update(keys(600), keys(600));
    cache.trim(10);
    cache.updateIndexer(indexerKeys(1), positions(0, 1));
    const auto* other = dynamic_cast<const Qwen4ExpQSAKVCache*>(copied.get());
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(mx::array_equal(*other->indexerKeysView(), mx::concatenate(expected, 1)));
    EXPECT_EQ(cache.indexerTokenCount(), 591);
}

TEST_F(Qwen4ExpQSAKVCacheTests, StateRoundTripsThroughAFreshCache) {
    Qwen4ExpQSAKVCache cache(4, 64, 4);
    const Array k = keys(5);
    const Array v = keys(5);
    const auto [allKeys, allValues] = cache.update(k, v);
    EXPECT_TRUE(mx::array_equal(allKeys, k));
    cache.updateIndexer(indexerKeys(5), positions(0, 5));
    const std::vector<Array> state = cache.state();
    // The order is keys, values, indexer keys, indexer positions; setState expects the same order.
    ASSERT_EQ(state.size(), 4u);
    // Layers reach the cache through the library's interface.
    models::KVCache& asCache = cache;
    // Neither form of prepare nor finalize may move the offset, which stays at the 5 tokens
    // stored.
    asCache.prepare(std::vector<std::int64_t>{5});
    asCache.prepare(mx::Array(std::vector<int>{5}, {1}));
    asCache.finalize();
    EXPECT_EQ(asCache.ropeOffset(), 5);
    const std::vector<Array> inner = asCache.innerState();
    ASSERT_EQ(inner.size(), 4u);
    EXPECT_TRUE(inner[0].sharesBufferWith(state[0]));
    EXPECT_TRUE(inner[2].sharesBufferWith(*cache.indexerKeysView()));
    EXPECT_TRUE(inner[3].sharesBufferWith(*cache.indexerPositionsView()));

    Qwen4ExpQSAKVCache restored(4, 64, 4);
    restored.setState(state);
    EXPECT_EQ(restored.offset(), 5);
    EXPECT_EQ(restored.indexerTokenCount(), 5);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(mx::array_equal(restored.state()[i], state[i])) << i;

    // Two arrays are a full state without an indexer part: the history restored before is dropped,
    // not kept beside the new keys.
    restored.setState({state[0], state[1]});
    EXPECT_FALSE(restored.hasIndexerState());
    EXPECT_EQ(restored.offset(), 5);
    const auto error = thrownError<mx::ArrayError>([&] { restored.setState({state[0], state[1], state[2]}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Qwen4ExpQSAKVCache state doit contenir 2 ou 4 tableaux");
    EXPECT_EQ(restored.offset(), 5);
    // Five indexer keys against four positions. The refusal must leave no indexer state behind,
    // not even the keys alone.
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { restored.setState({state[0], state[1], state[2], positions(0, 4)}); }));
    EXPECT_FALSE(restored.hasIndexerState());
}

TEST_F(Qwen4ExpQSAKVCacheTests, ACopyIsIndependent) {
    Qwen4ExpQSAKVCache cache(4, 64, 8);
    cache.setMetaState({"a", "b"});
    cache.update(keys(6), keys(6));
    cache.updateIndexer(indexerKeys(6), positions(0, 6));
    const auto copied = std::dynamic_pointer_cast<Qwen4ExpQSAKVCache>(cache.copy());
    ASSERT_TRUE(copied);
    // The copy reports the meta state of a new cache, not the strings set on the source, whereas
    // the compress ratio is carried over.
    EXPECT_EQ(copied->metaState(), std::vector<std::string>{""});
    EXPECT_EQ(copied->compressRatio(), 8);
    // A separate copy of the values, since a view of the copied cache's own buffer would change
    // along with it and hide an overwrite.
    const Array copiedKeys = mx::copy(copied->state()[0]);

    // The source takes back three positions and writes new ones over them in its buffer.
    cache.trim(3);
    // From 6 tokens back to 3, then 4 more make 7, so slots 3 to 5 receive new values. Had the
    // copy shared this buffer, its last three tokens would change.
    cache.update(keys(4), keys(4));
    cache.updateIndexer(indexerKeys(1), positions(3, 1));
    EXPECT_EQ(copied->offset(), 6);
    EXPECT_EQ(copied->indexerTokenCount(), 6);
    EXPECT_TRUE(mx::array_equal(copied->state()[0], copiedKeys));

    // An indexer history without keys and values is copied as such.
    Qwen4ExpQSAKVCache indexerOnly(4, 64, 4);
    // The offset counts only keys and values, so it stays 0 while the indexer holds 2 tokens; a
    // copy that stopped at offset 0 would lose them.
    indexerOnly.updateIndexer(indexerKeys(2), positions(0, 2));
    const auto indexerCopy = std::dynamic_pointer_cast<Qwen4ExpQSAKVCache>(indexerOnly.copy());
    EXPECT_EQ(indexerCopy->offset(), 0);
    EXPECT_EQ(indexerCopy->indexerTokenCount(), 2);
}

}  // namespace
}  // namespace korvel::brightarc
