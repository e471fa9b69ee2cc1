/*
 * Checks the operations that rearrange, cut, join, repeat and create arrays. Many inputs come from
 * iota, where each value equals its row-major position, so an output value names the source
 * element it came from. Where an operation can work without copying, the tests also check whether
 * the result shares its input's buffer.
 */
#include <array>
#include <climits>
#include <numeric>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

Array iota(const Shape& shape, Dtype dtype = int32) {
    return reshape(arange(static_cast<double>(0), static_cast<double>(elementCount(shape)), 1, dtype), shape);
}

TEST(MovementTest, SixDimensionalTransposeMatchesIndexArithmetic) {
    const Shape shape{2, 3, 1, 4, 2, 3};
    const Array a = iota(shape);
    const std::vector<int> permutation{4, 0, 5, 2, 1, 3};
    const Array t = transpose(a, permutation);
    EXPECT_TRUE(t.sharesBufferWith(a));
    // The transpose only changes strides. The copy lays the elements out in the new order, so a
    // flat position can be split into indices below.
    const Array c = copy(t);
    ASSERT_TRUE(c.isContiguous());
    const auto values = c.toVector<std::int32_t>();
    const Strides sourceStrides = contiguousStrides(shape);
    std::array<std::int64_t, 6> index{};
    for (std::size_t flat = 0; flat < values.size(); ++flat) {
        std::int64_t rest = static_cast<std::int64_t>(flat);
        // The last axis varies fastest, so its index is taken off first and the rest passes to the
        // axis before it.
        for (int axis = 5; axis >= 0; --axis) {
            index[static_cast<std::size_t>(axis)] = rest % c.shape()[static_cast<std::size_t>(axis)];
            rest /= c.shape()[static_cast<std::size_t>(axis)];
        }
        std::int64_t source = 0;
        // Axis i of the result is axis permutation[i] of the source. Flat position 1 has index 1
        // on axis 5, which is source axis 3 with stride 2 × 3 = 6, so the value there must be 6.
        for (int axis = 0; axis < 6; ++axis) source += index[static_cast<std::size_t>(axis)] * sourceStrides[static_cast<std::size_t>(permutation[static_cast<std::size_t>(axis)])];
        ASSERT_EQ(values[flat], source) << flat;
    }
    EXPECT_THROW(transpose(a, {0, 0, 1, 2, 3, 4}), ArrayError);
}

TEST(MovementTest, ReshapeInfersAndCopiesOnlyWhenNeeded) {
    const Array a = iota({2, 6});
    const Array r = reshape(a, {3, -1});
    EXPECT_EQ(r.shape(), (Shape{3, 4}));
    EXPECT_TRUE(r.sharesBufferWith(a));
    // Reading the transposed array row by row jumps through the buffer (0, 6, 1, 7 and so on),
    // which no single stride can describe, so this reshape has to copy.
    const Array t = reshape(transpose(a), {-1});
    EXPECT_FALSE(t.sharesBufferWith(a));
    EXPECT_EQ(t.toVector<int>(), (std::vector<int>{0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}));
    // 12 elements cannot be divided by 5, and with two unknown sizes the answer would not be
    // unique.
    EXPECT_THROW(reshape(a, {5, -1}), ArrayError);
    EXPECT_THROW(reshape(a, {-1, -1}), ArrayError);
    EXPECT_EQ(flatten(iota({2, 3, 4}), 1, 2).shape(), (Shape{2, 12}));
}

