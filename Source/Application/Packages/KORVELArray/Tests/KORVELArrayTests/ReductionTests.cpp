/*
 * Checks reductions, running scans, softmax and argsort on small arrays worked out by hand and on
 * seeded random arrays compared with a reference. The random cases read the array's stored values
 * back as double, reduce them with plain loops and compare within a tolerance. The last test
 * instead compares the library with itself, a whole array against single rows cut from it, and
 * demands equality. The tests share no state, and each generator has a fixed seed, so a failure
 * repeats on the next run.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

TEST(ReductionTest, SumMeanMaxOverAxesWithAndWithoutKeepdims) {
    // Element [i][j][k] is 12i + 4j + k, so the expected values below can be derived by hand.
    const Array a = reshape(arange(0, 24, 1, float32), {2, 3, 4});
    EXPECT_EQ(sum(a, 1).shape(), (Shape{2, 4}));
    EXPECT_EQ(sum(a, 1, true).shape(), (Shape{2, 1, 4}));
    // For row j the eight elements add up to 60 + 32j: 48 from i, 12 from k and 32j from j.
    test::expectValues(sum(a, {0, 2}), {60, 92, 124});
    test::expectValues(mean(a, -1), {1.5, 5.5, 9.5, 13.5, 17.5, 21.5});
    test::expectValues(max(a, {0, 1}, true), {20, 21, 22, 23});
    // The transpose has shape {4, 3, 2}, so axis 2 is the old axis 0 and each minimum is 4j + k,
    // with j running fastest.
    test::expectValues(min(transpose(a), 2), {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11});
    EXPECT_EQ(sum(a).item<float>(), 276.0f);
    EXPECT_EQ(sum(a, true).shape(), (Shape{1, 1, 1}));
    test::expectValues(prod(Array({1.0f, 2.0f, 3.0f, 4.0f}), 0), {24});
}

TEST(ReductionTest, TypesNaNAndEmptyAxes) {
    EXPECT_EQ(sum(Array(std::vector<bool>{true, true}, {2})).dtype(), int32);
    EXPECT_EQ(mean(Array(std::vector<std::int32_t>{1, 2}, {2})).dtype(), float32);
    EXPECT_EQ(sum(astype(Array({1.0f}), bfloat16)).dtype(), bfloat16);
    test::expectValues(max(Array({1.0f, NAN, 3.0f})), {NAN});
    test::expectValues(min(Array({NAN, 1.0f})), {NAN});
    // An empty sum has an identity, 0, so reducing the axis of length 0 yields three zeros. A
    // maximum has none, so the same shape must throw in the next check.
    test::expectValues(sum(zeros({0, 3}), 0), {0, 0, 0});
    EXPECT_THROW(max(zeros({0, 3}), 0), ArrayError);
    // Naming an axis twice is an error, not a request to reduce it once.
    EXPECT_THROW(sum(zeros({2}), {0, 0}), ArrayError);
    // Integer sums wrap.
    EXPECT_EQ(sum(Array(std::vector<std::int64_t>{INT64_MAX, 1}, {2})).item<std::int64_t>(), INT64_MIN);
    // A long float32 sum stays accurate (float64 gathering of float32 lanes); adding one by one in
    // float32 would drift by hundreds here.
    EXPECT_NEAR(sum(full({1 << 22}, 0.1f, float32)).item<double>(), (1 << 22) * static_cast<double>(0.1f), 1.0);
}

// Sums and means over an axis before the last (the streams of a hyper-connection) add whole rows
// at a time; they must agree with a sum in double, for short and long axes, runs of the last axis
// longer than one pass, bfloat16 and float32, and with the same axis of a transposed copy (the
// general walk).
TEST(ReductionTest, AMiddleAxisFollowsADoubleSum) {
    std::mt19937 generator(31);
    struct Case { Shape shape; int axis; };
    for (const Case& c : {Case{{1, 1, 4, 2560}, -2}, Case{{3, 20, 9}, 1}, Case{{2, 5, 1500}, 1}, Case{{6, 2, 3, 16}, 0}}) {
        for (const Dtype dtype : {float32, bfloat16}) {
            const Array a = test::randomArray(c.shape, generator, dtype);
            // Read back after rounding to the dtype, so the reference adds the very values the
            // kernel sees and the tolerance covers the reduction alone.
            const std::vector<double> values = a.toVector<double>();
            // The loops need a non-negative axis: -2 of rank 4 becomes 2. The library calls below
            // still get c.axis, so its own handling of negative axes is tested too.
            const int axis = c.axis < 0 ? static_cast<int>(c.shape.size()) + c.axis : c.axis;
            std::int64_t outer = 1, inner = 1;
            for (int i = 0; i < axis; ++i) outer *= c.shape[static_cast<std::size_t>(i)];
            for (std::size_t i = static_cast<std::size_t>(axis) + 1; i < c.shape.size(); ++i) inner *= c.shape[i];
            const std::int64_t count = c.shape[static_cast<std::size_t>(axis)];
            std::vector<double> sums, means;
            for (std::int64_t o = 0; o < outer; ++o) {
                for (std::int64_t i = 0; i < inner; ++i) {
                    double total = 0;
                    // Row-major offset: for shape {3, 20, 9} and axis 1, o = 2, r = 5, i = 4 gives
                    // (2 * 20 + 5) * 9 + 4 = 409.
                    for (std::int64_t r = 0; r < count; ++r) total += values[static_cast<std::size_t>((o * count + r) * inner + i)];
                    sums.push_back(total);
                    means.push_back(total / static_cast<double>(count));
                }
            }
            // With 8 significant bits, bfloat16 neighbours between 8 and 16 lie 0.0625 apart, so
            // rounding the result alone can move it by 0.03125.
            const double tolerance = dtype == bfloat16 ? 5e-2 : 1e-5;  // bfloat16: a step of the largest sums
            const Array summed = sum(a, c.axis);
            const Array averaged = mean(a, c.axis, true);
            EXPECT_EQ(summed.dtype(), dtype);
            EXPECT_EQ(averaged.shape()[static_cast<std::size_t>(axis)], 1);
            test::expectValues(astype(summed, float32), sums, tolerance);
            test::expectValues(astype(averaged, float32), means, tolerance);
            // The same reduction through the general walk, over a copy laid out the other way round.
            std::vector<int> order(c.shape.size());
            // Reversing the axes is its own inverse, so the same order serves both transposes. For
            // {3, 20, 9} the copy is laid out as {9, 20, 3}, then viewed as {3, 20, 9} again.
            // Without contiguous between them the two transposes would cancel and the layout would
            // be that of a.
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(order.size() - 1 - i);
            const Array turned = transpose(contiguous(transpose(a, order)), order);
            test::expectValues(astype(mean(turned, c.axis, true), float32), means, tolerance);
        }
    }
}

TEST(ReductionTest, ArgmaxAllAny) {
    const Array a = reshape(Array({3.0f, 9.0f, 9.0f, 1.0f, -2.0f, 5.0f}), {2, 3});
    EXPECT_EQ(argmax(a, 1).dtype(), uint32);
    EXPECT_EQ(argmax(a, 1).toVector<int>(), (std::vector<int>{1, 2}));  // the first of equal maxima
    EXPECT_EQ(argmin(a, 0).toVector<int>(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(argmax(a).item<int>(), 1);
    // NaN counts as the maximum, so its index 1 wins over the 5 at index 2.
    EXPECT_EQ(argmax(Array({1.0f, NAN, 5.0f})).item<int>(), 1);
    EXPECT_EQ(argmax(a, 0, true).shape(), (Shape{1, 3}));
    EXPECT_EQ(all(greater(a, 0), 1).toVector<bool>(), (std::vector<bool>{true, false}));
    EXPECT_EQ(any(less(a, 0), 1).toVector<bool>(), (std::vector<bool>{false, true}));
    // With no elements, all is true and any is false, the identities of "and" and "or".
    EXPECT_TRUE(all(zeros({0}, bool_)).item<bool>());
    EXPECT_FALSE(any(zeros({0}, bool_)).item<bool>());
}

TEST(ReductionTest, CumulativeScans) {
    EXPECT_EQ(cummax(Array({-1.0f, 2.0f, -1.0f, 4.0f, -1.0f}), 0).toVector<float>(), (std::vector<float>{-1, 2, 2, 4, 4}));
    // The reverse scan runs from the end but leaves results in place: 2, then 1, then 1, read
    // forwards as {1, 1, 2}.
    EXPECT_EQ(cummin(Array({3.0f, 1.0f, 2.0f}), 0, true).toVector<float>(), (std::vector<float>{1, 1, 2}));
    const Array a = reshape(arange(1, 7, 1, int64), {2, 3});
    EXPECT_EQ(cumsum(a, 1).toVector<int>(), (std::vector<int>{1, 3, 6, 4, 9, 15}));
    EXPECT_EQ(cumsum(a, 0).toVector<int>(), (std::vector<int>{1, 2, 3, 5, 7, 9}));
    EXPECT_EQ(cumsum(a, 1, true).toVector<int>(), (std::vector<int>{6, 5, 3, 15, 11, 6}));
    // The last argument false makes the scan exclusive: each place holds the sum before it, so a
    // row starts at 0 and its full total never appears.
    EXPECT_EQ(cumsum(a, 1, false, false).toVector<int>(), (std::vector<int>{0, 1, 3, 0, 4, 9}));
    EXPECT_EQ(cumprod(a, 1).toVector<int>(), (std::vector<int>{1, 2, 6, 4, 20, 120}));
    EXPECT_EQ(cumsum(Array(std::vector<bool>{true, false, true}, {3}), 0).dtype(), int32);
    test::expectValues(cummax(Array({1.0f, NAN, 3.0f}), 0), {1, NAN, NAN});
    // Running maximum of "position where EOS, else -1", as the n-gram history uses it.
    const Array positions = where(equal(Array(std::vector<std::int64_t>{5, 2, 5, 5, 2}, {5}), 2), arange(5, int64), -1);
    // The positions are {-1, 1, -1, -1, 4}, so each place gets the latest match so far, or -1
    // before the first.
    EXPECT_EQ(cummax(positions, 0).toVector<int>(), (std::vector<int>{-1, 1, 1, 1, 4}));
}

// Subtracting the peak makes the largest exponent 0, so exp cannot overflow and the total is at
// least 1. This needs a finite peak: a row of only -INFINITY would give NaN.
std::vector<double> referenceSoftmax(const std::vector<float>& row) {
    double peak = -INFINITY;
    for (float v : row) peak = std::max(peak, static_cast<double>(v));
    double total = 0;
    for (float v : row) total += std::exp(v - peak);
    std::vector<double> out;
    for (float v : row) out.push_back(std::exp(v - peak) / total);
    return out;
}

TEST(ReductionTest, SoftmaxMatchesAReferenceOnEveryAxis) {
    std::mt19937 generator(3);
    const Array logits = multiply(test::randomArray({3, 2000}, generator), 30);
    const Array probabilities = softmax(logits, -1);
    const auto values = logits.toVector<float>();
    std::vector<double> expected;
    for (int row = 0; row < 3; ++row) {
        const auto part = referenceSoftmax(std::vector<float>(values.begin() + row * 2000, values.begin() + (row + 1) * 2000));
        expected.insert(expected.end(), part.begin(), part.end());
    }
    test::expectValues(probabilities, expected, 1e-6);
    // Checks only that each of the 2000 columns adds up to 1, not the single probabilities.
    test::expectValues(sum(softmax(logits, 0), 0), std::vector<double>(2000, 1.0), 1e-5);
    // bfloat16 in, bfloat16 out, float32 inside.
    const Array half = softmax(astype(Array({1000.0f, 1000.0f, -INFINITY}), bfloat16));
    EXPECT_EQ(half.dtype(), bfloat16);
    // exp(1000) overflows float32, so a softmax that skipped the shift by the peak would give NaN
    // here. 1000 is exact in bfloat16, where the step at that size is 4.
    test::expectValues(half, {0.5, 0.5, 0});
    // Shifting by a peak of -INFINITY would compute -INFINITY + INFINITY, which is NaN, so this
    // input needs its own answer.
    test::expectValues(logsumexp(Array({-INFINITY, -INFINITY}), 0), {-INFINITY});
    test::expectValues(logsumexp(Array({1000.0f, 1000.0f}), 0), {1000 + std::log(2.0)}, 1e-3);
}

}  // namespace
}  // namespace korvel::mx

namespace korvel::mx {
namespace {

// Large enough that the row kernels split their rows over threads; each row alone is small
// enough to run on one thread. Both must agree exactly.
TEST(ReductionTest, ThreadedRowsMatchRowByRow) {
    std::mt19937 generator(17);
    const Array big = test::randomArray({256, 600}, generator, bfloat16);
    const Array sums = sum(big, 1);
    const Array peaks = argmax(big, 1);
    const Array running = cumsum(big, 1);
    const Array probabilities = softmax(big, 1);
    const Array order = argsort(big, 1);
    // A step of 17 visits 16 rows, from 0 to 255, so the first and the last are both covered.
    for (std::int64_t row = 0; row < 256; row += 17) {
        const Array one = slice(big, {row, 0}, {row + 1, 600});
        // For results that keep axis 1. The sums and peaks have lost it and are sliced by row
        // alone.
        const auto pick = [&](const Array& all) { return slice(all, {row, 0}, {row + 1, all.shape(1)}).toVector<double>(); };
        // Equality without tolerance: bfloat16 converts to double exactly, so even a changed order
        // of additions within a row could show.
        EXPECT_EQ(slice(sums, {row}, {row + 1}).toVector<double>(), sum(one, 1).toVector<double>()) << row;
        EXPECT_EQ(slice(peaks, {row}, {row + 1}).toVector<double>(), argmax(one, 1).toVector<double>()) << row;
        EXPECT_EQ(pick(running), cumsum(one, 1).toVector<double>()) << row;
        EXPECT_EQ(pick(probabilities), softmax(one, 1).toVector<double>()) << row;
        // Any equal values in a row must also come out in the same order both ways.
        EXPECT_EQ(pick(order), argsort(one, 1).toVector<double>()) << row;
    }
}

}  // namespace
}  // namespace korvel::mx
