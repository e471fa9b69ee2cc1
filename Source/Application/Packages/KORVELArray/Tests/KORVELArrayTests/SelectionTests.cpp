/*
 * Checks the operations that order, pick and scatter elements, from sorting and partitioning to
 * take, put and top-k. Small arrays with results worked out by hand pin down axes, ties, NaN and
 * index rules, while seeded random arrays compare one operation with another. Where an operation
 * promises no order within a group, the test sorts the values or compares them as a set.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

TEST(SelectionTest, ArgpartitionPlacesTheKthElement) {
    // Sorted, the values are 1, 2, 3, 4, 5, so position 3 must hold the index of 4.0, which is 4.
    // The three positions before it may come in any order.
    const auto indices = argpartition(Array({3.0f, 1.0f, 2.0f, 5.0f, 4.0f}), 3).toVector<int>();
    ASSERT_EQ(indices.size(), 5u);
    EXPECT_EQ(indices[3], 4);
    EXPECT_EQ(indices[4], 3);
    EXPECT_EQ(std::set<int>(indices.begin(), indices.begin() + 3), (std::set<int>{0, 1, 2}));

    // Top-k along the last axis of a batch, as expert routing uses it: kth = count − k.
    std::mt19937 generator(5);
    const Array scores = test::randomArray({4, 64}, generator);
    // With 64 columns and k = 4, kth is 60, so columns 60 to 63 hold the indices of the four
    // largest scores of each row.
    const Array chosen = slice(argpartition(scores, 60, -1), {0, 60}, {4, 64});
    const Array picked = take_along_axis(scores, chosen, -1);
    const Array sorted = sort(scores, -1);
    for (int row = 0; row < 4; ++row) {
        auto values = slice(picked, {row, 0}, {row + 1, 4}).toVector<float>();
        std::sort(values.begin(), values.end());
        EXPECT_EQ(values, slice(sorted, {row, 60}, {row + 1, 64}).toVector<float>());
    }
    // Valid positions are 0 to 63, so the axis length itself is refused.
    EXPECT_THROW(argpartition(scores, 64), ArrayError);
}

TEST(SelectionTest, SortingPutsNaNLastAndKeepsTiesInOrder) {
    const Array a({3.0f, NAN, 1.0f, 3.0f, -1.0f});
    test::expectValues(sort(a), {-1, 1, 3, 3, NAN});
    // The two 3.0 values keep their order, index 0 before 3, and the NaN at index 1 goes last.
    EXPECT_EQ(argsort(a).toVector<int>(), (std::vector<int>{4, 2, 0, 3, 1}));
    const Array m = reshape(Array(std::vector<std::int32_t>{3, 1, 2, 0, 5, 4}, {6}), {2, 3});
    // Axis 0 sorts each column by itself: (3,0), (1,5) and (2,4) become (0,3), (1,5) and (2,4).
    EXPECT_EQ(sort(m, 0).toVector<int>(), (std::vector<int>{0, 1, 2, 3, 5, 4}));
    EXPECT_EQ(argsort(m, 1).toVector<int>(), (std::vector<int>{1, 2, 0, 0, 2, 1}));
    EXPECT_EQ(partition(Array({5.0f, 4.0f, 3.0f}), 0).toVector<float>()[0], 3.0f);
}

TEST(SelectionTest, TakeGathersRowsAndRefusesBadIndices) {
    const Array table = reshape(arange(0, 12, 1, float32), {4, 3});
    // A negative index counts from the end, so −1 is row 3. The index shape {2, 2} replaces axis 0
    // of the table, giving {2, 2, 3}.
    const Array ids(std::vector<std::int32_t>{3, 0, -1, 1}, {2, 2});
    const Array rows = take(table, ids, 0);
    EXPECT_EQ(rows.shape(), (Shape{2, 2, 3}));
    test::expectValues(rows, {9, 10, 11, 0, 1, 2, 9, 10, 11, 3, 4, 5});
    test::expectValues(take(table, Array(std::vector<std::int64_t>{2}, {1}), 1), {2, 5, 8, 11});
    // Without an axis the table is indexed as if flattened, so 11 is its last element.
    test::expectValues(take(table, Array(std::vector<std::uint8_t>{11, 0}, {2})), {11, 0});
    // With four rows, valid indices run from −4 to 3; 4 and −5 are the first values outside on
    // either side.
    EXPECT_THROW(take(table, Array(std::vector<std::int32_t>{4}, {1}), 0), ArrayError);
    EXPECT_THROW(take(table, Array(std::vector<std::int32_t>{-5}, {1}), 0), ArrayError);
    EXPECT_THROW(take(table, Array({1.0f}), 0), ArrayError);
}

TEST(SelectionTest, TakeAndPutAlongAxis) {
    const Array a = reshape(Array({10.0f, 20.0f, 30.0f, 40.0f, 50.0f, 60.0f}), {2, 3});
    const Array indices(std::vector<std::int64_t>{2, 0, 1, 1}, {2, 2});
    test::expectValues(take_along_axis(a, indices, 1), {30, 10, 50, 50});
    // Indices broadcast over the other axes.
    test::expectValues(take_along_axis(a, Array(std::vector<std::int32_t>{1}, {1, 1}), 0), {40, 50, 60});
    // Row 1 writes −3 and then −4 to column 1, and −4 stays.
    const Array put = put_along_axis(a, indices, Array({-1.0f, -2.0f, -3.0f, -4.0f}, {2, 2}), 1);
    test::expectValues(put, {-2, 20, -1, 40, -4, 60});  // a repeated index keeps the last value
    test::expectValues(a, {10, 20, 30, 40, 50, 60});
    // Scatter back after sorting restores the order, as top-p filtering does.
    std::mt19937 generator(11);
    const Array logits = test::randomArray({1, 50}, generator);
    const Array order = argsort(logits, -1);
    // argsort yields a permutation of each row, so every zero is overwritten and the result can be
    // compared exactly.
    const Array restored = put_along_axis(zeros_like(logits), order, take_along_axis(logits, order, -1), -1);
    EXPECT_EQ(restored.toVector<float>(), logits.toVector<float>());
    EXPECT_THROW(take_along_axis(a, Array(std::vector<std::int32_t>{3}, {1, 1}), 1), ArrayError);
}

TEST(SelectionTest, TopkAndComparisonHelpers) {
    // NaN equals NaN only when the last argument asks for it.
    EXPECT_TRUE(array_equal(Array({1.0f, NAN}), Array({1.0f, NAN}), true));
    EXPECT_FALSE(array_equal(Array({1.0f, NAN}), Array({1.0f, NAN})));
    EXPECT_FALSE(array_equal(Array({1.0f}), Array({1.0f, 1.0f})));
    EXPECT_TRUE(allclose(Array({1.0f, 2.0f}), Array({1.000001f, 2.0f})));
    EXPECT_FALSE(allclose(Array({1.0f}), Array({1.1f})));
    auto best = topk(Array({5.0f, 1.0f, 9.0f, 3.0f, 7.0f}), 2).toVector<float>();
    std::sort(best.begin(), best.end());
    EXPECT_EQ(best, (std::vector<float>{7, 9}));
    EXPECT_THROW(topk(Array({1.0f}), 2), ArrayError);
}

}  // namespace
}  // namespace korvel::mx