TEST(MovementTest, SlicesFollowPythonRules) {
    const Array a = iota({10});
    struct Case { std::int64_t start; std::int64_t stop; std::int64_t step; std::vector<int> expected; };
    // Negative bounds count from the end and bounds out of range are clipped: {100, -100, -4}
    // starts at 9 and runs past the front, giving 9, 5, 1. The huge steps must yield one element,
    // although start plus step does not fit in 64 bits for 3 + INT64_MAX.
    const Case cases[] = {
        {2, 5, 1, {2, 3, 4}},
        {-3, 100, 1, {7, 8, 9}},
        {0, 10, 3, {0, 3, 6, 9}},
        {8, 2, -2, {8, 6, 4}},
        {100, -100, -4, {9, 5, 1}},
        {5, 5, 1, {}},
        {-1, -11, -1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {3, 10, INT64_MAX, {3}},
        {3, -100, -INT64_MAX, {3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slice(a, {c.start}, {c.stop}, {c.step}).toVector<int>(), c.expected) << c.start << ":" << c.stop << ":" << c.step;
    }
    EXPECT_THROW(slice(a, {0}, {1}, {0}), ArrayError);
    // INT64_MIN has no positive counterpart in 64 bits, so this step is refused while -INT64_MAX
    // is accepted.
    EXPECT_THROW(slice(a, {0}, {1}, {INT64_MIN}), ArrayError);
}

TEST(MovementTest, SliceUpdateWritesACopy) {
    const Array a = zeros({3, 4}, int32);
    // The steps select rows 0 and 2 and columns 1 and 3, and the two values are broadcast to both
    // rows.
    const Array updated = slice_update(a, Array(std::vector<std::int32_t>{7, 8}, {2}), {0, 1}, {3, 4}, {2, 2});
    EXPECT_EQ(updated.toVector<int>(), (std::vector<int>{0, 7, 0, 8, 0, 0, 0, 0, 0, 7, 0, 8}));
    EXPECT_EQ(sum(a).item<int>(), 0);  // the input is unchanged
    // Float values land in an integer array by conversion.
    EXPECT_EQ(slice_update(a, Array({2.9f}), {0, 0}, {1, 1}).toVector<int>()[0], 2);
}

TEST(MovementTest, ConcatenateStackAndSplit) {
    const Array a = iota({2, 2});
    const Array b = astype(iota({2, 1}), float32);
    const Array joined = concatenate({a, b}, 1);
    EXPECT_EQ(joined.dtype(), float32);
    test::expectValues(joined, {0, 1, 0, 2, 3, 1});
    EXPECT_THROW(concatenate({a, iota({3, 3})}, 0), ArrayError);

    // The axis counts in the result, which has one more dimension than the inputs, so -1 puts the
    // new axis last and pairs up equal elements.
    const Array stacked = stack({a, a}, -1);
    EXPECT_EQ(stacked.shape(), (Shape{2, 2, 2}));
    EXPECT_EQ(stacked.toVector<int>(), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));

    // A list gives the positions of the cuts, {2, 5} making three pieces; a plain number gives the
    // count of equal pieces, so 7 elements in 2 parts are refused.
    const auto pieces = split(iota({7}), std::vector<std::int64_t>{2, 5}, 0);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].toVector<int>(), (std::vector<int>{0, 1}));
    EXPECT_EQ(pieces[1].toVector<int>(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(pieces[2].toVector<int>(), (std::vector<int>{5, 6}));
    EXPECT_EQ(split(iota({2, 6}), 3, 1)[2].toVector<int>(), (std::vector<int>{4, 5, 10, 11}));
    EXPECT_THROW(split(iota({7}), 2, 0), ArrayError);
}

TEST(MovementTest, TileRepeatPadAndBroadcast) {
    const Array a = iota({2});
    // The counts outnumber the dimensions, so the array is treated as {1, 2} and becomes {2, 4}.
    EXPECT_EQ(tile(a, {2, 2}).toVector<int>(), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(tile(a, {2, 2}).shape(), (Shape{2, 4}));
    EXPECT_EQ(repeat(iota({2, 2}), 2, 1).toVector<int>(), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(pad(a, {{1, 2}}, 9).toVector<int>(), (std::vector<int>{9, 0, 1, 9, 9}));
    const Array b = broadcast_to(reshape(a, {2, 1}), {2, 3});
    // A stride of 0 makes all three columns read the same stored element.
    EXPECT_EQ(b.strides()[1], 0);
    EXPECT_EQ(b.toVector<int>(), (std::vector<int>{0, 0, 0, 1, 1, 1}));
    EXPECT_THROW(broadcast_to(iota({3}), {2, 2}), ArrayError);
    EXPECT_EQ(squeeze(expand_dims(a, {0, 2})).shape(), (Shape{2}));
    EXPECT_EQ(expand_dims(a, {0, 2}).shape(), (Shape{1, 2, 1}));
    // Only axes of size 1 can be squeezed, and axis 0 has size 2.
    EXPECT_THROW(squeeze(iota({2, 3}), {0}), ArrayError);
    EXPECT_EQ(moveaxis(iota({2, 3, 4}), 0, -1).shape(), (Shape{3, 4, 2}));
}

TEST(MovementTest, CreationFunctions) {
    EXPECT_EQ(arange(0, 5, 2, int64).toVector<int>(), (std::vector<int>{0, 2, 4}));
    // The stop value is left out when counting down as well, so 0 does not appear.
    test::expectValues(arange(1, 0, -0.25, float32), {1, 0.75, 0.5, 0.25});
    EXPECT_THROW(arange(0, 1, 0, float32), ArrayError);
    test::expectValues(full({2}, 1.5, bfloat16), {1.5, 1.5});
    EXPECT_EQ(full({2}, 3).dtype(), int32);
    EXPECT_EQ(tri(2, 3, 0, int32).toVector<int>(), (std::vector<int>{1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(ones({2}, bool_).toVector<bool>(), (std::vector<bool>{true, true}));
    EXPECT_THROW(Array(std::vector<float>{1, 2, 3}, {2, 2}), ArrayError);
}

}  // namespace
}  // namespace korvel::mx
