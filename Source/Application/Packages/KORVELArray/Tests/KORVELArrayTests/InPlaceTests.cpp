/*
 * Exercises slice_update_in_place, which writes an update into a region of memory that already
 * exists, so the tests look at the destination afterwards and not at a returned array. The cases
 * write through plain and transposed views, take a source that overlaps its destination, and make
 * calls that must be refused without touching any element.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

using test::expectValues;

Array iota(const Shape& shape, Dtype dtype = float32) {
    return reshape(arange(0.0, static_cast<double>(elementCount(shape)), 1.0, dtype), shape);
}

TEST(InPlaceTest, WritesARegionThatEveryViewOfTheBufferSees) {
    // A cache-like buffer [1, 2, 4, 3]: positions 1…2 of both heads are written.
    const Array buffer = zeros({1, 2, 4, 3});
    const Array earlierView = slice(buffer, {0, 0, 0, 0}, {1, 2, 3, 3});
    const Array update = iota({1, 2, 2, 3}, bfloat16);
    slice_update_in_place(buffer, update, {0, 0, 1, 0}, {1, 2, 3, 3});

    std::vector<double> expected(24, 0.0);
    for (int head = 0; head < 2; ++head) {
        for (int position = 1; position < 3; ++position) {
            // A head holds 4 × 3 = 12 values and the update gives it 2 × 3 = 6. Head 1, position
            // 2, feature 0 is thus flat index 12 + 6 = 18 and holds 6 + 3 = 9.
            for (int d = 0; d < 3; ++d) expected[static_cast<std::size_t>(head * 12 + position * 3 + d)] = head * 6 + (position - 1) * 3 + d;
        }
    }
    expectValues(buffer, expected);
    EXPECT_EQ(buffer.dtype(), float32);
    // The update's first value is 0, the same as the initial fill, so only the next check proves
    // that the write reached this view.
    EXPECT_EQ(earlierView.toVector<float>()[3], 0.0f);  // head 0, position 1, feature 0
    EXPECT_EQ(earlierView.toVector<float>()[4], 1.0f);
    EXPECT_TRUE(earlierView.sharesBufferWith(buffer));
}

TEST(InPlaceTest, BroadcastsAndReadsAnOverlappingSourceBeforeWriting) {
    const Array buffer = iota({6});
    slice_update_in_place(buffer, Array(7.0f), {4}, {6});
    expectValues(buffer, {0, 1, 2, 3, 7, 7});
    // Shifting the buffer's own elements one place to the right must not smear the first one.
    slice_update_in_place(buffer, slice(buffer, {0}, {5}), {1}, {6});
    // The source 0, 1, 2, 3, 7 lands at indices 1 to 5. Copying element by element from the front
    // would read values already overwritten and spread the leading 0.
    expectValues(buffer, {0, 0, 1, 2, 3, 7});
    // Writing through a transposed view lands in the transposed places.
    const Array matrix = zeros({2, 3});
    // Row 2 of the transposed view is column 2 of the matrix, so the two values land at flat
    // indices 2 and 5.
    slice_update_in_place(transpose(matrix), Array({1.0f, 2.0f}, {1, 2}), {2, 0}, {3, 2});
    expectValues(matrix, {0, 0, 1, 0, 0, 2});
}

TEST(InPlaceTest, RefusesRegionsOutsideTheBufferAndMemoryItDoesNotOwn) {
    const Array buffer = zeros({2, 3});
    const Array two = ones({1, 2});
    EXPECT_THROW(slice_update_in_place(buffer, two, {0, 2}, {1, 4}), ArrayError);
    EXPECT_THROW(slice_update_in_place(buffer, two, {-1, 0}, {0, 2}), ArrayError);
    EXPECT_THROW(slice_update_in_place(buffer, two, {0, 0}, {1, 3}), ArrayError);  // [1, 2] into [1, 3]
    EXPECT_THROW(slice_update_in_place(buffer, two, {0, 0}, {1}), ArrayError);
    // Both rows of the broadcast view stand for the same three stored elements, so the region has
    // no separate place for each of the six values.
    EXPECT_THROW(slice_update_in_place(broadcast_to(zeros({1, 3}), {2, 3}), ones({2, 3}), {0, 0}, {2, 3}), ArrayError);
    expectValues(buffer, {0, 0, 0, 0, 0, 0});

    auto values = std::make_shared<std::vector<float>>(4, 1.0f);
    const Array external = Array::external(values->data(), {4}, float32, values);
    EXPECT_FALSE(external.ownsBuffer());
    EXPECT_TRUE(buffer.ownsBuffer());
    EXPECT_THROW(slice_update_in_place(external, Array(2.0f), {0}, {1}), ArrayError);
    EXPECT_EQ((*values)[0], 1.0f);
}

}  // namespace
}  // namespace korvel::mx
