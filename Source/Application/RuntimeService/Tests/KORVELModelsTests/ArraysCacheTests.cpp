/*
 * Tests the slot caches: saving and restoring, copying, writing in place, and masks for
 * left-padded batches. State travels as a list of arrays plus a meta state that holds the slot
 * count, and a restored cache must have the same count. The in-place tests rest on buffer
 * ownership: a slot may be overwritten only while the cache is the sole holder of its buffer.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "KORVELModels/ArraysCache.h"
#include "KORVELModels/ModelError.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

TEST(ArraysCacheTest, SlotsStateAndMetaStateRoundTrip) {
    ArraysCache cache(4);
    EXPECT_EQ(cache.metaState(), std::vector<std::string>{"4"});
    EXPECT_TRUE(cache.state().empty());
    EXPECT_FALSE(cache.isTrimmable());
    EXPECT_EQ(cache.trim(3), 0);
    EXPECT_THROW(cache.update(mx::zeros({1, 1, 1, 1}), mx::zeros({1, 1, 1, 1})), ModelError);

    // Slot 2 alone, as a layer that uses one slot of four leaves it: the empty slots keep their places.
    cache.set(2, mx::Array({1.0f, 2.0f}));
    ArraysCache restored(4);
    restored.setMetaState(cache.metaState());
    restored.setState(cache.state());
    // One filled slot is enough for all four to be listed, with invalid arrays as placeholders;
    // only a cache with no filled slot gives an empty list.
    ASSERT_EQ(restored.state().size(), 4u);
    EXPECT_FALSE(restored[0].valid());
    EXPECT_TRUE(mx::array_equal(restored[2], mx::Array({1.0f, 2.0f})));

    // A slot count other than the cache's own, more arrays than slots, and index 4 where the last
    // is 3 are all refused.
    EXPECT_THROW(restored.setMetaState({"2"}), ModelError);
    EXPECT_THROW(restored.setState(std::vector<mx::Array>(5, mx::zeros({1}))), ModelError);
    EXPECT_THROW(restored.set(4, mx::zeros({1})), ModelError);
    restored.setState({});
    EXPECT_TRUE(restored.state().empty());
}

TEST(ArraysCacheTest, CopiesAreIndependentAndMambaCacheNamesItsSlots) {
    MambaCache cache;
    cache.set(0, mx::ones({1, 3, 4}));
    cache.set(1, mx::zeros({1, 2, 2, 8}));
    const std::shared_ptr<KVCache> copied = cache.copy();
    // The copy must keep its dynamic type, on which the static_cast below relies.
    ASSERT_NE(dynamic_cast<MambaCache*>(copied.get()), nullptr);
    cache.set(0, mx::zeros({1, 3, 4}));
    cache.advance(5);
    const auto& other = static_cast<const MambaCache&>(*copied);
    EXPECT_TRUE(mx::array_equal(other.convolutionState(), mx::ones({1, 3, 4})));
    EXPECT_EQ(other.stateSpaceState().shape(), (mx::Shape{1, 2, 2, 8}));
    EXPECT_EQ(other.offset(), 0);
    EXPECT_EQ(cache.offset(), 5);
    // The meta state is the slot count alone; the offset of 5 is not part of it.
    EXPECT_EQ(cache.metaState(), std::vector<std::string>{"2"});
}

TEST(ArraysCacheTest, ExclusiveSlotWritesInPlaceButNeverIntoAnArrayHandedOut) {
    const auto fill = [](mx::Array& buffer, float value) {
        auto* data = static_cast<float*>(buffer.mutable_data());
        std::fill(data, data + buffer.size(), value);
    };
    MambaCache cache;
    // Held by reference, so that the test itself does not become a second holder of the buffer.
    mx::Array& state = cache.exclusiveSlot(1, {1, 2});
    EXPECT_TRUE(mx::array_equal(state, mx::zeros({1, 2})));
    fill(state, 1);
    const mx::Array again = cache.exclusiveSlot(1, {1, 2});
    EXPECT_TRUE(again.sharesBufferWith(state)) << "a buffer the cache still holds alone is written again";

    // Read, copied, or set from outside: the next writer gets a buffer of its own first.
    const mx::Array read = cache.stateSpaceState();
    const std::shared_ptr<KVCache> copied = cache.copy();
    mx::Array& written = cache.exclusiveSlot(1, {1, 2});
    EXPECT_FALSE(written.sharesBufferWith(read));
    fill(written, 2);
    EXPECT_TRUE(mx::array_equal(read, mx::ones({1, 2})));
    EXPECT_TRUE(mx::array_equal(static_cast<const MambaCache&>(*copied).stateSpaceState(), mx::ones({1, 2})));
    mx::Array& copyWritten = static_cast<MambaCache&>(*copied).exclusiveSlot(1, {1, 2});
    fill(copyWritten, 3);
    EXPECT_TRUE(mx::array_equal(cache.stateSpaceState(), mx::full({1, 2}, 2.0f)));

    // A slot set with another dtype is converted to float32 for the writer, and the array given
    // keeps its values and its dtype.
    const mx::Array given = mx::astype(mx::full({1, 2}, 4.0f), mx::bfloat16);
    cache.set(1, given);
    mx::Array& converted = cache.exclusiveSlot(1, {1, 2});
    EXPECT_EQ(converted.dtype(), mx::float32);
    fill(converted, 5);
    EXPECT_TRUE(mx::array_equal(given, mx::astype(mx::full({1, 2}, 4.0f), mx::bfloat16)));
    // A shape other than the stored one is refused, and so is slot 2 of a cache whose slots are 0
    // and 1.
    EXPECT_THROW(cache.exclusiveSlot(1, {2, 2}), ModelError);
    EXPECT_THROW(cache.exclusiveSlot(2, {1, 2}), ModelError);
}

TEST(ArraysCacheTest, LeftPaddingMasksPaddedPositionsUntilAdvancedPast) {
    ArraysCache plain(2);
    EXPECT_FALSE(plain.makeMask(3, std::nullopt).array.valid());

    // Row 1 has two padded positions, so of positions 0, 1 and 2 only the last is visible. After
    // advancing by 1 the mask covers positions 1 and 2, which gives false, true.
    ArraysCache padded(2, mx::Array({0, 2}));
    EXPECT_EQ(padded.makeMask(3, std::nullopt).array.toVector<bool>(),
              (std::vector<bool>{true, true, true, false, false, true}));
    padded.advance(1);
    EXPECT_EQ(padded.makeMask(2, std::nullopt).array.toVector<bool>(), (std::vector<bool>{true, true, false, true}));
    EXPECT_THROW(ArraysCache(0), ModelError);
}

}  // namespace
}  // namespace korvel::models
