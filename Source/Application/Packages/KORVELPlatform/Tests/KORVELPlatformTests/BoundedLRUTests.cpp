/*
 * Checks that the cache evicts the least recently used entry once it is full, and that reading or
 * replacing an entry makes it recent. The key is the first template argument, while setValue takes
 * the value first.
 */
#include <string>

#include <gtest/gtest.h>

#include "KORVELPlatform/KORVELBoundedLRU.h"

namespace korvel {
namespace {

TEST(BoundedLRUTests, ForgetsTheLeastRecentlyUsedEntry) {
    KORVELBoundedLRU<std::string, int> cache(2);
    cache.setValue(1, "a");
    cache.setValue(2, "b");
    EXPECT_EQ(cache.value("a"), 1);  // a is now the most recent
    cache.setValue(3, "c");
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_EQ(cache.value("a"), 1);
    EXPECT_EQ(cache.value("c"), 3);
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_EQ(cache.value("b"), std::nullopt);
}

TEST(BoundedLRUTests, ReplacingAKeyMakesItRecentAndEvictsNothing) {
    KORVELBoundedLRU<int, std::string> cache(2);
    cache.setValue("one", 1);
    cache.setValue("two", 2);
    // Key 1 becomes the newest again, so adding 3 evicts 2.
    cache.setValue("uno", 1);
    EXPECT_EQ(cache.count(), 2u);
    cache.setValue("three", 3);  // 2 is now the least recent
    EXPECT_EQ(cache.value(1), "uno");
    EXPECT_FALSE(cache.contains(2));
    // A capacity of zero is rejected. The extra parentheses keep the macro from splitting the
    // template arguments at their comma.
    EXPECT_THROW((KORVELBoundedLRU<int, int>(0)), std::invalid_argument);
}

}  // namespace
}  // namespace korvel
