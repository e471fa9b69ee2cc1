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
    ASSERT_EQ(restored.state().size(), 4u);
    EXPECT_FALSE(restored[0].valid());
    EXPECT_TRUE(mx::array_equal(restored[2], mx::Array({1.0f, 2.0f})));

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
    ASSERT_NE(dynamic_cast<MambaCache*>(copied.get()), nullptr);
    cache.set(0, mx::zeros({1, 3, 4}));
    cache.advance(5);
    const auto& other = static_cast<const MambaCache&>(*copied);
    EXPECT_TRUE(mx::array_equal(other.convolutionState(), mx::ones({1, 3, 4})));
    EXPECT_EQ(other.stateSpaceState().shape(), (mx::Shape{1, 2, 2, 8}));
    EXPECT_EQ(other.offset(), 0);
    EXPECT_EQ(cache.offset(), 5);
    EXPECT_EQ(cache.metaState(), std::vector<std::string>{"2"});
}

TEST(ArraysCacheTest, LeftPaddingMasksPaddedPositionsUntilAdvancedPast) {
    ArraysCache plain(2);
    EXPECT_FALSE(plain.makeMask(3, std::nullopt).array.valid());

    ArraysCache padded(2, mx::Array({0, 2}));
    EXPECT_EQ(padded.makeMask(3, std::nullopt).array.toVector<bool>(),
              (std::vector<bool>{true, true, true, false, false, true}));
    padded.advance(1);
    EXPECT_EQ(padded.makeMask(2, std::nullopt).array.toVector<bool>(), (std::vector<bool>{true, true, false, true}));
    EXPECT_THROW(ArraysCache(0), ModelError);
}

}  // namespace
}  // namespace korvel::models
